/*
 * Keeps the drawn waveform in cached images, so a repaint redraws just the parts that changed.
 * updateLayers compares the current column peaks and view settings with those of the last call and
 * passes the affected rectangles to renderLayers, which rebuilds them with the help of
 * drawLaneLayers. Bodies, their coverage and the edge lines are stored apart because composeSweep
 * has to slip the highlight between bodies and edges. The columns must be computed before
 * updateLayers runs, and the layers must be up to date before composeSweep reads them.
 */
#include "PluginEditor.h"
#include "SafeMath.h"
#include "Themes.h"

#include <cstring>

namespace
{
    // A changed column alters pixels around it: the outline segments to its
    // neighbours and the mitred joins of the 1-pixel edge lines.
    constexpr int pixelMargin = 8;
    // Outline parts drawn around a redrawn area, so their ends lie well outside it.
    constexpr int columnMargin = 16;
    // Nearby changed columns are redrawn together.
    constexpr int mergeGap = 24;
}

void RetrograbEditor::updateLayers (int count, bool twoLanes)
{
    auto& l = layers;
    const int w = getWidth(), h = getHeight();
    const float gain = processorRef.displayGain.load();
    const int theme = processorRef.theme.load();
    const double visible = visibleFrames();
    const std::vector<float>* current[4] = { &colMaxA, &colMinA, &colMaxB, &colMinB };
    const int lanesInUse = twoLanes ? 4 : 2;

    // Lists what affects the whole picture apart from the peaks and their count. A difference in
    // any of these redraws the full strip; a new drawing input belongs here too, or the cached
    // images would go stale.
    const bool sameSetting = l.valid && l.base.getWidth() == w && l.base.getHeight() == h && l.theme == theme
                             && l.twoLanes == twoLanes && retrograb::sameBits (l.gain, gain) && retrograb::sameBits (l.viewStart, viewStart)
                             && retrograb::sameBits (l.visible, visible) && l.selStart == selStart && l.selEnd == selEnd;

    if (! sameSetting)
    {
        if (l.base.getWidth() != w || l.base.getHeight() != h)
        {
            // A juce::Image needs at least one pixel each way, hence the lower bound. The base and
            // composed images start uncleared because the full render below paints over them.
            l.base = juce::Image (juce::Image::RGB, juce::jmax (w, 1), juce::jmax (h, 1), false);
            l.mask = juce::Image (juce::Image::SingleChannel, juce::jmax (w, 1), juce::jmax (h, 1), true);
            l.strokes = juce::Image (juce::Image::ARGB, juce::jmax (w, 1), juce::jmax (h, 1), true);
            l.composed = juce::Image (juce::Image::RGB, juce::jmax (w, 1), juce::jmax (h, 1), false);
        }

        renderLayers ({ 0, 0, w, h }, count, twoLanes);
    }
    else
    {
        // Only the columns whose peaks changed (and those the waveform gained or
        // lost in the first lap) are drawn again.
        auto changed = [&] (int c)
        {
            // The ends of the old and the new waveform (their closing edges) count as changed.
            if (count != l.count && c >= juce::jmin (count, l.count) - 1 && c <= juce::jmax (count, l.count))
                return true;
            // There is no waveform here now, and columns it has just lost were already caught
            // above.
            if (c >= count)
                return false;
            for (int k = 0; k < lanesInUse; ++k)
                if (! retrograb::sameBits ((*current[k])[(size_t) c], l.peaks[k][(size_t) c]))
                    return true;
            return false;
        };

        // Goes one column past the longer waveform to include its closing edge. If the count grows
        // from 100 to 103, columns 99 to 103 count as changed.
        const int limit = juce::jmin (w, juce::jmax (count, l.count) + 1);
        for (int c = 0; c < limit; ++c)
        {
            if (! changed (c))
                continue;

            // Extends the run while the next change is at most mergeGap columns after the last
            // one. Changes at 10, 30 and 60 give two runs, 10 to 30 and 60 alone, since 60 is 30
            // columns beyond 30.
            int last = c;
            for (int next = c + 1; next < limit && next <= last + mergeGap; ++next)
                if (changed (next))
                    last = next;

            // The right end is exclusive, hence the extra 1: the run 10 to 30 redraws x from 2 up
            // to 39.
            renderLayers (juce::Rectangle<int>::leftTopRightBottom (c - pixelMargin, 0, last + 1 + pixelMargin, h).getIntersection ({ 0, 0, w, h }),
                          count,
                          twoLanes);
            // Continues after the run, whose columns have just been drawn.
            c = last;
        }
    }

    l.valid = true;
    l.theme = theme;
    l.twoLanes = twoLanes;
    l.gain = gain;
    l.viewStart = viewStart;
    l.visible = visible;
    l.selStart = selStart;
    l.selEnd = selEnd;
    l.count = count;
    // Copies the peaks, because computeColumns overwrites its vectors in place and the next call
    // needs the old values to compare with.
    for (int k = 0; k < 4; ++k)
        l.peaks[k].assign (current[k]->begin(), current[k]->end());
}

