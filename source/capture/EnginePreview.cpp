#include "CaptureEngine.h"
#include "ring/RingSpans.h"

namespace retrograb::capture
{
    void CaptureEngine::mixHistoryPreview (juce::AudioBuffer<float>& buffer)
    {
        const history::HistoryPreview::RingTap tap { ring, writeCounter.load(), ringGeneration.load() };
        const int n = buffer.getNumSamples();
        historyMixFrames = 0;
        if (n > previewScratchFrames)
        {
            // Longer than the scratch: mixed straight in, and not replayed after a mute.
            historyPreview.mix (buffer, tap);
            return;
        }

        // Mixed into the scratch first (a view of it: no allocation), then into the block.
        juce::AudioBuffer<float> added (historyScratch.getArrayOfWritePointers(), 2, n);
        added.clear();
        historyPreview.mix (added, tap);
        if (added.hasBeenCleared())
            return;

        for (int ch = 0; ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
            buffer.addFrom (ch, 0, added, ch, 0, n);
        historyMixFrames = n;
    }

    void CaptureEngine::startPreview (juce::int64 from, juce::int64 end) noexcept
    {
        previewEnd.store (end);
        previewPos.store (from);
    }

    void CaptureEngine::stopPreview() noexcept { previewPos.store (-1); }

    void CaptureEngine::mixPreview (juce::AudioBuffer<float>& buffer)
    {
        mixHistoryPreview (buffer);

        const auto p = previewPos.load();
        if (p < 0)
            return;

        const int n = buffer.getNumSamples();
        const int mixed = mixPreviewFrames (buffer, p);
        const juce::int64 result = mixed < n ? -1 : p + n;

        // A stop stored by the editor while this block was mixed wins, and a
        // finished preview is never revived.
        auto expected = previewPos.load();
        if (expected >= 0)
            previewPos.compare_exchange_strong (expected, result);
    }

    int CaptureEngine::mixPreviewFrames (juce::AudioBuffer<float>& buffer, juce::int64 p)
    {
        const int n = buffer.getNumSamples();
        const int length = getRingLength();
        const auto c = writeCounter.load();
        const auto stop = juce::jmin (previewEnd.load(), c);
        const auto oldest = c - length;

        lastMixStart = p;
        lastMixFrames = 0;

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

        retrograb::ring::forEachSpan (p, count, length, count, [&] (int slot, juce::int64 offset, int span) {
            const auto o = (int) offset;
            juce::FloatVectorOperations::add (out0 + o, r0 + slot, span);
            if (out1 != nullptr)
                juce::FloatVectorOperations::add (out1 + o, r1 + slot, span);

            // The scratch keeps the first previewScratchFrames frames for a replay.
            if (const int kept = juce::jmin (span, previewScratchFrames - o); kept > 0)
            {
                std::copy (r0 + slot, r0 + slot + kept, keep0 + o);
                std::copy (r1 + slot, r1 + slot + kept, keep1 + o);
            }
        });

        lastMixFrames = count;
        return count;
    }

    void CaptureEngine::replayPreview (juce::AudioBuffer<float>& buffer)
    {
        // Straight from the scratch's samples: it is only ever written through views,
        // so its own cleared flag says nothing about them.
        for (int ch = 0; historyMixFrames > 0 && ch < juce::jmin (2, buffer.getNumChannels()); ++ch)
            juce::FloatVectorOperations::add (buffer.getWritePointer (ch), historyScratch.getReadPointer (ch), historyMixFrames);

        if (lastMixFrames <= 0)
            return;

        // The preview was captured, then muted away: play the same frames once
        // more without advancing the preview a second time.
        const int kept = juce::jmin (lastMixFrames, previewScratchFrames);
        const int outChannels = juce::jmin (buffer.getNumChannels(), 2);

        for (int ch = 0; ch < outChannels; ++ch)
            buffer.addFrom (ch, 0, previewScratch, ch, 0, kept);

        // Frames beyond the scratch come from the ring again.
        retrograb::ring::forEachSpan (lastMixStart + kept, lastMixFrames - kept, getRingLength(), lastMixFrames, [&] (int slot, juce::int64 offset, int n) {
            for (int ch = 0; ch < outChannels; ++ch)
                buffer.addFrom (ch, kept + (int) offset, ring, ch, slot, n);
        });
    }
}
