#pragma once

#include <juce_graphics/juce_graphics.h>

/** One colour theme of the waveform strip. */
struct Theme
{
    const char* name;
    juce::uint32 background, wave, selection, recordLine;
};

/** The ten themes, in menu order; row 9 is the only light one. */
extern const Theme themes[10];

/** The theme for a stored index, clamped into the table. */
const Theme& themeAt (int index) noexcept;

/** A colour with its alpha byte replaced, keeping red, green and blue. */
inline juce::Colour withAlphaByte (juce::uint32 argb, juce::uint8 alpha) noexcept
{
    return juce::Colour ((argb & 0x00FFFFFFu) | ((juce::uint32) alpha << 24));
}
