/*
 * Reduces the ring to a minimum and maximum per pixel column, ready to be drawn as an outline.
 * computeColumns compares the view with the one kept in columnSource and either rescans the whole
 * waveform or hands computeColumnRange the columns touched by new frames. Both use frameAtColumn,
 * so counting and scanning agree on where a column begins. The peak vectors keep their contents
 * between calls, and the partial rescan relies on that.
 */
#include "PluginEditor.h"
#include "SafeMath.h"

namespace
{
    int frameAtColumn (int column, double viewStart, double span, int width, int length)
    {
        // With a span of 48000 over 1600 columns from 0, column 10 begins at frame 300. The result
        // may equal length, which serves as an exclusive end.
        return juce::jlimit (0, length, retrograb::toIntSaturated (viewStart + (double) column * span / (double) width));
    }
}

int RetrograbEditor::computeColumns (int width, bool twoLanes)
{
    const auto& p = processorRef;
    const int length = p.getRingLength();

    for (auto* v : { &colMaxA, &colMinA, &colMaxB, &colMinB })
        v->resize ((size_t) width);

    const auto counter = p.writeCounter.load();
    const auto filled = (int) juce::jmin (counter, (juce::int64) length);
    const double span = visibleFrames();
    auto& src = columnSource;

    // A counter that went back, or moved on by a full ring or more, invalidates every cached
    // column.
    const bool sameSource = src.width == width && src.length == length && src.generation == p.ringGeneration.load()
                            && src.twoLanes == twoLanes && retrograb::sameBits (src.viewStart, viewStart)
                            && retrograb::sameBits (src.span, span) && counter >= src.counter && counter - src.counter < length;

    // While the first lap fills, the waveform ends at the record line.
    int count = sameSource ? src.count : 0;
    // A cached count can be resumed because filled does not shrink while the source stays the
    // same.
    while (count < width && frameAtColumn (count, viewStart, span, width, length) < filled)
        ++count;

    if (! sameSource)
    {
        computeColumnRange (0, count - 1, width, span, filled, twoLanes);
    }
    else if (counter > src.counter)
    {
        // Only columns holding frames captured since the last paint can differ:
        // ring indices [from, from + n), possibly wrapping to the start.
        const auto from = (int) (src.counter % length);
        const auto n = (int) (counter - src.counter);
        auto rescan = [&] (int a, int b)
        {
            // One column of margin each side; a wild view gives far-off columns, clamped.
            const auto columnOf = [&] (int frame, double margin)
            {
                return retrograb::toIntSaturated (std::floor (((double) frame - viewStart) * (double) width / span) + margin);
            };
            computeColumnRange (juce::jmax (0, columnOf (a, -1.0)), juce::jmin (count - 1, columnOf (b, 1.0)), width, span, filled, twoLanes);
        };

        // With length 48000 and the counter going from 47900 to 48100, this scans 47900 to 48000
        // and the wrapped call scans 0 to 100.
        rescan (from, juce::jmin (from + n, length));
        if (from + n > length)
            rescan (0, from + n - length);
    }

    // Stores the counter read at the start, so frames captured during the scan are picked up by
    // the next call.
    src = { width, length, p.ringGeneration.load(), twoLanes, viewStart, span, counter, count };
    return count;
}

void RetrograbEditor::computeColumnRange (int first, int last, int width, double span, int filled, bool twoLanes)
{
    const auto& p = processorRef;
    const int length = p.getRingLength();
    const float* left = p.ring.getReadPointer (0);
    const float* right = p.ring.getReadPointer (1);
    const float* blocks = p.overview.data();
    const int lastBlock = p.overviewBlocks - 1;

    for (int c = first; c <= last; ++c)
    {
        const int f0 = frameAtColumn (c, viewStart, span, width, length);
        // Takes at least one frame when zoomed in below a frame per column, but never reads past
        // the filled part.
        const int f1 = juce::jmin (juce::jmax (frameAtColumn (c + 1, viewStart, span, width, length), f0 + 1), filled);

        // Accumulators start at 0: upper peaks are never below it, lower never above.
        float maxL = 0.0f, minL = 0.0f, maxR = 0.0f, minR = 0.0f;

        if (f1 - f0 < RetrograbProcessor::overviewBlockFrames)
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
            // f1 is exclusive, so a range ending exactly on a block border does not pull in the
            // next block.
            const int b1 = juce::jmin (lastBlock, (f1 - 1) / RetrograbProcessor::overviewBlockFrames);
            for (int b = f0 / RetrograbProcessor::overviewBlockFrames; b <= b1; ++b)
            {
                // Four floats per block, in the order captureBlock folds them: left minimum and
                // maximum, then right.
                const float* block = blocks + (size_t) b * 4;
                minL = juce::jmin (minL, block[0]);
                maxL = juce::jmax (maxL, block[1]);
                minR = juce::jmin (minR, block[2]);
                maxR = juce::jmax (maxR, block[3]);
            }
        }

        const auto col = (size_t) c;
        if (twoLanes)
        {
            colMaxA[col] = maxL;
            colMinA[col] = minL;
            colMaxB[col] = maxR;
            colMinB[col] = minR;
        }
        else
        {
            // One lane shows the wider of both channels; the B vectors are not written.
            colMaxA[col] = juce::jmax (maxL, maxR);
            colMinA[col] = juce::jmin (minL, minR);
        }
    }
}
