/*
 * Adds previewed audio from the capture ring on top of an output block. The position is an
 * absolute frame count, negative while nothing plays. mixPreviewFrames mixes what the ring still
 * holds, and mixPreview turns its count into the next position.
 */
#include "PluginProcessor.h"

void RetrograbProcessor::mixPreview (juce::AudioBuffer<float>& buffer)
{
    const auto p = previewPos.load();
    if (p < 0)
        return;

    const int n = buffer.getNumSamples();
    const int mixed = mixPreviewFrames (buffer, p);
    // Fewer frames than the block holds means the preview ran out, so the position becomes -1.
    // From p = 1000 with n = 512, a full block continues at 1512.
    const juce::int64 result = mixed < n ? -1 : p + n;

    // A stop stored by the editor while this block was mixed wins, and a
    // finished preview is never revived.
    auto expected = previewPos.load();
    if (expected >= 0)
        previewPos.compare_exchange_strong (expected, result);
}

int RetrograbProcessor::mixPreviewFrames (juce::AudioBuffer<float>& buffer, juce::int64 p)
{
    const int n = buffer.getNumSamples();
    const int length = getRingLength();
    const auto c = writeCounter.load();
    const auto stop = juce::jmin (previewEnd.load(), c);
    const auto oldest = c - length;

    lastMixStart = p;
    lastMixFrames = 0;

    // Frames more than one ring length behind the write counter have been overwritten, so a
    // preview that falls that far back ends.
    if (p < oldest || p >= stop)
        return 0;

    const int count = (int) juce::jmin ((juce::int64) n, stop - p);
    const bool stereoOut = buffer.getNumChannels() >= 2;
    float* out0 = buffer.getWritePointer (0); // also clears the buffer's silent flag
    float* out1 = stereoOut ? buffer.getWritePointer (1) : nullptr;
    const float* r0 = ring.getReadPointer (0);
    const float* r1 = ring.getReadPointer (1);
    float* keep0 = previewScratch.getWritePointer (0);
    float* keep1 = previewScratch.getWritePointer (1);

    // With a length of 48000, frame 100000 sits in slot 4000.
    auto slot = (int) (p % length);
    for (int i = 0; i < count; ++i)
    {
        out0[i] += r0[slot];
        if (out1 != nullptr)
            out1[i] += r1[slot];

        if (i < previewScratchFrames)
        {
            keep0[i] = r0[slot];
            keep1[i] = r1[slot];
        }

        if (++slot == length)
            slot = 0;
    }

    lastMixFrames = count;
    return count;
}
