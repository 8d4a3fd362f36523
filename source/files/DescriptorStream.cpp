/*
 * Serves positioned reads on a descriptor as a stream: the length is fixed at construction, and
 * read() stays within it, advancing only this object's own position.
 */
#include "DescriptorStream.h"

namespace retrograb::files
{
    namespace
    {
        juce::int64 lengthOf (const FileHandle& handle, std::optional<juce::int64> length)
        {
            if (length.has_value())
                return juce::jmax<juce::int64> (0, *length);
            const auto info = handle.info();
            return info.has_value() ? info->size : 0;
        }
    }

    DescriptorStream::DescriptorStream (const FileHandle& h, std::optional<juce::int64> viewLength)
        : handle (h), length (lengthOf (h, viewLength))
    {
    }

    // owned is declared before handle, so it already holds the descriptor when handle binds to it;
    // h has been moved from by then.
    DescriptorStream::DescriptorStream (FileHandle&& h, std::optional<juce::int64> viewLength)
        : owned (std::move (h)), handle (owned), length (lengthOf (owned, viewLength))
    {
    }

    bool DescriptorStream::setPosition (juce::int64 newPosition)
    {
        position = juce::jlimit<juce::int64> (0, length, newPosition);
        return true;
    }

    int DescriptorStream::read (void* dest, int bytes)
    {
        // At position 90 of 100, a request for 32 becomes 10; at the end it becomes 0, which is
        // not a short read.
        const auto wanted = juce::jlimit<juce::int64> (0, juce::jmax (0, bytes), length - position);
        const auto got = wanted > 0 ? handle.readAt (position, dest, (size_t) wanted) : 0;
        if (got < wanted)
            wasShort = true;
        if (got <= 0)
            return 0;
        position += got;
        return (int) got;
    }
}