// Rebuilds one rectangle of the layers from the background up. Clipping to the area leaves the
// neighbouring pixels untouched, and starting afresh matters because the translucent colours would
// otherwise build up with each redraw.
void RetrograbEditor::renderLayers (juce::Rectangle<int> area, int count, bool twoLanes)
{
    if (area.isEmpty())
        return;

    const auto& theme = themeAt (processorRef.theme.load());
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();
    const float laneA = twoLanes ? h / 2.0f : h;

    // The mask and strokes have no background fill to wipe them, so old coverage and edges are
    // cleared here.
    layers.mask.clear (area);
    layers.strokes.clear (area);

    {
        // The scope ends the drawing into the base before the composed layer copies from it.
        juce::Graphics base (layers.base);
        base.reduceClipRegion (area);
        base.fillAll (juce::Colour (theme.background));

        base.setColour (withAlphaByte (theme.wave, 31));
        // At a height of 120 the centre lines lie at 30 and 90 with two lanes, or at 60 with one.
        base.fillRect (juce::Rectangle<float> (0.0f, laneA / 2.0f, w, 1.0f));
        if (twoLanes)
            base.fillRect (juce::Rectangle<float> (0.0f, 0.75f * h, w, 1.0f));

        if (hasSelection())
        {
            const float xs = xOfFrame (selStart);
            const float xe = xOfFrame (selEnd);
            base.setColour (withAlphaByte (theme.selection, 41));
            base.fillRect (juce::Rectangle<float> (xs, 0.0f, xe - xs, h));
            base.setColour (withAlphaByte (theme.selection, 128));
            base.fillRect (juce::Rectangle<float> (xs, 0.0f, 1.0f, h));
            base.fillRect (juce::Rectangle<float> (xe - 1.0f, 0.0f, 1.0f, h));
        }

        // The paths reach beyond the clipped area on both sides, so their cut ends are not visible
        // in it. An area from 2 to 39 uses columns 0 to 55 if there are that many.
        const int first = juce::jmax (0, area.getX() - columnMargin);
        const int last = juce::jmin (count - 1, area.getRight() + columnMargin);
        if (count >= 2 && first <= last)
            drawLaneLayers (base, area, first, last, twoLanes);
    }

    // The composed layer is the finished picture without a sweep: the opaque base with the edges
    // on top.
    juce::Graphics composed (layers.composed);
    composed.reduceClipRegion (area);
    composed.drawImageAt (layers.base, 0, 0);
    composed.drawImageAt (layers.strokes, 0, 0);
}

