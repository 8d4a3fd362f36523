#include "StripLayers.h"
#include "StripLayerPixels.h"
#include "LanePaths.h"
#include "Prefetch.h"
#include "ring/SafeMath.h"
#include "Themes.h"
#include "ViewModel.h"

#include <cmath>
#include <cstring>

namespace retrograb
{
    namespace
    {
        using layerPixels::ceilToInt;
        using layerPixels::floorToInt;
        using layerPixels::sweepChunk;

        // A changed column alters pixels around it: the outline segments to its
        // neighbours and the mitred joins of the 1-pixel edge lines. Columns
        // are a pixel apart, so a long mitre (a sharp turn) points up or down
        // and a join reaches little more than a pixel sideways.
        constexpr int pixelMargin = 4;
        // Outline parts drawn around a redrawn area, so their ends and end
        // joins lie outside it.
        constexpr int columnMargin = 4;
        // Nearby changed columns are redrawn together.
        constexpr int mergeGap = 24;

        // The order matters to findBodyRows, which takes lane n's maximum from list 2n and its
        // minimum from 2n + 1. k must be 0 to 3.
        const std::vector<float>& lanePeaks (const ColumnPeaks& p, int k)
        {
            const std::vector<float>* all[4] = { &p.colMaxA, &p.colMinA, &p.colMaxB, &p.colMinB };
            return *all[k];
        }

        // Kept as a float because half of an odd height is no whole row: a height of 101 gives two
        // lanes of 50.5, which laneRows rounds to rows.
        float laneAHeight (const StripScene& s) { return s.twoLanes ? (float) s.height / 2.0f : (float) s.height; }

        /** Clears pixels of an image to transparent black without a graphics context. */
        void clearPixels (juce::Image& image, juce::Rectangle<int> pixels)
        {
            // Nothing is clipped here, so the rectangle must already lie inside the image. render
            // passes one cut to the base's bounds, and the mask and strokes have the same size.
            juce::Image::BitmapData data (image, juce::Image::BitmapData::writeOnly);
            for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
                std::memset (data.getPixelPointer (pixels.getX(), y), 0, (size_t) (pixels.getWidth() * data.pixelStride));
        }

        /** A lane body's edge table filled onto the base in the body's colour
            and onto the coverage in white, with JUCE's own fillers: the
            pixels filling the path into each gives, from one table. */
        struct BodyFill
        {
            // The false argument makes both fillers blend with what is already there instead of
            // replacing it, so the base keeps its background and selection showing through the
            // body.
            juce::RenderingHelpers::EdgeTableFillers::SolidColour<juce::PixelRGB, false> base;
            juce::RenderingHelpers::EdgeTableFillers::SolidColour<juce::PixelAlpha, false> coverage;

            // EdgeTable::iterate calls this before it hands over a row's pixels. Both fillers must
            // move together, or one of them would go on writing into an earlier row.
            void setEdgeTableYPos (int y) noexcept
            {
                base.setEdgeTableYPos (y);
                coverage.setEdgeTableYPos (y);
            }
            // level is a partial coverage. Fully covered pixels arrive through the Full variants
            // instead, which need no scaling by a level.
            void handleEdgeTablePixel (int x, int level) const noexcept
            {
                base.handleEdgeTablePixel (x, level);
                coverage.handleEdgeTablePixel (x, level);
            }
            void handleEdgeTablePixelFull (int x) const noexcept
            {
                base.handleEdgeTablePixelFull (x);
                coverage.handleEdgeTablePixelFull (x);
            }
            void handleEdgeTableLine (int x, int width, int level) const noexcept
            {
                base.handleEdgeTableLine (x, width, level);
                coverage.handleEdgeTableLine (x, width, level);
            }
            void handleEdgeTableLineFull (int x, int width) const noexcept
            {
                base.handleEdgeTableLineFull (x, width);
                coverage.handleEdgeTableLineFull (x, width);
            }
        };

        // Rows ahead of the one being copied whose bytes are asked for.
        constexpr int rowsAhead = 8;

    }

    // Fractional scales round outwards so that partly covered pixels are included: at 1.5, columns
    // 3 to 5 become 4.5 to 7.5 and then 4 to 8. Two neighbouring areas can therefore share a pixel
    // column, and the result may need cutting to the image.
    juce::Rectangle<int> StripLayers::toLayer (juce::Rectangle<int> area) const
    {
        if (scene.scale == 1.0f)
            return area;
        return (area.toFloat() * scene.scale).getSmallestIntegerContainer();
    }

