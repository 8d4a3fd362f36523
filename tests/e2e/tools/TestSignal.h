#pragma once

// The end-to-end test signal, shared by the JACK probe and the VST3 host so
// every check compares against the same samples. Plain C++: no JUCE here.

#include <cmath>
#include <cstdint>
#include <vector>

namespace e2e
{
    /** Two channels of test audio, each `frames` samples long. */
    struct StereoSignal
    {
        std::vector<float> left, right;
        int64_t frames() const { return (int64_t) left.size(); }
    };

    /** Where things sit in the signal, in frames. */
    struct SignalLayout
    {
        int64_t markerFrames, toneStart, toneFrames, toneStride;
    };

    inline SignalLayout layoutFor (int sampleRate)
    {
        // Marker of 10 ms at 0, then tone k from 0.5 s + k s, 0.5 s long.
        return { sampleRate / 100, sampleRate / 2, sampleRate / 2, sampleRate };
    }

    /**
        A marker (10 ms of pseudo-random +-0.7 noise, the right channel inverted,
        first sample non-zero so it marks where the signal starts), 0.49 s of
        digital silence, then numTones tones of 0.5 s each followed by 0.5 s of
        silence. Tone k glides up 10 % from 220 Hz * 2^(k / 12); the left channel
        is 0.5 cos(phase), the right 0.3 cos(1.5 phase), so swapped or summed
        channels never match. Tones start and stop abruptly (no fades), so each
        tone's bounds are exact, and no window of a tone repeats elsewhere.
    */
    inline StereoSignal makeSignal (int sampleRate, int numTones)
    {
        const auto layout = layoutFor (sampleRate);
        const int64_t total = layout.toneStart + (int64_t) numTones * layout.toneStride;

        StereoSignal s;
        s.left.assign ((size_t) total, 0.0f);
        s.right.assign ((size_t) total, 0.0f);

        uint32_t lfsr = 0xACE1u;
        for (int64_t i = 0; i < layout.markerFrames; ++i)
        {
            const bool bit = i == 0 || (lfsr & 1u) != 0;
            lfsr = (lfsr >> 1) ^ ((lfsr & 1u) != 0 ? 0xB400u : 0u);
            s.left[(size_t) i] = bit ? 0.7f : -0.7f;
            s.right[(size_t) i] = -s.left[(size_t) i];
        }

        const double twoPi = 6.283185307179586;
        const double seconds = (double) layout.toneFrames / sampleRate;

        for (int k = 0; k < numTones; ++k)
        {
            const double f0 = 220.0 * std::pow (2.0, k / 12.0);
            const double glide = 0.1 * f0 / (2.0 * seconds);
            const int64_t start = layout.toneStart + (int64_t) k * layout.toneStride;

            for (int64_t i = 0; i < layout.toneFrames; ++i)
            {
                const double t = (double) i / sampleRate;
                const double phase = twoPi * (f0 * t + glide * t * t);
                s.left[(size_t) (start + i)] = (float) (0.5 * std::cos (phase));
                s.right[(size_t) (start + i)] = (float) (0.3 * std::cos (1.5 * phase));
            }
        }

        return s;
    }

    /**
        White noise for the compact formats: every sample is an exact 24-bit
        value k / 2^23 with 0 < |k| <= 2^22 (half full scale, never zero, so
        the first frame marks where the noise starts), left and right
        independent, from a fixed xorshift seed. A lossless 24-bit file must
        give back exactly these k.
    */
    inline StereoSignal makeNoise (int sampleRate, double seconds)
    {
        const auto frames = (size_t) (seconds * sampleRate);
        StereoSignal s;
        s.left.resize (frames);
        s.right.resize (frames);

        uint64_t x = 0x9E3779B97F4A7C15ull;
        auto next = [&x] {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            const auto k = (int32_t) ((x >> 40) & 0x7fffff) - (1 << 22); // -2^22 .. 2^22 - 1
            return (float) (k >= 0 ? k + 1 : k) / 8388608.0f;
        };
        for (size_t i = 0; i < frames; ++i)
        {
            s.left[i] = next();
            s.right[i] = next();
        }
        return s;
    }

    /**
        A signal whose every frame spells its own index i: left 0.25 + (i mod
        2^16) / 2^18, right 0.25 + (i / 2^16) / 2^10. Exact in float and in a
        24-bit file, never zero (the first frame marks where it starts), and
        any stretch of it says which frames of the signal it holds.
    */
    inline StereoSignal makeCount (int sampleRate, double seconds)
    {
        const auto frames = (size_t) (seconds * sampleRate);
        StereoSignal s;
        s.left.resize (frames);
        s.right.resize (frames);
        for (size_t i = 0; i < frames; ++i)
        {
            s.left[i] = 0.25f + (float) (i & 0xffffu) / 262144.0f;
            s.right[i] = 0.25f + (float) (i >> 16) / 1024.0f;
        }
        return s;
    }
}
