#pragma once

#include <juce_graphics/juce_graphics.h>

/** The maker's small palette, shared by its interface code (the news indicator). */
namespace orvane::colours
{
    inline const juce::Colour bg2 { 0xFF0E0E0F };
    inline const juce::Colour line2 { 0x3DFFFFFF };
    inline const juce::Colour ink { 0xFFF4F4F2 };
    inline const juce::Colour dim { 0xA3F4F4F2 };
    inline const juce::Colour faint { 0x6BF4F4F2 };
    inline const juce::Colour star { 0xFF8FA9D4 };
}
