#pragma once

#include "PeakFold.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

namespace retrograb::ring
{
    /**
        The input's level per captured channel, for the window's meters: the
        audio thread raises the peak of each block into an atomic, and the
        window takes it (leaving 0) once a frame; a sample that reached full
        scale latches until the window clears it. Nothing here allocates,
        locks or waits: a lost race only shows a peak one frame longer.
    */
    class InputLevels
    {
    public:
        /** What counts as an over, as on the strip: a sample at 1.0 or -1.0, or past them. */
        static constexpr float fullScale = 1.0f;

        /** Audio thread: one block of the input, as the input mode makes the
            captured pair of it (0 stereo, 1 mono sum, 2 left only, 3 right
            only). In the mono sum an over of either side counts, even where
            the sum stays below full scale: the source clipped. */
        void noteBlock (const float* left, const float* right, int n, int inputMode) noexcept
        {
            if (n <= 0)
                return;

            float lo[2] { 0.0f, 0.0f }, hi[2] { 0.0f, 0.0f };
            foldMinMax<false> (left, nullptr, n, lo[0], hi[0]);
            foldMinMax<false> (right, nullptr, n, lo[1], hi[1]);
            const float peakL = juce::jmax (-lo[0], hi[0]), peakR = juce::jmax (-lo[1], hi[1]);

            if (inputMode == 1)
            {
                float sumLo = 0.0f, sumHi = 0.0f;
                for (int i = 0; i < n; ++i)
                {
                    const float s = (left[i] + right[i]) * 0.5f;
                    sumLo = s < sumLo ? s : sumLo;
                    sumHi = sumHi < s ? s : sumHi;
                }
                const float sum = juce::jmax (-sumLo, sumHi);
                const bool over = juce::jmax (peakL, peakR) >= fullScale;
                note (0, sum, over);
                note (1, sum, over);
                return;
            }

            const float a = inputMode == 3 ? peakR : peakL;
            const float b = inputMode == 2 ? peakL : peakR;
            note (0, a, a >= fullScale);
            note (1, b, b >= fullScale);
        }

        /** The highest magnitude of a channel since it was last taken; 0 after. */
        float takePeak (int channel) noexcept { return peaks[(size_t) channel].exchange (0.0f, std::memory_order_relaxed); }

        /** A sample of the channel reached full scale since the last clear. */
        bool reachedFullScale (int channel) const noexcept { return overs[(size_t) channel].load (std::memory_order_relaxed); }
        bool anyFullScale() const noexcept { return reachedFullScale (0) || reachedFullScale (1); }

        void clearFullScale() noexcept
        {
            for (auto& o : overs)
                o.store (false, std::memory_order_relaxed);
        }

    private:
        void note (int channel, float peak, bool over) noexcept
        {
            auto& p = peaks[(size_t) channel];
            // The folds never take a NaN, so the peak is a number (an infinite one is an over).
            for (float current = p.load (std::memory_order_relaxed); current < peak;)
                if (p.compare_exchange_weak (current, peak, std::memory_order_relaxed))
                    break;
            if (over)
                overs[(size_t) channel].store (true, std::memory_order_relaxed);
        }

        static_assert (std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free, "the audio thread never waits");
        std::array<std::atomic<float>, 2> peaks { { 0.0f, 0.0f } };
        std::array<std::atomic<bool>, 2> overs { { false, false } };
    };
}
