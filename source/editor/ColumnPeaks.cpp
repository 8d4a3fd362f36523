/*
 * Reduces the captured audio to an upper and a lower peak for each pixel column, redoing as little
 * as it can between paints. update compares the request with what source remembers, then has scan
 * redo either all columns that hold audio or just those near newly captured frames. scan takes its
 * view from source rather than from arguments, so update stores the view there first. Columns
 * touched add up in scanned until takeScanned empties it.
 */
#include "ColumnPeaks.h"
#include "ring/RingSpans.h"
#include "ring/SafeMath.h"
#include "ViewModel.h"

#include <cmath>

namespace retrograb
{
    int ColumnPeaks::update (const RingView& ring, double viewStart, double span, int width, bool twoLanes)
    {
        const int length = ring.length();
        const auto counter = ring.writeCounter;

        // Resizing clears nothing: only the first count entries are current, and those beyond may
        // hold old peaks.
        for (auto* v : { &colMaxA, &colMinA, &colMaxB, &colMinB })
            v->resize ((size_t) juce::jmax (width, 0));

        const auto filled = (int) juce::jmin (counter, (juce::int64) length);
        // A full lap or more since the last call has rewritten every slot, and a counter that went
        // backwards leaves no usable span of new frames; both force a full scan.
        const bool sameSource = source.width == width && source.length == length && source.generation == ring.generation
                                && source.twoLanes == twoLanes && sameBits (source.viewStart, viewStart)
                                && sameBits (source.span, span) && counter >= source.counter && counter - source.counter < length;

        // A scan reads the view it was asked for, kept for the columns' edges.
        source.viewStart = viewStart;
        source.span = span;
        source.width = width;
        source.twoLanes = twoLanes;

        // With the same source, filled cannot have shrunk, so the count resumes where it stopped.
        int count = sameSource ? source.count : 0;
        while (count < width && view::frameAtColumn (count, viewStart, span, width, length) < filled)
            ++count;

        if (! sameSource)
        {
            scan (ring, 0, count - 1, filled);
        }
        else if (counter > source.counter)
        {
            // Only columns holding frames captured since the last call can differ,
            // with one column of margin each side; a wild view gives far-off
            // columns, clamped.
            const auto columnOf = [&] (juce::int64 frame, double margin) {
                // For example, with viewStart 0, span 1000 and width 100, 20 new frames at slot
                // 250 rescan columns 24 to 28.
                return toIntSaturated (std::floor (((double) frame - viewStart) * (double) width / span) + margin);
            };

            ring::forEachSpan (source.counter, counter - source.counter, length, length, [&] (int slot, juce::int64, int n) {
                scan (ring, juce::jmax (0, columnOf (slot, -1.0)), juce::jmin (count - 1, columnOf (slot + n, 1.0)), filled);
            });
        }

        source.length = length;
        source.generation = ring.generation;
        // Stored only now, because the partial scan above starts from the previous counter.
        source.counter = counter;
        source.count = count;
        return count;
    }

    void ColumnPeaks::scan (const RingView& ring, int first, int last, int filled)
    {
        const int length = ring.length();
        const float* left = ring.ring.getReadPointer (0);
        const float* right = ring.ring.getReadPointer (1);
        const float* blocks = ring.overview.data();
        const int lastBlock = ring.overviewBlocks() - 1;
        constexpr int blockFrames = RingView::overviewBlockFrames;
        const auto& s = source;
        // An empty range is kept out, as the union would stretch to its position. The union also
        // covers any gap between two scanned spans.
        if (first <= last)
            scanned = scanned.isEmpty() ? juce::Range<int> (first, last + 1) : scanned.getUnionWith ({ first, last + 1 });

        for (int c = first; c <= last; ++c)
        {
            const int f0 = view::frameAtColumn (c, s.viewStart, s.span, s.width, length);
            // Zoomed in, neighbouring columns can start at the same frame, say 7; f1 is then 8, so
            // each still reads one frame.
            const int f1 = juce::jmin (juce::jmax (view::frameAtColumn (c + 1, s.viewStart, s.span, s.width, length), f0 + 1), filled);

            // Accumulators start at 0: upper peaks are never below it, lower never above.
            float maxL = 0.0f, minL = 0.0f, maxR = 0.0f, minR = 0.0f;

            if (f1 - f0 < blockFrames)
            {
                for (int f = f0; f < f1; ++f)
                {
                    maxL = juce::jmax (maxL, left[f]);
                    minL = juce::jmin (minL, left[f]);
                    maxR = juce::jmax (maxR, right[f]);
                    minR = juce::jmin (minR, right[f]);
                }
            }
            else
            {
                // f1 is exclusive, hence the - 1. Edge blocks can include frames of neighbouring
                // columns, which update's one-column margin allows for.
                const int b1 = juce::jmin (lastBlock, (f1 - 1) / blockFrames);
                for (int b = f0 / blockFrames; b <= b1; ++b)
                {
                    const float* block = blocks + (size_t) b * 4;
                    minL = juce::jmin (minL, block[0]);
                    maxL = juce::jmax (maxL, block[1]);
                    minR = juce::jmin (minR, block[2]);
                    maxR = juce::jmax (maxR, block[3]);
                }
            }

            const auto col = (size_t) c;
            if (s.twoLanes)
            {
                colMaxA[col] = maxL;
                colMinA[col] = minL;
                colMaxB[col] = maxR;
                colMinB[col] = minR;
            }
            else
            {
                // Lane B keeps its old values here; a change of twoLanes rescans everything.
                colMaxA[col] = juce::jmax (maxL, maxR);
                colMinA[col] = juce::jmin (minL, minR);
            }
        }
    }
}
