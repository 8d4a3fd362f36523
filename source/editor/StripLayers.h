#pragma once

#include "ColumnPeaks.h"
#include "LanePaths.h"
#include "StripBlits.h"

#include <juce_graphics/juce_graphics.h>

#include <limits>
#include <vector>

namespace retrograb
{
    /** Where the sweep highlight is at a moment and how it is coloured: a soft
        band of the wave colour passing over the waveform every 4 s, timed by
        the clock so its speed does not depend on the frame rate. */
    struct SweepBand
    {
        bool active = false;
        float centre = 0.0f, band = 0.0f;
        juce::ColourGradient gradient;

        static SweepBand at (double clockMs, int width, juce::Colour wave);

        /** The clip rectangle of the band over one lane. */
        juce::Rectangle<int> areaFor (float laneY, float laneHeight) const;
    };

    /** What the strip's layers show: everything under the record line. */
    struct StripScene
    {
        int width = 0, height = 0;
        /** Device pixels per component pixel: the layers are drawn at this size. */
        float scale = 1.0f;
        int theme = 0;
        bool twoLanes = false;
        float gainDb = 0.0f;
        double viewStart = 0.0, visible = 1.0;
        int selStart = -1, selEnd = -1;
        /** Columns holding captured audio, and their peaks. */
        int count = 0;
        const ColumnPeaks* peaks = nullptr;
        /** The columns whose peaks may differ from the last scene's. */
        juce::Range<int> scanned { 0, std::numeric_limits<int>::max() };
    };

    /**
        The strip's slow-to-draw layers, kept between paints at the display's
        pixel size: the background up to the lane bodies (centre lines,
        selection), the bodies' coverage (the sweep highlight's mask), the edge
        lines, and the bodies with their edges on top for everywhere the sweep
        is not. A change of the scene's look redraws them all; otherwise only
        the columns whose peaks changed are drawn again.
    */
    class StripLayers
    {
    public:
        /** Brings the layers up to the scene; returns the areas (component
            pixels) whose pixels may have changed: all of it when the look changed. */
        juce::RectangleList<int> update (const StripScene& scene);

        /** Writes the strip with the sweep band blended in into target's
            clip: where the band crosses a lane body its gradient is blended
            into the body by the coverage and the edges go on top again, so
            the result is what drawing it all straight onto the window gives.
            Every pixel of the clip is written; a paint that draws less than
            the whole strip pays for no more. */
        void compose (const SweepBand& sweep, const DevicePixels& target);

        /** The same into an image of the layers' size, for a context whose
            pixels cannot be written: only the pixels inside area (component
            pixels) are made. */
        const juce::Image& compose (const SweepBand& sweep, juce::Rectangle<int> area);

        /** The areas (component pixels) over span's columns where a sweep
            band there can change a pixel: the band tints only the lane
            bodies, so these are the rows the bodies cover, as runs of
            neighbouring columns. */
        juce::RectangleList<int> sweptAreas (juce::Range<float> span) const;

        /** The next update draws everything. */
        void invalidate() noexcept { valid = false; }

    private:
        /** The rows (component pixels) of lane 0 or 1 the drawn body can
            cover at column c: empty where no body is drawn. */
        juce::Range<int> bodyRows (int lane, int c) const;
        /** The same worked out from the peaks, when the column is drawn. */
        juce::Range<int> findBodyRows (int lane, int c) const;
        /** The rows of lane 0 or 1: where the band is blended into it. */
        juce::Range<int> laneRows (int lane) const;
        void render (juce::Rectangle<int> area);
        void drawLanes (juce::Rectangle<int> pixels, int first, int last);
        /** A rectangle of component pixels in the layers' pixels. */
        juce::Rectangle<int> toLayer (juce::Rectangle<int> area) const;
        bool sameLook (const StripScene& s) const;
        /** Reads the runs of the layer columns of block b (layer pixels). */
        void readRuns (int b);
        template <typename Dest>
        void compose (const SweepBand& sweep, const juce::RectangleList<int>& clip, const PixelSink& out);
        /** Writes the band's pixels inside pixels (layer pixels). */
        template <typename Dest>
        void tint (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels);
        /** The same from the layers' pixels, or from the columns' runs. */
        template <typename Dest>
        void tintPixels (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels) const;
        template <typename Dest>
        void tintRuns (const PixelSink& out, const juce::PixelARGB* shades, juce::Rectangle<int> pixels) const;

        /** Neighbouring pixels down a layer column that the band tints alike:
            the same base, coverage and edge. A column of a lane holds a few
            of them (the body, its anti-aliased rims, the edges, the centre
            line), so the band works out each colour once and reads a few
            bytes instead of three layers' pixels. A run starts where the
            one above it ends. */
        struct PixelRun
        {
            juce::PixelARGB edge;
            juce::uint16 length = 0;
            juce::PixelRGB base;
            juce::uint8 cover = 0;
        };

        /** The runs of blockColumns neighbouring layer columns, one after
            the other in one allocation: the band reads hundreds of
            neighbouring columns a frame, long after they were drawn, and
            columns scattered over the heap each cost a wait for memory. */
        static constexpr int blockColumns = 16;
        struct RunBlock
        {
            std::vector<PixelRun> runs;
            /** Where each column's runs start in runs, and where the last ends. */
            juce::uint32 start[blockColumns + 1] = {};
        };

        StripScene scene;
        bool valid = false;
        juce::Image base, mask, strokes, composed, sweepRow;
        /** What compose makes for a context whose pixels cannot be written. */
        juce::Image frame;
        /** The lanes' placement and gain, as the bodies are drawn. */
        lanes::Geometry laneGeometry[2];
        std::vector<float> peaks[4];
        /** bodyRows of each column of both lanes. */
        std::vector<juce::Range<int>> bodyRowsKept[2];
        /** The runs of the layer columns, top to bottom, by blocks of
            neighbouring columns. A block drawn again is read when the band
            tints it a second time: most drawn columns are never under the
            band, and a look change draws them all at once, where reading
            them would cost more than tinting their pixels once. */
        std::vector<RunBlock> runBlocks;
        enum class Runs : juce::uint8
        {
            read,
            drawn,
            tintedOnce
        };
        /** Per block. */
        std::vector<Runs> runsState;
    };
}