    // Covers what changes the picture as a whole; a difference in one of these makes update redraw
    // everything. Peaks and count are left out because update compares them column by column. A
    // new scene field that affects the drawing has to be added here, or a change to it would leave
    // old pixels standing.
    bool StripLayers::sameLook (const StripScene& s) const
    {
        return valid && s.width == scene.width && s.height == scene.height && sameBits (s.scale, scene.scale) && s.theme == scene.theme
               && s.twoLanes == scene.twoLanes && sameBits (s.gainDb, scene.gainDb) && sameBits (s.viewStart, scene.viewStart)
               && sameBits (s.visible, scene.visible) && s.selStart == scene.selStart && s.selEnd == scene.selEnd;
    }

    juce::RectangleList<int> StripLayers::update (const StripScene& next)
    {
        juce::RectangleList<int> changedAreas;
        const bool redrawAll = ! sameLook (next);
        const int lanesInUse = next.twoLanes ? 4 : 2;
        const int oldCount = scene.count;
        const int w = next.width, h = next.height;
        scene = next;
        laneGeometry[0] = lanes::geometry (0.0f, laneAHeight (scene), scene.gainDb);
        laneGeometry[1] = lanes::geometry ((float) h / 2.0f, (float) h / 2.0f, scene.gainDb);

        if (redrawAll)
        {
            const auto size = toLayer ({ 0, 0, juce::jmax (w, 1), juce::jmax (h, 1) });
            if (base.getWidth() != size.getWidth() || base.getHeight() != size.getHeight())
            {
                base = juce::Image (juce::Image::RGB, size.getWidth(), size.getHeight(), false);
                mask = juce::Image (juce::Image::SingleChannel, size.getWidth(), size.getHeight(), true);
                strokes = juce::Image (juce::Image::ARGB, size.getWidth(), size.getHeight(), true);
                composed = juce::Image (juce::Image::RGB, size.getWidth(), size.getHeight(), false);
                const auto blocks = (size_t) (size.getWidth() + blockColumns - 1) / blockColumns;
                runBlocks.assign (blocks, {});
                runsState.assign (blocks, Runs::drawn);
            }

            render ({ 0, 0, w, h });
            changedAreas.add ({ 0, 0, w, h });
        }
        else
        {
            // Only the columns whose peaks changed (and those the waveform gained
            // or lost in the first lap) are drawn again.
            const int count = next.count;
            auto changed = [&] (int c) {
                // The ends of the old and the new waveform (their closing edges) count as changed.
                if (count != oldCount && c >= juce::jmin (count, oldCount) - 1 && c <= juce::jmax (count, oldCount))
                    return true;
                if (c >= count)
                    return false;
                for (int k = 0; k < lanesInUse; ++k)
                    if (! sameBits (lanePeaks (*next.peaks, k)[(size_t) c], peaks[k][(size_t) c]))
                        return true;
                return false;
            };

            // Only scanned columns can have other peaks; the ends move with the count.
            auto candidates = next.scanned;
            if (count != oldCount)
                candidates = candidates.getUnionWith ({ juce::jmin (count, oldCount) - 1, juce::jmax (count, oldCount) + 1 });
            const int limit = juce::jmin (w, juce::jmax (count, oldCount) + 1, candidates.getEnd());
            for (int c = juce::jmax (0, candidates.getStart()); c < limit; ++c)
            {
                if (! changed (c))
                    continue;

                int last = c;
                for (int n = c + 1; n < limit && n <= last + mergeGap; ++n)
                    if (changed (n))
                        last = n;

                const auto area = juce::Rectangle<int>::leftTopRightBottom (c - pixelMargin, 0, last + 1 + pixelMargin, h).getIntersection ({ 0, 0, w, h });
                render (area);
                changedAreas.add (area);
                c = last;
            }
        }

        valid = true;
        for (int k = 0; k < 4; ++k)
        {
            const auto& from = lanePeaks (*next.peaks, k);
            const auto copied = next.scanned.getIntersectionWith ({ 0, (int) from.size() });
            if (redrawAll || peaks[k].size() != from.size())
                peaks[k].assign (from.begin(), from.end());
            else if (! copied.isEmpty())
                std::copy (from.begin() + copied.getStart(), from.begin() + copied.getEnd(), peaks[k].begin() + copied.getStart());
        }

        // The rows each column's body covers, asked for by every frame of the
        // band, change only with the columns drawn again.
        for (auto& rows : bodyRowsKept)
            rows.resize ((size_t) juce::jmax (0, w));
        for (const auto& area : changedAreas)
            for (int c = juce::jmax (0, area.getX() - 1); c < juce::jmin (w, area.getRight() + 1); ++c)
                for (int lane = 0; lane < (scene.twoLanes ? 2 : 1); ++lane)
                    bodyRowsKept[lane][(size_t) c] = findBodyRows (lane, c);
        return changedAreas;
    }