// Draws each lane body twice from the same path, translucent into the base and white into the
// mask. The mask thus records how much of each pixel the body covers, including its soft borders,
// and composeSweep later uses that to weight the highlight.
void RetrograbEditor::drawLaneLayers (juce::Graphics& base, juce::Rectangle<int> area, int first, int last, bool twoLanes)
{
    const auto& theme = themeAt (processorRef.theme.load());
    const auto h = (float) getHeight();
    const float laneA = twoLanes ? h / 2.0f : h;

    juce::Graphics mask (layers.mask);
    mask.reduceClipRegion (area);
    mask.setColour (juce::Colours::white);

    juce::Graphics strokes (layers.strokes);
    strokes.reduceClipRegion (area);
    strokes.setColour (withAlphaByte (theme.wave, 230));
    const juce::PathStrokeType stroke (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    auto drawLane = [&] (const std::vector<float>& top, const std::vector<float>& bottom, float laneY, float laneHeight)
    {
        const auto geo = laneGeometry (laneY, laneHeight);
        const auto body = retrograb::lanes::body (top, bottom, geo, first, last);
        base.setColour (withAlphaByte (theme.wave, 89));
        base.fillPath (body);
        mask.fillPath (body);
        strokes.strokePath (retrograb::lanes::edge (top, true, geo, first, last), stroke);
        strokes.strokePath (retrograb::lanes::edge (bottom, false, geo, first, last), stroke);
    };

    drawLane (colMaxA, colMinA, 0.0f, laneA);
    if (twoLanes)
        drawLane (colMaxB, colMinB, h / 2.0f, h / 2.0f);
}

// The strip with the sweep highlight, made from the layers pixel by pixel:
// where the band crosses a lane body, its gradient is blended into the bodies
// by their coverage and the edges go on top again, with JUCE's own pixel
// blending, so the result is what the same drawing straight onto the window
// gives. Outside the band the composed layer is used as it is.
const juce::Image& RetrograbEditor::composeSweep (float laneAHeight, bool twoLanes)
{
    auto& l = layers;
    const auto sweep = sweepBand();
    // Between two passes of the band no pixel work is needed.
    if (! sweep.active)
        return l.composed;

    const int w = l.composed.getWidth(), h = l.composed.getHeight();
    if (l.frame.getWidth() != w || l.frame.getHeight() != h)
    {
        l.frame = juce::Image (juce::Image::RGB, w, h, false);
        l.sweepRow = juce::Image (juce::Image::ARGB, w, 1, true);
    }

    // The gradient as JUCE renders it: one premultiplied colour per column.
    l.sweepRow.clear (l.sweepRow.getBounds());
    {
        // The gradient runs horizontally, so a single row holds the shades for every line of the
        // strip.
        juce::Graphics g (l.sweepRow);
        g.setGradientFill (sweep.gradient);
        g.fillRect (l.sweepRow.getBounds());
    }

    const juce::Image::BitmapData composed (l.composed, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData base (l.base, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData mask (l.mask, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData strokes (l.strokes, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData row (l.sweepRow, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData out (l.frame, juce::Image::BitmapData::writeOnly);

    // Starts from the finished picture, so the loops below need to replace body pixels alone. Both
    // images are RGB and equally wide, so one row length fits both.
    for (int y = 0; y < h; ++y)
        std::memcpy (out.getLinePointer (y), composed.getLinePointer (y), (size_t) (w * out.pixelStride));

    auto blendLane = [&] (float laneY, float laneHeight)
    {
        // The band slides in from outside the window, so its area is cut to the image before any
        // pixel pointer is formed from it.
        const auto area = sweep.areaFor (laneY, laneHeight).getIntersection ({ 0, 0, w, h });
        const auto* shades = reinterpret_cast<const juce::PixelARGB*> (row.getLinePointer (0));
        for (int y = area.getY(); y < area.getBottom(); ++y)
        {
            const auto* coverageLine = mask.getLinePointer (y);
            const auto* baseLine = base.getLinePointer (y);
            const auto* strokeLine = reinterpret_cast<const juce::PixelARGB*> (strokes.getLinePointer (y));
            auto* outLine = out.getLinePointer (y);

            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto coverage = (juce::uint32) coverageLine[x * mask.pixelStride];
                // Outside the body the pixel copied from the composed layer stays.
                if (coverage == 0)
                    continue;

                // Begins with the base rather than the composed pixel, which already has the edges
                // on it and would end up with them under the highlight as well as over it.
                auto pixel = *reinterpret_cast<const juce::PixelRGB*> (baseLine + x * base.pixelStride);
                if (coverage >= 255)
                    pixel.blend (shades[x]);
                else
                    pixel.blend (shades[x], coverage);

                // Where there is no edge the stroke pixel is transparent and changes nothing.
                pixel.blend (strokeLine[x]);
                *reinterpret_cast<juce::PixelRGB*> (outLine + x * out.pixelStride) = pixel;
            }
        }
    };

    blendLane (0.0f, laneAHeight);
    if (twoLanes)
        blendLane ((float) h / 2.0f, (float) h / 2.0f);

    return l.frame;
}
