#pragma once

#include "SaveLast.h"

#include <juce_osc/juce_osc.h>

#include <optional>

namespace retrograb::control
{
    /** A remote command taken from an OSC message. */
    struct OscCommand
    {
        enum class Kind
        {
            saveLast,
            mark
        };

        Kind kind = Kind::saveLast;
        /** Seconds to save; 0 for the saved Save Last length. */
        double seconds = 0.0;
        /** The mark's label; empty for the default. */
        juce::String label;
    };

    /** Longest label a mark takes from a message, in characters. */
    constexpr int maxMarkLabel = 64;

    /** The command a message holds, or nothing: only "/retrograb/save" with no
        argument or one positive int or float of seconds, and
        "/retrograb/mark" with no argument or one string (control characters
        removed, cut to maxMarkLabel). Anything else is ignored. */
    std::optional<OscCommand> commandFrom (const juce::OSCMessage& message);

    /** Longest datagram read as a command: far above the longest one taken. */
    constexpr size_t maxPacketBytes = 512;

    /**
        One OSC 1.0 message from a datagram, read strictly: an address of
        printable ASCII, a type tag string of at most one argument of type i,
        f or s, a string argument of valid UTF-8, every string NUL-terminated
        and zero-padded, and nothing after. Bundles, other types and anything
        malformed give nothing. JUCE's own packet reader is not used: it builds
        strings from unchecked UTF-8, which corrupts the heap on a crafted packet.
    */
    std::optional<juce::OSCMessage> messageFrom (const void* data, size_t size);

    /** The command a datagram holds, or nothing. */
    std::optional<OscCommand> commandFrom (const void* data, size_t size);
}
