#pragma once

#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace testing_helpers
{
    /** Which frames of a file are held against the test signal, and how closely. */
    struct SignalCheck
    {
        juce::int64 first = 0;                                        // the signal frame the first checked frame must carry
        int count = -1;                                               // frames the file holds after `at`, exactly; -1: as many as it has
        int at = 0;                                                   // frames of anything before them
        int stride = 1;                                               // every stride-th frame is compared
        float tolerance = 0.0f;                                       // 0: sample-exact
        int channel = -1;                                             // one channel only; -1: both
        std::function<float (juce::int64, int)> signal = signalValue; // what frame f of channel ch carries
    };

    /** What a sample stored at this bit depth may differ by from the float written. */
    inline float toleranceFor (int bits) { return bits == 32 ? 0.0f : 1.5f / (float) (1 << (bits - 1)); }

    /** Fails unless the stereo audio carries the check's signal as the check says; stops at the
        first frame that differs, naming it (after `where`, when given). */
    inline void expectSignal (const juce::AudioBuffer<float>& audio, const SignalCheck& c, const juce::String& where = {})
    {
        const auto prefix = where.isEmpty() ? juce::String() : where + ": ";
        ASSERT_EQ (audio.getNumChannels(), 2) << prefix;
        if (c.count >= 0)
        {
            ASSERT_EQ (audio.getNumSamples(), c.at + c.count) << prefix;
        }
        const int frames = c.count >= 0 ? c.count : audio.getNumSamples() - c.at;
        for (int i = 0; i < frames; i += c.stride)
            for (int ch = c.channel < 0 ? 0 : c.channel; ch <= (c.channel < 0 ? 1 : c.channel); ++ch)
                ASSERT_NEAR (audio.getSample (ch, c.at + i), c.signal (c.first + i, ch), c.tolerance)
                    << prefix << "frame " << i << " ch " << ch;
    }

    inline void expectSignal (const WavContent& wav, const SignalCheck& c, const juce::String& where = {})
    {
        ASSERT_TRUE (wav.valid) << where;
        expectSignal (wav.audio, c, where);
    }

    /** The WAV file, read with JUCE's reader. */
    inline void expectSignal (const juce::File& file, const SignalCheck& c)
    {
        expectSignal (readWav (file), c, file.getFullPathName());
    }
}
