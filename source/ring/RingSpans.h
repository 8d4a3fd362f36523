#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <type_traits>

/** Walking a stretch of absolute frames through a ring that wraps. */
namespace retrograb::ring
{
    /** The absolute frame most recently written to ring index slot, given the
        count of frames captured so far; negative when the slot has not been
        written in this ring's life. */
    inline juce::int64 latestFrameAt (int slot, juce::int64 writeCounter, int ringLength) noexcept
    {
        const auto length = (juce::int64) ringLength;
        auto frame = writeCounter - writeCounter % length + slot;
        if (frame >= writeCounter)
            frame -= length;
        return frame;
    }

    /** The ring slot an absolute frame lands in (frames before 0 included). */
    inline int slotOf (juce::int64 frame, int length) noexcept
    {
        const auto s = frame % length;
        return (int) (s < 0 ? s + length : s);
    }

    /** Calls fn (slot, offset, n) for the frames [from, from + count) in order,
        in pieces of at most chunk frames that never cross the ring's end: slot
        is the ring index of the piece's first frame, offset the number of
        frames before the piece. fn may return false to stop early; the result
        says whether the walk ran to the end. Allocates nothing. */
    template <typename Fn>
    bool forEachSpan (juce::int64 from, juce::int64 count, int length, juce::int64 chunk, Fn&& fn)
    {
        if (length <= 0 || count <= 0 || chunk <= 0)
            return true;

        int slot = slotOf (from, length);
        for (juce::int64 done = 0; done < count;)
        {
            const auto n = (int) std::min ({ chunk, count - done, (juce::int64) (length - slot) });

            if constexpr (std::is_void_v<decltype (fn (slot, done, n))>)
                fn (slot, done, n);
            else if (! fn (slot, done, n))
                return false;

            done += n;
            slot += n;
            if (slot == length)
                slot = 0;
        }
        return true;
    }
}
