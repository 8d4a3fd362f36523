#pragma once

#include "Timeline.h"

#include <cmath>
#include <vector>

/** Where the runs of a timeline lie across the History view: each run as
    wide as it lasts at the zoom, and a break of fixed width between runs,
    however long the gap, so hours of silence never push the audio away. */
namespace retrograb::history
{
    /** "gap 3 s", "gap 4 min 12 s", "gap 2 h 14 min", "gap 3 d 4 h". */
    inline juce::String gapLabel (double seconds)
    {
        const auto s = (juce::int64) std::llround (juce::jmax (0.0, seconds));
        if (seconds < 1.0)
            return "gap " + juce::String (juce::jmax (0.0, seconds), 2) + " s";
        if (s < 60)
            return "gap " + juce::String (s) + " s";
        if (s < 3600)
            return "gap " + juce::String (s / 60) + " min" + (s % 60 != 0 ? " " + juce::String (s % 60) + " s" : juce::String());
        if (s < 86400)
            return "gap " + juce::String (s / 3600) + " h" + ((s / 60) % 60 != 0 ? " " + juce::String ((s / 60) % 60) + " min" : juce::String());
        return "gap " + juce::String (s / 86400) + " d" + ((s / 3600) % 24 != 0 ? " " + juce::String ((s / 3600) % 24) + " h" : juce::String());
    }

    struct Layout
    {
        static constexpr double gapPixels = 88.0;

        double secondsPerPixel = 1.0;
        /** Content x where each run starts. */
        std::vector<double> runX;
        double width = 0.0;

        static Layout of (const Timeline& timeline, double secondsPerPixel)
        {
            Layout l;
            l.secondsPerPixel = secondsPerPixel > 0.0 ? secondsPerPixel : 1.0;
            double x = 0.0;
            for (size_t i = 0; i < timeline.runs.size(); ++i)
            {
                if (i > 0)
                    x += gapPixels;
                l.runX.push_back (x);
                const auto& run = timeline.runs[i];
                x += (double) run.frames / run.rate / l.secondsPerPixel;
            }
            l.width = x;
            return l;
        }

        double xOf (const Timeline& timeline, int run, double frame) const
        {
            return runX[(size_t) run] + frame / timeline.runs[(size_t) run].rate / secondsPerPixel;
        }

        double runEndX (const Timeline& timeline, int run) const
        {
            return xOf (timeline, run, (double) timeline.runs[(size_t) run].frames);
        }

        /** What lies at content x: a run and the frame in it, or the break
            after run (inGap), or nothing (run -1) before the first. */
        struct Hit
        {
            int run = -1;
            juce::int64 frame = 0;
            bool inGap = false;
        };

        Hit at (const Timeline& timeline, double x) const
        {
            Hit hit;
            for (int i = (int) runX.size(); --i >= 0;)
            {
                if (x < runX[(size_t) i])
                    continue;
                const auto& run = timeline.runs[(size_t) i];
                const double f = (x - runX[(size_t) i]) * secondsPerPixel * run.rate;
                hit.run = i;
                hit.inGap = f > (double) run.frames;
                hit.frame = hit.inGap ? run.frames : juce::jlimit<juce::int64> (0, run.frames, (juce::int64) std::floor (f));
                return hit;
            }
            return hit;
        }
    };

    /** Ruler ticks: the smallest step in seconds whose ticks lie at least
        minPixels apart at the zoom. */
    inline double rulerStep (double secondsPerPixel, double minPixels)
    {
        static constexpr double steps[] = { 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400 };
        for (auto s : steps)
            if (s / secondsPerPixel >= minPixels)
                return s;
        return 86400.0 * std::ceil (minPixels * secondsPerPixel / 86400.0);
    }
}