    // Redraws one area, given in component pixels, in all the layers, from the bottom up:
    // background, centre lines, selection, bodies, edges, then the flattened result. It expects
    // update to have set the scene and sized the images.
    void StripLayers::render (juce::Rectangle<int> area)
    {
        if (area.isEmpty())
            return;

        const auto& theme = themeAt (scene.theme);
        const auto w = (float) scene.width;
        const auto h = (float) scene.height;
        const float laneA = laneAHeight (scene);
        // Shapes are drawn at their place in the whole strip and merely clipped to these pixels,
        // so a partial redraw fits the untouched pixels beside it.
        const auto pixels = toLayer (area).getIntersection (base.getBounds());
        const auto toPixels = juce::AffineTransform::scale (scene.scale);

        // Coverage and edges are blended onto what is there, so remains of the last drawing would
        // add up with the new one. The base needs no such step, as the background is filled over
        // it.
        clearPixels (mask, pixels);
        clearPixels (strokes, pixels);

        {
            juce::Graphics g (base);
            g.reduceClipRegion (pixels);
            g.addTransform (toPixels);
            g.fillAll (juce::Colour (theme.background));

            // A line through the middle of each lane: with a height of 100, at row 50 for one
            // lane, or at 25 and 75 for two. It comes before the selection and the bodies so that
            // both lie over it.
            g.setColour (withAlphaByte (theme.wave, 31));
            g.fillRect (juce::Rectangle<float> (0.0f, laneA / 2.0f, w, 1.0f));
            if (scene.twoLanes)
                g.fillRect (juce::Rectangle<float> (0.0f, 0.75f * h, w, 1.0f));

            // A negative start, or an end that is not after the start, draws no selection.
            if (scene.selStart >= 0 && scene.selEnd > scene.selStart)
            {
                const float xs = view::xOfFrame (scene.selStart, scene.viewStart, scene.visible, scene.width);
                const float xe = view::xOfFrame (scene.selEnd, scene.viewStart, scene.visible, scene.width);
                g.setColour (withAlphaByte (theme.selection, 41));
                g.fillRect (juce::Rectangle<float> (xs, 0.0f, xe - xs, h));
                g.setColour (withAlphaByte (theme.selection, 128));
                g.fillRect (juce::Rectangle<float> (xs, 0.0f, 1.0f, h));
                // Moved one pixel left so that the end line lies inside the selection, as the
                // start line does.
                g.fillRect (juce::Rectangle<float> (xe - 1.0f, 0.0f, 1.0f, h));
            }

            // Columns the outline is built from, last included. An area from 6 to 35 uses 2 to 39,
            // as far as the waveform has them.
            const int first = juce::jmax (0, area.getX() - columnMargin);
            const int last = juce::jmin (scene.count - 1, area.getRight() + columnMargin);
            // One column alone makes no outline, so a count below 2 leaves just the background and
            // selection, with an empty mask and no edges.
            if (scene.count >= 2 && first <= last)
                drawLanes (pixels, first, last);
        }

        // The edges over the bodies, as drawing the strokes image onto the base would.
        {
            const juce::Image::BitmapData baseData (base, juce::Image::BitmapData::readOnly);
            const juce::Image::BitmapData strokeData (strokes, juce::Image::BitmapData::readOnly);
            juce::Image::BitmapData out (composed, juce::Image::BitmapData::writeOnly);
            for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
            {
                const auto* baseLine = baseData.getLinePointer (y);
                const auto* strokeLine = reinterpret_cast<const juce::PixelARGB*> (strokeData.getLinePointer (y));
                auto* outLine = out.getLinePointer (y);
                // Base and composed are both RGB and of one size, so a row goes across in a single
                // copy and then only pixels with an edge need blending.
                std::memcpy (outLine + pixels.getX() * out.pixelStride, baseLine + pixels.getX() * baseData.pixelStride,
                             (size_t) (pixels.getWidth() * out.pixelStride));
                for (int x = pixels.getX(); x < pixels.getRight(); ++x)
                    if (const auto edge = strokeLine[x]; edge.getAlpha() != 0)
                        reinterpret_cast<juce::PixelRGB*> (outLine + x * out.pixelStride)->blend (edge);
            }
        }
        // Runs read earlier describe the old pixels. Marking the blocks sends the next tint back
        // to the layers. The right end is exclusive, hence the -1: with blocks of 32, pixels 30 to
        // 65 touch blocks 0 to 2.
        for (int b = pixels.getX() / blockColumns; b <= (pixels.getRight() - 1) / blockColumns; ++b)
            runsState[(size_t) b] = Runs::drawn;
    }

