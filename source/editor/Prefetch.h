#pragma once

#include <juce_graphics/juce_graphics.h>

namespace retrograb
{
    /** Asks for the cache line holding p ahead of its use. */
    forcedinline void prefetch (const void* p) noexcept
    {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch (p);
#else
        juce::ignoreUnused (p);
#endif
    }

    /** Asks for the first and the last cache line of each row of a
        rectangle of an image's pixels (the lines between follow on their
        own once a row is read in order). The strip's layers are wide images
        whose narrow areas are used long after they were last touched, a
        line or two per row; asked for ahead, the rows' loads overlap
        instead of each waiting for memory in turn. */
    inline void prefetchRows (const juce::Image::BitmapData& data, juce::Rectangle<int> r) noexcept
    {
        const auto bytes = (r.getWidth() - 1) * data.pixelStride;
        for (int y = r.getY(); y < r.getBottom(); ++y)
        {
            const auto* first = data.getPixelPointer (r.getX(), y);
            prefetch (first);
            prefetch (first + bytes);
        }
    }
}
