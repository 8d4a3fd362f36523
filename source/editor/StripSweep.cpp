/*
 * Tints a moving band of light into the waveform's body. SweepBand::at turns a clock into the
 * band's centre, half width and gradient, and sweptAreas finds the rectangles of body pixels under
 * a given span. tint then writes pixels to a sink, taking one shade per column from the caller. A
 * block of columns is first tinted straight from the layer images and later from stored vertical
 * runs, with runsState recording which way applies; both ways must give the same pixels.
 */
#include "StripLayers.h"
#include "StripLayerPixels.h"
#include "LanePaths.h"
#include "Prefetch.h"
#include "ring/SafeMath.h"
#include "Themes.h"
#include "ViewModel.h"

#include <cmath>
#include <cstring>

// The sweep band: where it is, which pixels it passes over, and its tint
// over the composed layers.
namespace retrograb
{
    namespace
    {
        using layerPixels::ceilToInt;
        using layerPixels::floorToInt;
        using layerPixels::sweepChunk;

        // Neighbouring columns the sweep tints are asked for together while
        // that adds fewer pixels than this, or than a quarter of theirs: each
        // area costs a blit of its own.
        constexpr int sweepRunWaste = 2048;

        /** A body pixel under the band: the shade blended in by the coverage, then the edge on top. */
        forcedinline juce::PixelRGB underBand (juce::PixelRGB pixel, juce::uint32 cover, juce::PixelARGB shade, juce::PixelARGB edge)
        {
            // Full coverage takes the shade as it is; a partly covered pixel takes it scaled by
            // its coverage.
            if (cover >= 255)
                pixel.blend (shade);
            else
                pixel.blend (shade, cover);
            if (edge.getAlpha() != 0)
                pixel.blend (edge);
            return pixel;
        }
    }

    // The cycle lasts 4000 ms, with the band showing for the first 2400. At clock 5200 on a strip
    // 1000 wide the phase is 1200 and p is 0.5, so band is 180, centre is 500 and the peak alpha
    // is 56.
    SweepBand SweepBand::at (double clockMs, int width, juce::Colour wave)
    {
        SweepBand sweep;
        const double phase = std::fmod (clockMs, 4000.0);
        // Written as a negation so that a NaN phase, which an infinite clock gives, also returns
        // an inactive band.
        if (! (phase < 2400.0))
            return sweep;

        const auto p = (float) (phase / 2400.0);
        sweep.band = 0.18f * (float) width;
        // Runs from -band to width + band, so the band enters and leaves wholly outside the strip
        // and does not pop in or out.
        sweep.centre = p * ((float) width + 2.0f * sweep.band) - sweep.band;
        const float a = 0.22f * std::sin (juce::MathConstants<float>::pi * p);
        const auto peak = wave.withAlpha ((juce::uint8) (a <= 0.0f ? 0 : juce::roundToInt (a * 255.0f)));

        // The ends are the wave colour at alpha 0, so across the band only the alpha changes and
        // not the hue.
        sweep.gradient = juce::ColourGradient (wave.withAlpha ((juce::uint8) 0), sweep.centre - sweep.band, 0.0f,
                                               wave.withAlpha ((juce::uint8) 0), sweep.centre + sweep.band, 0.0f, false);
        sweep.gradient.addColour (0.5, peak);
        sweep.active = true;
        return sweep;
    }

    // The result is not cut to the strip: at phase 0 and width 1000 it spans -360 to 0.
    juce::Rectangle<int> SweepBand::areaFor (float laneY, float laneHeight) const
    {
        return juce::Rectangle<int>::leftTopRightBottom (juce::roundToInt (centre - band),
                                                         juce::roundToInt (laneY),
                                                         juce::roundToInt (centre + band),
                                                         juce::roundToInt (laneY + laneHeight));
    }

    juce::RectangleList<int> StripLayers::sweptAreas (juce::Range<float> span) const
    {
        juce::RectangleList<int> areas;
        if (scene.count < 2 || span.isEmpty())
            return areas;

        // One spare column on each side, then held within the scene.
        const int x0 = juce::jmax (0, floorToInt (span.getStart()) - 1);
        const int x1 = juce::jmin (scene.width, ceilToInt (span.getEnd()) + 1);

        for (int lane = 0; lane < (scene.twoLanes ? 2 : 1); ++lane)
        {
            // Each lane starts a run of its own, so pixels of the two lanes are never merged into
            // one rectangle.
            juce::Rectangle<int> run;
            for (int x = x0; x < x1; x += sweepChunk)
            {
                const int end = juce::jmin (x1, x + sweepChunk);
                juce::Range<int> rows;
                for (int c = x; c < end; ++c)
                    if (const auto r = bodyRows (lane, c); ! r.isEmpty())
                        rows = rows.isEmpty() ? r : rows.getUnionWith (r);

                // An empty chunk does not end the run. If a later chunk joins it, the gap counts
                // as waste.
                if (rows.isEmpty())
                    continue;

                const juce::Rectangle<int> chunk (x, rows.getStart(), end - x, rows.getLength());
                if (run.isEmpty())
                {
                    run = chunk;
                    continue;
                }

                const auto merged = run.getUnion (chunk);
                const int parts = run.getWidth() * run.getHeight() + chunk.getWidth() * chunk.getHeight();
                // Waste is what the joined rectangle holds beyond its two parts. A 40 x 100 run
                // and a 20 x 50 chunk beside it, within the same rows, make 60 x 100: 6000 pixels
                // for 5000, so 1000 wasted and they merge. The quarter takes over from the fixed
                // limit once the parts pass 8192 pixels.
                const int waste = merged.getWidth() * merged.getHeight() - parts;
                if (waste <= juce::jmax (sweepRunWaste, parts / 4))
                {
                    run = merged;
                }
                else
                {
                    // Runs of one lane hold separate columns, so there is no overlap between them
                    // to remove.
                    areas.addWithoutMerging (run);
                    run = chunk;
                }
            }
            // The last run has no following chunk to push it out, so it is added here.
            if (! run.isEmpty())
                areas.addWithoutMerging (run);
        }
        return areas;
    }