    // Packs a block's columns into vertical runs of equal base, coverage and edge, so that
    // tintRuns can blend once per run instead of once per pixel. A column of 40 background rows,
    // an edge row, 18 body rows, an edge row and 40 more background rows becomes 5 runs.
    void StripLayers::readRuns (int b)
    {
        const juce::Image::BitmapData baseData (base, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData maskData (mask, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData strokeData (strokes, juce::Image::BitmapData::readOnly);

        auto& block = runBlocks[(size_t) b];
        const int first = b * blockColumns;
        const int last = juce::jmin (baseData.width, first + blockColumns);

        // Each column down its rows, its last run growing or a new one
        // starting; the block's columns share the rows' cache lines.
        block.runs.clear();
        for (int x = first; x < last; ++x)
        {
            // The column's runs go from this index up to the start of the next column.
            block.start[x - first] = (juce::uint32) block.runs.size();
            const auto columnStart = block.runs.size();
            for (int y = 0; y < baseData.height; ++y)
            {
                const auto pixel = *reinterpret_cast<const juce::PixelRGB*> (baseData.getPixelPointer (x, y));
                const auto cover = *maskData.getPixelPointer (x, y);
                const auto edge = *reinterpret_cast<const juce::PixelARGB*> (strokeData.getPixelPointer (x, y));

                // Without this test the first pixel of a column could lengthen the last run of the
                // column before it.
                if (block.runs.size() > columnStart)
                {
                    auto& previous = block.runs.back();
                    // A length stops at 65535 and a further run with the same values carries on:
                    // 70000 equal rows become runs of 65535 and 4465.
                    if (previous.cover == cover && previous.base.getNativeARGB() == pixel.getNativeARGB()
                        && previous.edge.getNativeARGB() == edge.getNativeARGB() && previous.length < 0xffff)
                    {
                        ++previous.length;
                        continue;
                    }
                }

                PixelRun run;
                run.length = 1;
                run.edge = edge;
                run.base = pixel;
                run.cover = cover;
                block.runs.push_back (run);
            }
        }
        // Closes the list: the entry after the last real column gives that column's end, and
        // columns that a narrower last block lacks come out with no runs.
        for (int x = last; x <= first + blockColumns; ++x)
            block.start[x - first] = (juce::uint32) block.runs.size();
        runsState[(size_t) b] = Runs::read;
    }

    void StripLayers::drawLanes (juce::Rectangle<int> pixels, int first, int last)
    {
        const auto& theme = themeAt (scene.theme);
        const auto h = (float) scene.height;
        const auto toPixels = juce::AffineTransform::scale (scene.scale);

        // The body goes into the base and the coverage from one edge table,
        // built and clipped as JUCE's path fill builds it for each.
        const juce::Image::BitmapData baseData (base, juce::Image::BitmapData::readWrite);
        const juce::Image::BitmapData maskData (mask, juce::Image::BitmapData::readWrite);
        BodyFill bodyFill { { baseData, withAlphaByte (theme.wave, 89).getPixelARGB() }, { maskData, juce::Colours::white.getPixelARGB() } };

        juce::Graphics edges (strokes);
        edges.reduceClipRegion (pixels);
        edges.addTransform (toPixels);
        const juce::PathStrokeType stroke (1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

        auto drawLane = [&] (const std::vector<float>& top, const std::vector<float>& bottom, float laneY, float laneHeight) {
            const auto geo = lanes::geometry (laneY, laneHeight, scene.gainDb);
            juce::EdgeTable body (pixels, lanes::body (top, bottom, geo, first, last), toPixels);
            body.clipToRectangle (pixels);
            body.iterate (bodyFill);
            edges.setColour (withAlphaByte (theme.wave, 230));
            edges.strokePath (lanes::edge (top, true, geo, first, last), stroke);
            edges.strokePath (lanes::edge (bottom, false, geo, first, last), stroke);

            // With the edges, so the sweep band passes under the marks.
            edges.setColour (juce::Colour (lanes::overColour));
            edges.fillRectList (lanes::overMarks (top, bottom, laneY, laneHeight, first, last));
        };

        const auto& p = *scene.peaks;
        drawLane (p.colMaxA, p.colMinA, 0.0f, laneAHeight (scene));
        if (scene.twoLanes)
            drawLane (p.colMaxB, p.colMinB, h / 2.0f, h / 2.0f);
    }

    // The end of the first lane and the start of the second are the same value rounded the same
    // way, so no row falls between the lanes or into both, even with an odd height.
    juce::Range<int> StripLayers::laneRows (int lane) const
    {
        const float laneY = lane == 0 ? 0.0f : (float) scene.height / 2.0f;
        const float laneHeight = lane == 0 ? laneAHeight (scene) : (float) scene.height / 2.0f;
        return { juce::roundToInt (laneY), juce::roundToInt (laneY + laneHeight) };
    }

    // Columns outside the strip give an empty range, so callers need not check their bounds.
    juce::Range<int> StripLayers::bodyRows (int lane, int c) const
    {
        const auto& kept = bodyRowsKept[lane];
        return c >= 0 && c < (int) kept.size() ? kept[(size_t) c] : juce::Range<int>();
    }

    // Gives rows that surely hold the lane's body in column c. Too many rows cost a little time,
    // while too few would leave part of the body untinted, so doubtful cases are widened.
    juce::Range<int> StripLayers::findBodyRows (int lane, int c) const
    {
        if (scene.count < 2 || c < 0 || c >= scene.count)
            return {};

        const auto rows = laneRows (lane);
        const auto& geo = laneGeometry[lane];
        const float laneY = geo.laneY, laneHeight = geo.laneHeight;
        const auto& top = peaks[2 * lane];
        const auto& bottom = peaks[2 * lane + 1];

        // A pixel column meets the outline only between the neighbouring columns' points.
        float upper = laneY + laneHeight, lower = laneY;
        // upper starts at the lane's bottom and lower at its top, so the first point replaces
        // both. With tops at 20, 18 and 25 and bottoms at 60, 62 and 58 they end as 18 and 62, and
        // the result is rows 17 to 63, the end exclusive.
        for (int i = juce::jmax (0, c - 1); i <= juce::jmin (scene.count - 1, c + 1); ++i)
        {
            const float yTop = geo.yTop (top[(size_t) i]);
            const float yBottom = geo.yBottom (bottom[(size_t) i]);
            // A point that is not finite gives no usable row, so the whole lane is taken.
            if (! (std::isfinite (yTop) && std::isfinite (yBottom)))
                return rows;
            upper = juce::jmin (upper, yTop);
            lower = juce::jmax (lower, yBottom);
        }

        // One row of margin each side for the anti-aliased edge.
        return rows.getIntersectionWith ({ floorToInt (upper) - 1, juce::jmax (floorToInt (upper), ceilToInt (lower)) + 1 });
    }

    // Composes into an image of its own for callers that cannot write to the target directly. Just
    // the pixels of area are brought up to date; the others keep what earlier calls left. The next
    // call writes into the same image.
    const juce::Image& StripLayers::compose (const SweepBand& sweep, juce::Rectangle<int> area)
    {
        if (frame.getWidth() != composed.getWidth() || frame.getHeight() != composed.getHeight())
            frame = juce::Image (juce::Image::RGB, composed.getWidth(), composed.getHeight(), false);

        // The offset stays at zero, so layer pixels and frame pixels coincide.
        DevicePixels own;
        own.image = frame;
        own.clip.addWithoutMerging (toLayer (area).getIntersection (frame.getBounds()));
        compose (sweep, own);
        return frame;
    }

    // The pixel format is settled once here, which keeps the test for it out of the tinting loops.
    // The target must be RGB or ARGB.
    void StripLayers::compose (const SweepBand& sweep, const DevicePixels& target)
    {
        const PixelSink out (target.image, target.offset);
        if (out.isARGB())
            compose<juce::PixelARGB> (sweep, target.clip, out);
        else
            compose<juce::PixelRGB> (sweep, target.clip, out);
    }

    template <typename Dest>
    void StripLayers::compose (const SweepBand& sweep, const juce::RectangleList<int>& clip, const PixelSink& out)
    {
        const int w = composed.getWidth(), h = composed.getHeight();
        const juce::Image::BitmapData composedData (composed, juce::Image::BitmapData::readOnly);
        auto copyComposed = [&] (juce::Rectangle<int> r) {
            // The composed layer is rarely in the cache by the time it is
            // copied and each row is a line apart: asking for rows ahead lets
            // their loads overlap instead of waiting for each in turn.
            prefetchRows (composedData, r.withHeight (juce::jmin (r.getHeight(), rowsAhead)));
            for (int y = r.getY(); y < r.getBottom(); ++y)
            {
                if (y + rowsAhead < r.getBottom())
                    prefetchRows (composedData, r.withY (y + rowsAhead).withHeight (1));
                out.copyRow (composedData.getPixelPointer (r.getX(), y), composedData.pixelStride, r.getX(), y, r.getWidth());
            }
        };

        const auto wanted = clip.getBounds().getIntersection ({ 0, 0, w, h });
        if (! sweep.active || scene.count < 2 || wanted.isEmpty())
        {
            for (const auto& r : clip)
                copyComposed (r.getIntersection ({ 0, 0, w, h }));
            return;
        }

        if (sweepRow.getWidth() != w)
            sweepRow = juce::Image (juce::Image::ARGB, w, 1, true);

        // The gradient as JUCE renders it: one premultiplied colour per pixel
        // column, made only where the band meets the wanted area.
        const auto shaded = toLayer (sweep.areaFor (0.0f, 1.0f)).withY (0).withHeight (1).getIntersection (wanted.withY (0).withHeight (1));
        sweepRow.clear (shaded);
        if (! shaded.isEmpty())
        {
            juce::Graphics g (sweepRow);
            g.reduceClipRegion (shaded);
            g.addTransform (juce::AffineTransform::scale (scene.scale));
            g.setGradientFill (sweep.gradient);
            g.fillRect (juce::Rectangle<float> (0.0f, 0.0f, (float) scene.width, 1.0f));
        }

        // Under the band, a few columns at a time, only the rows the body covers there.
        juce::RectangleList<int> bandPixels;
        for (int lane = 0; lane < (scene.twoLanes ? 2 : 1); ++lane)
        {
            const auto rows = laneRows (lane);
            const auto across = sweep.areaFor ((float) rows.getStart(), (float) rows.getLength());
            const auto band = toLayer (across).getIntersection (wanted);
            for (int x = juce::jmax (0, across.getX()); x < juce::jmin (scene.width, across.getRight()); x += sweepChunk)
            {
                const int end = juce::jmin (scene.width, across.getRight(), x + sweepChunk);
                juce::Range<int> covered;
                for (int c = x; c < end; ++c)
                    if (const auto r = bodyRows (lane, c); ! r.isEmpty())
                        covered = covered.isEmpty() ? r : covered.getUnionWith (r);

                if (! covered.isEmpty())
                    bandPixels.addWithoutMerging (toLayer ({ x, covered.getStart(), end - x, covered.getLength() }).getIntersection (band));
            }
        }

        // Every pixel of the clip is written: the band's from the layers or
        // the columns' runs, the rest copied from the composed layer. Where
        // the band is a small part of an area (a whole frame), the area is
        // copied in whole rows and the band written over it: cutting it out
        // would leave hundreds of short pieces to copy.
        const juce::Image::BitmapData row (sweepRow, juce::Image::BitmapData::readOnly);
        const auto* shades = reinterpret_cast<const juce::PixelARGB*> (row.getLinePointer (0));
        juce::RectangleList<int> parts;
        for (const auto& r : clip)
        {
            const auto whole = r.getIntersection ({ 0, 0, w, h });
            parts.clear();
            juce::int64 bandArea = 0;
            for (const auto& band : bandPixels)
                if (const auto part = band.getIntersection (whole); ! part.isEmpty())
                {
                    parts.addWithoutMerging (part);
                    bandArea += (juce::int64) part.getWidth() * part.getHeight();
                }

            if (bandArea * 2 < (juce::int64) whole.getWidth() * whole.getHeight())
            {
                copyComposed (whole);
            }
            else
            {
                juce::RectangleList<int> plain (whole);
                for (const auto& part : parts)
                    plain.subtract (part);
                for (const auto& p : plain)
                    copyComposed (p);
            }

            for (const auto& part : parts)
                tint<Dest> (out, shades, part);
        }
    }

}
