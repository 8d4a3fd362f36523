#include "StateStream.h"

#include <juce_core/juce_core.h>

#include <cstring>
#include <limits>

namespace retrograb
{
    namespace
    {
        constexpr int maxDepth = 16;

        // The values a tree of ours holds; arrays and binary blocks never occur.
        enum Marker
        {
            intMarker = 1,
            boolTrue = 2,
            boolFalse = 3,
            doubleMarker = 4,
            stringMarker = 5,
            int64Marker = 6
        };

        /** Reads a string that must end in a zero byte inside the data. */
        bool readName (juce::MemoryInputStream& in, bool mayBeEmpty)
        {
            const auto* start = static_cast<const char*> (in.getData()) + in.getPosition();
            const auto remaining = (size_t) in.getNumBytesRemaining();
            const auto* end = static_cast<const char*> (std::memchr (start, 0, remaining));
            if (end == nullptr || (end == start && ! mayBeEmpty))
                return false;
            in.setPosition (in.getPosition() + (end - start) + 1);
            return true;
        }

        /** Reads a count as JUCE writes it: a size byte holding the number of
            little-endian bytes that follow (0..4) and a sign in its top bit.
            Decoded here, not by JUCE, whose reader negates INT_MIN for hostile
            bytes; counts are never negative, so a set sign is refused unless the
            value is zero, and a value beyond the int range too. */
        bool readCount (juce::MemoryInputStream& in, int& value)
        {
            if (in.isExhausted())
                return false;
            const auto sizeByte = (juce::uint8) in.readByte();
            const int numBytes = sizeByte & 0x7f;
            if (numBytes > 4 || in.getNumBytesRemaining() < numBytes)
                return false;

            juce::uint32 magnitude = 0;
            for (int i = 0; i < numBytes; ++i)
                magnitude |= (juce::uint32) (juce::uint8) in.readByte() << (8 * i);

            if (magnitude > (juce::uint32) std::numeric_limits<int>::max() || ((sizeByte & 0x80) != 0 && magnitude != 0))
                return false;

            value = (int) magnitude;
            return true;
        }

        bool readValue (juce::MemoryInputStream& in)
        {
            int numBytes = 0;
            if (! readCount (in, numBytes) || numBytes > in.getNumBytesRemaining())
                return false;
            if (numBytes == 0)
                return true;

            // JUCE reads a fixed payload per marker, whatever the size says; they must agree.
            const auto payload = numBytes - 1;
            int expected = -1;
            switch (in.readByte())
            {
                case intMarker: expected = 4; break;
                case int64Marker:
                case doubleMarker: expected = 8; break;
                case boolTrue:
                case boolFalse: expected = 0; break;
                case stringMarker: expected = payload; break;
                default: return false;
            }

            if (payload != expected)
                return false;

            in.skipNextBytes (payload);
            return true;
        }

        bool readTree (juce::MemoryInputStream& in, int depth)
        {
            if (depth > maxDepth || ! readName (in, false))
                return false;

            int numProperties = 0;
            if (! readCount (in, numProperties))
                return false;

            // Every property takes at least three bytes: a short read means a corrupt count.
            for (int i = 0; i < numProperties; ++i)
                if (in.isExhausted() || ! readName (in, false) || ! readValue (in))
                    return false;

            int numChildren = 0;
            if (! readCount (in, numChildren) || numChildren > in.getNumBytesRemaining())
                return false;

            for (int i = 0; i < numChildren; ++i)
                if (! readTree (in, depth + 1))
                    return false;

            return true;
        }
    }

    bool isWellFormedTree (const void* data, size_t size)
    {
        if (data == nullptr || size == 0)
            return false;

        juce::MemoryInputStream in (data, size, false);
        return readTree (in, 0);
    }
}
