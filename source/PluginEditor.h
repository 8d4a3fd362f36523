#pragma once

#include "PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** Placeholder window until the waveform strip lands: fills itself with the
    first theme's background. */
class RetrograbEditor : public juce::AudioProcessorEditor
{
public:
    explicit RetrograbEditor (RetrograbProcessor& p)
        : juce::AudioProcessorEditor (p), processorRef (p)
    {
        setOpaque (true);
        setSize (1600, 120);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xFF1C1D20)); }
    void applyRestoredState() {}

private:
    RetrograbProcessor& processorRef;
};
