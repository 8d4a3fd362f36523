/*
 * Turns a datagram into a save or mark command in two stages. First messageFrom walks the bytes
 * with one position, which the read helpers advance only on success, and builds a JUCE message
 * once the whole packet has been checked. Then commandFrom matches the address and argument.
 * Either stage answers nullopt for what it does not accept, so the caller gets a complete command
 * or nothing.
 */
#include "OscCommands.h"

#include <cmath>
#include <cstring>

namespace retrograb::control
{
    namespace
    {
        std::optional<double> secondsFrom (const juce::OSCArgument& arg)
        {
            double s = 0.0;
            if (arg.isInt32())
                s = (double) arg.getInt32();
            else if (arg.isFloat32())
                s = (double) arg.getFloat32();
            else
                return std::nullopt;

            // Zero is refused because 0 in OscCommand::seconds already means the saved length. An
            // int 3600 passes, 3601 does not.
            if (! std::isfinite (s) || s <= 0.0 || s > maxSaveSeconds)
                return std::nullopt;
            return s;
        }

        juce::String labelFrom (const juce::String& text)
        {
            juce::String clean;
            // The limit counts kept characters, so removed ones use up none of it. Trimming comes
            // last and can leave fewer than maxMarkLabel.
            for (auto p = text.getCharPointer(); ! p.isEmpty() && clean.length() < maxMarkLabel;)
            {
                const auto c = p.getAndAdvance();
                if (c >= 0x20 && c != 0x7f)
                    clean += juce::String::charToString (c);
            }
            return clean.trim();
        }
    }

    std::optional<OscCommand> commandFrom (const juce::OSCMessage& message)
    {
        const auto address = message.getAddressPattern();
        if (address.containsWildcards() || message.size() > 1)
            return std::nullopt;

        const auto text = address.toString();
        if (text == "/retrograb/save")
        {
            OscCommand command { OscCommand::Kind::saveLast, 0.0, {} };
            if (message.size() == 1)
            {
                const auto seconds = secondsFrom (message[0]);
                if (! seconds.has_value())
                    return std::nullopt;
                command.seconds = *seconds;
            }
            return command;
        }

        if (text == "/retrograb/mark")
        {
            OscCommand command { OscCommand::Kind::mark, 0.0, {} };
            if (message.size() == 1)
            {
                if (! message[0].isString())
                    return std::nullopt;
                // Text with nothing left after cleaning gives an empty label, the same as sending
                // no argument.
                command.label = labelFrom (message[0].getString());
            }
            return command;
        }

        return std::nullopt;
    }

    namespace
    {
        /** Reads the OSC string at pos (NUL-terminated, zero-padded to four
            bytes); false when it is not one. */
        bool readString (const char* bytes, size_t size, size_t& pos, const char*& text, size_t& length)
        {
            const auto* start = bytes + pos;
            // The search stops at the packet's end. With pos equal to size it covers no bytes and
            // finds nothing, so a packet that ends after its address is refused.
            const auto* nul = static_cast<const char*> (std::memchr (start, 0, size - pos));
            if (nul == nullptr)
                return false;

            length = (size_t) (nul - start);
            // Rounds up to a multiple of four with room for at least one NUL: length 3 takes 4
            // bytes, length 4 takes 8, length 5 takes 8.
            const auto padded = (length + 4) & ~(size_t) 3;
            if (pos + padded > size)
                return false;
            for (auto i = length; i < padded; ++i)
                if (start[i] != 0)
                    return false;

            text = start;
            pos += padded;
            return true;
        }

