#pragma once

#include <cstddef>

namespace retrograb
{
    /** Checks that bytes hold one complete value tree in JUCE's stream format,
        small enough to read safely. JUCE's own reader trusts the counts it
        reads: a corrupt block claiming two billion properties keeps it busy for
        minutes, a huge child count or binary value asks for gigabytes, deep
        nesting exhausts the stack, and a block cut short reads as a tree with
        its missing properties silently dropped. */
    bool isWellFormedTree (const void* data, size_t size);
}
