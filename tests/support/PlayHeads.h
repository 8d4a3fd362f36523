#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace testing_helpers
{
    /** A host transport the test sets by hand: none at all, stopped, or at a timeline position. */
    struct FixedPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            if (! present)
                return {};
            PositionInfo info;
            info.setIsPlaying (playing);
            info.setTimeInSamples (samples);
            return info;
        }

        bool present = true, playing = true;
        juce::int64 samples = 0;
    };

    /** A host transport rolling on at 120 bpm, a block further each time it is asked. */
    struct RollingPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (true);
            info.setTimeInSamples (samples);
            info.setBpm (120.0);
            samples += 512;
            return info;
        }

        mutable juce::int64 samples = 1000000;
    };
}