        /** Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no
            surrogates, nothing above U+10FFFF, no NUL. */
        bool isWellFormedUtf8 (const char* text, size_t length)
        {
            const auto* b = reinterpret_cast<const unsigned char*> (text);
            for (size_t i = 0; i < length;)
            {
                // The lead byte sets how many bytes follow. NUL, 0x80 to 0xc1 and 0xf5 upwards
                // match no branch and end the check.
                const unsigned c = b[i];
                size_t extra = 0;
                unsigned low = 0x80, high = 0xbf; // range of the first continuation byte
                if (c >= 0x01 && c <= 0x7f)
                    extra = 0;
                else if (c >= 0xc2 && c <= 0xdf)
                    extra = 1;
                else if (c == 0xe0)
                {
                    extra = 2;
                    // E0 9F BF would spell U+07FF, which fits in two bytes.
                    low = 0xa0;
                }
                else if (c >= 0xe1 && c <= 0xec)
                    extra = 2;
                else if (c == 0xed)
                {
                    extra = 2;
                    // ED A0 80 would be U+D800, the first surrogate.
                    high = 0x9f;
                }
                else if (c >= 0xee && c <= 0xef)
                    extra = 2;
                else if (c == 0xf0)
                {
                    extra = 3;
                    // F0 8F BF BF would spell U+FFFF, which fits in three bytes.
                    low = 0x90;
                }
                else if (c >= 0xf1 && c <= 0xf3)
                    extra = 3;
                else if (c == 0xf4)
                {
                    extra = 3;
                    // F4 90 80 80 would be U+110000, just past the last code point.
                    high = 0x8f;
                }
                else
                    return false;

                // Must come before the loop, which reads up to b[i + extra]. As i is below length,
                // the subtraction cannot wrap.
                if (length - i - 1 < extra)
                    return false;
                for (size_t k = 1; k <= extra; ++k)
                {
                    const unsigned next = b[i + k];
                    if (next < (k == 1 ? low : 0x80u) || next > (k == 1 ? high : 0xbfu))
                        return false;
                }
                i += extra + 1;
            }
            return true;
        }

        bool readInt32 (const char* bytes, size_t size, size_t& pos, juce::uint32& value)
        {
            // Here pos must not exceed size, or the unsigned difference would wrap; readString
            // keeps to that.
            if (size - pos < 4)
                return false;
            value = juce::ByteOrder::bigEndianInt (bytes + pos);
            pos += 4;
            return true;
        }
    }

    std::optional<juce::OSCMessage> messageFrom (const void* data, size_t size)
    {
        if (data == nullptr || size == 0 || size > maxPacketBytes || size % 4 != 0)
            return std::nullopt;

        const auto* bytes = static_cast<const char*> (data);
        size_t pos = 0;
        const char* address = nullptr;
        const char* tags = nullptr;
        size_t addressLength = 0, tagsLength = 0;
        // A bundle starts with '#', so it ends here, as does a bare "/".
        if (! readString (bytes, size, pos, address, addressLength) || addressLength < 2 || address[0] != '/')
            return std::nullopt;
        for (size_t i = 0; i < addressLength; ++i)
            if (address[i] < 0x21 || address[i] > 0x7e)
                return std::nullopt;

        // The comma counts towards the length: 1 means no argument, 2 means one.
        if (! readString (bytes, size, pos, tags, tagsLength) || tagsLength < 1 || tagsLength > 2 || tags[0] != ',')
            return std::nullopt;

        std::optional<juce::OSCArgument> argument;
        if (tagsLength == 2)
        {
            juce::uint32 raw = 0;
            const char* text = nullptr;
            size_t textLength = 0;
            switch (tags[1])
            {
                case 'i':
                    if (! readInt32 (bytes, size, pos, raw))
                        return std::nullopt;
                    argument = juce::OSCArgument ((juce::int32) raw);
                    break;
                case 'f':
                {
                    if (! readInt32 (bytes, size, pos, raw))
                        return std::nullopt;
                    float f = 0.0f;
                    // raw is already in host byte order, so copying its bits gives the float:
                    // 0x41200000 becomes 10.0.
                    std::memcpy (&f, &raw, sizeof (f));
                    argument = juce::OSCArgument (f);
                    break;
                }
                case 's':
                    // readString has to succeed first, since it sets text and textLength. The
                    // bytes are checked before fromUTF8 decodes them.
                    if (! readString (bytes, size, pos, text, textLength)
                        || ! isWellFormedUtf8 (text, textLength))
                        return std::nullopt;
                    argument = juce::OSCArgument (juce::String::fromUTF8 (text, (int) textLength));
                    break;
                default:
                    return std::nullopt;
            }
        }

        // Bytes left over mean the type tags do not describe the whole packet.
        if (pos != size)
            return std::nullopt;

        // OSCAddressPattern throws on an address it cannot parse; caught here, that becomes
        // nullopt like other refusals and does not reach the caller.
        try
        {
            juce::OSCMessage message { juce::OSCAddressPattern (juce::String (address, addressLength)) };
            if (argument.has_value())
                message.addArgument (*argument);
            return message;
        }
        catch (const juce::OSCFormatError&)
        {
            return std::nullopt;
        }
    }

    std::optional<OscCommand> commandFrom (const void* data, size_t size)
    {
        const auto message = messageFrom (data, size);
        return message.has_value() ? commandFrom (*message) : std::nullopt;
    }
}
