#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace testing_helpers
{
    /** The bext fields of a WAV file as JUCE reads them (none when it cannot be read). */
    inline juce::StringPairArray bextOf (const juce::File& f)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (f), true));
        return reader != nullptr ? reader->metadataValues : juce::StringPairArray();
    }
}
