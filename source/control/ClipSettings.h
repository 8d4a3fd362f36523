#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace retrograb::control
{
    /** How clips are cut and where Save As offers to put them. */
    struct ClipSettings
    {
        std::atomic<bool> autoTrim {};
        std::atomic<double> saveLastSeconds {};
        /** Where "Save ... As..." last saved, offered again next time; message thread only. Not saved. */
        juce::File lastSaveFolder;
    };
}
