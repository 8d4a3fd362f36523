#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace retrograb
{
    /** A read-only look at the capture ring for the picture: the two channels,
        the coarse peak overview (per block of overviewBlockFrames frames: min
        and max of the left, then of the right channel), how many frames have
        been captured and which allocation of the ring this is. */
    struct RingView
    {
        static constexpr int overviewBlockFrames = 256;

        const juce::AudioBuffer<float>& ring;
        const std::vector<float>& overview;
        juce::int64 writeCounter = 0;
        int generation = 0;

        int length() const noexcept { return ring.getNumSamples(); }
        int overviewBlocks() const noexcept { return (int) (overview.size() / 4); }
    };
}
