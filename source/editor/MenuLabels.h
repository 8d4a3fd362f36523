#pragma once

#include "control/SaveLast.h"

#include <juce_core/juce_core.h>

/** Texts of the choice-list entries of the options menu. */
namespace retrograb::labels
{
    /** The whole part of a value that may come from a loaded state, as an int
        it always fits (NaN as 0). */
    inline int wholePart (double value)
    {
        return value > 0.0 ? (int) juce::jmin (value, 1.0e9) : 0;
    }

    /** Retention time: "5 min" below an hour, whole hours as "1 h". */
    inline juce::String keepFiles (double minutes)
    {
        return minutes < 60.0 ? juce::String (wholePart (minutes)) + " min" : juce::String (wholePart (minutes / 60.0)) + " h";
    }

    /** Loop length: "30 sec" below a minute, whole minutes as "1 min". */
    inline juce::String duration (double seconds)
    {
        return seconds < 60.0 ? juce::String (wholePart (seconds)) + " sec" : juce::String (wholePart (seconds / 60.0)) + " min";
    }

    /** Display gain with a sign on positive values only: "+6 dB", "0 dB", "-6 dB". */
    inline juce::String displayGain (float db)
    {
        return (db > 0.0f ? "+" : "") + juce::String ((int) db) + " dB";
    }

    /** WAV sample format: "WAV 16-bit", "WAV 24-bit", "WAV 32-bit float". */
    inline juce::String format (int bits)
    {
        return "WAV " + juce::String (bits) + (bits == 32 ? "-bit float" : "-bit");
    }

    /** Save Last's entry: "Save Last 30 s", "Save Last (whole loop)". */
    inline juce::String saveLast (double seconds)
    {
        return seconds <= 0.0 ? juce::String ("Save Last (whole loop)") : "Save Last " + retrograb::control::lengthLabel (seconds);
    }

    /** Auto-save file format: "WAV", "FLAC"; with 32-bit float chosen FLAC
        says that it writes 24 bits. */
    inline juce::String autoSaveFormat (bool flac, int bits)
    {
        if (! flac)
            return "WAV";
        return bits == 32 ? "FLAC (24-bit: FLAC has no float)" : "FLAC";
    }
}