    // shades is indexed by strip column, not from the left of pixels, so it must reach
    // pixels.getRight().
    template <typename Dest>
    void StripLayers::tint (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels)
    {
        // By blocks of columns, each tinted as its runs stand.
        for (int x = pixels.getX(); x < pixels.getRight();)
        {
            const int b = x / blockColumns;
            const int end = juce::jmin (pixels.getRight(), (b + 1) * blockColumns);
            // Cut at the block's edge, because the neighbouring block may be in another state.
            const auto part = pixels.withLeft (x).withRight (end);
            auto& state = runsState[(size_t) b];
            // Reading runs costs a pass over the block, so it is put off until a second tint shows
            // that the block is being reused. In any state but these two the runs are used
            // directly.
            if (state == Runs::drawn)
            {
                tintPixels<Dest> (out, shades, part);
                state = Runs::tintedOnce;
            }
            else
            {
                if (state == Runs::tintedOnce)
                    readRuns (b);
                tintRuns<Dest> (out, shades, part);
            }
            x = end;
        }
    }

    // Untinted pixels are copied from the composed image. Tinted ones are built again from base,
    // shade and stroke, since the edge is already blended into the composed pixel and the shade
    // has to go beneath it.
    template <typename Dest>
    void StripLayers::tintPixels (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels) const
    {
        const juce::Image::BitmapData composedData (composed, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData baseData (base, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData maskData (mask, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData strokeData (strokes, juce::Image::BitmapData::readOnly);

        for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
        {
            const auto* composedLine = composedData.getLinePointer (y);
            const auto* coverageLine = maskData.getLinePointer (y);
            const auto* baseLine = baseData.getLinePointer (y);
            // Strokes are indexed as whole PixelARGB values, so that image must hold packed
            // four-byte ARGB pixels; the others go by their own pixelStride.
            const auto* strokeLine = reinterpret_cast<const juce::PixelARGB*> (strokeData.getLinePointer (y));
            auto* dest = out.at (pixels.getX(), y);

            for (int x = pixels.getX(); x < pixels.getRight(); ++x, dest += out.pixelStride())
            {
                const auto cover = (juce::uint32) coverageLine[x * maskData.pixelStride];
                const auto shade = shades[x];
                if (cover == 0 || shade.getAlpha() == 0)
                    storePixel<Dest> (dest, *reinterpret_cast<const juce::PixelRGB*> (composedLine + x * composedData.pixelStride));
                else
                    storePixel<Dest> (dest, underBand (*reinterpret_cast<const juce::PixelRGB*> (baseLine + x * baseData.pixelStride), cover, shade, strokeLine[x]));
            }
        }
    }

    // Goes down one column at a time, where each run is a stretch of rows with the same base,
    // cover and edge.
    template <typename Dest>
    void StripLayers::tintRuns (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels) const
    {
        const auto stride = (std::ptrdiff_t) out.lineStride();
        for (int x = pixels.getX(); x < pixels.getRight(); ++x)
        {
            const auto shade = shades[x];
            const auto& block = runBlocks[(size_t) (x / blockColumns)];
            const auto* run = block.runs.data() + block.start[x % blockColumns];
            // A column's runs end where the next column's begin, so start needs one entry more
            // than the block has columns.
            const auto* const runsEnd = block.runs.data() + block.start[x % blockColumns + 1];
            // Runs stack from row 0, so those above the area must still be walked to find top.
            // With lengths 10, 30 and 20 and rows 25 to 50 wanted, the first is skipped, the
            // second fills 25 to 40 and the third 40 to 50.
            for (int top = 0; run != runsEnd && top < pixels.getBottom(); top += run->length, ++run)
            {
                const int first = juce::jmax (top, pixels.getY());
                const int last = juce::jmin (top + (int) run->length, pixels.getBottom());
                if (first >= last)
                    continue;

                // Outside the body, and where the band's shade has faded out,
                // the pixel is the composed one (the edge over the base); inside,
                // the band goes under the edge.
                auto pixel = run->base;
                if (run->cover != 0 && shade.getAlpha() != 0)
                    pixel = underBand (pixel, run->cover, shade, run->edge);
                else if (run->edge.getAlpha() != 0)
                    pixel.blend (run->edge);

                auto* dest = out.at (x, first);
                // The blend is done once for the run and only the store is repeated for each row.
                for (int y = first; y < last; ++y, dest += stride)
                    storePixel<Dest> (dest, pixel);
            }
        }
    }

    // The template bodies live in this source file, so the destination formats that other files
    // can link to are the ones named here.
    template void StripLayers::tint<juce::PixelARGB> (const PixelSink&, const juce::PixelARGB*, juce::Rectangle<int>);
    template void StripLayers::tint<juce::PixelRGB> (const PixelSink&, const juce::PixelARGB*, juce::Rectangle<int>);
}
