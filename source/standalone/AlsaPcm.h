#pragma once

#include "FirstDevice.h"

#include <juce_core/juce_core.h>

#include <vector>

/**
    ALSA's PCM devices as the standalone app needs them: under the names
    JUCE's "ALSA" device type shows, with the PCM ids JUCE keeps to itself,
    and a trial that opens one without blocking and sees whether it moves
    audio. Without ALSA (another platform) the lists are empty and every
    trial runs.
*/
namespace retrograb::standalone
{
    /** One entry of ALSA's PCM hints, as `aplay -L` lists them. */
    struct AlsaHint
    {
        juce::String id;
        juce::String description;
        /** "Input", "Output", or empty for both. */
        juce::String ioid;
    };

    /** A PCM under the name JUCE's ALSA type shows for it. */
    struct AlsaPcm
    {
        juce::String name;
        juce::String id;
    };

    struct AlsaPcmList
    {
        std::vector<AlsaPcm> inputs, outputs;
    };

    /** What JUCE's ALSA type lists for these hints, in its order and with its
        names (duplicates numbered). JUCE adds "default" and "pulse" after
        opening them when the hints lack them; here they are added unopened,
        which only matters for a name asked of the list that JUCE never shows. */
    AlsaPcmList juceAlsaList (const std::vector<AlsaHint>& hints);

    /** ALSA's PCM hints now. */
    std::vector<AlsaHint> alsaHints();

    /** The PCM id behind a name of the list, or empty when it is not there. */
    juce::String pcmIdOf (const std::vector<AlsaPcm>& list, const juce::String& name);

    /** Opens the PCM without blocking, fills or starts it and sees audio
        move, for at most timeoutMs; a library call that does not return is
        given up on a second later. */
    DeviceTrial tryAlsaPcm (const juce::String& id, bool capture, int timeoutMs);
}
