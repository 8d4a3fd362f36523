#pragma once

#include "editor/ColumnPeaks.h"
#include "editor/LanePaths.h"
#include "editor/StripLayers.h"
#include "editor/Themes.h"

#include <juce_graphics/juce_graphics.h>

/** The strip drawn the slow way, straight onto a graphics context with no
    layers kept: what the editor's cached layers must look like, and the
    baseline the paint benchmark measures them against. */
namespace reference
{
    /** One lane from the first count column peaks: its body, the sweep band
        over the body, then the edge lines and the over marks. */
    inline void drawLane (juce::Graphics& g, const std::vector<float>& top, const std::vector<float>& bottom, float laneY,
                          float laneHeight, int count, int themeIndex, float gainDb, const retrograb::SweepBand& sweep)
    {
        if (count < 2)
            return;

        const auto& theme = themeAt (themeIndex);
        const auto geo = retrograb::lanes::geometry (laneY, laneHeight, gainDb);
        const auto body = retrograb::lanes::body (top, bottom, geo, 0, count - 1);

        g.setColour (withAlphaByte (theme.wave, 89));
        g.fillPath (body);

        if (sweep.active)
        {
            juce::Graphics::ScopedSaveState saved (g);
            g.reduceClipRegion (sweep.areaFor (laneY, laneHeight));
            g.setGradientFill (sweep.gradient);
            g.fillPath (body);
        }

        g.setColour (withAlphaByte (theme.wave, 230));
        const juce::PathStrokeType stroke (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
        g.strokePath (retrograb::lanes::edge (top, true, geo, 0, count - 1), stroke);
        g.strokePath (retrograb::lanes::edge (bottom, false, geo, 0, count - 1), stroke);

        g.setColour (juce::Colour (retrograb::lanes::overColour));
        g.fillRectList (retrograb::lanes::overMarks (top, bottom, laneY, laneHeight, 0, count - 1));
    }

    /** Background, centre lines and the lanes of a width x height strip
        without a selection. */
    inline void drawStrip (juce::Graphics& g, const retrograb::ColumnPeaks& peaks, int count, int width, int height,
                           bool twoLanes, int themeIndex, float gainDb, const retrograb::SweepBand& sweep)
    {
        const auto& theme = themeAt (themeIndex);
        const auto w = (float) width;
        const auto h = (float) height;
        const float laneA = twoLanes ? h / 2.0f : h;

        g.fillAll (juce::Colour (theme.background));
        g.setColour (withAlphaByte (theme.wave, 31));
        g.fillRect (juce::Rectangle<float> (0.0f, laneA / 2.0f, w, 1.0f));
        if (twoLanes)
            g.fillRect (juce::Rectangle<float> (0.0f, 0.75f * h, w, 1.0f));

        drawLane (g, peaks.colMaxA, peaks.colMinA, 0.0f, laneA, count, themeIndex, gainDb, sweep);
        if (twoLanes)
            drawLane (g, peaks.colMaxB, peaks.colMinB, h / 2.0f, h / 2.0f, count, themeIndex, gainDb, sweep);
    }
}
