/*
 * Builds the Vorbis comments that mark an auto-save FLAC file and reads them back into BextFields.
 * Reading checks the signature, walks the metadata blocks to the comment block, loads it into a
 * fixed buffer and parses it there. Lengths found in the file are checked against the bytes at
 * hand before use, and anything malformed ends the parse with the fields gathered so far, or with
 * none.
 */
#include "FlacComments.h"
#include "ring/SafeMath.h"

#include <array>
#include <cstring>

namespace retrograb::files
{
    FlacComments autoSaveFlacComments (juce::Time firstFrame, double rate, const juce::String& instanceId, double keepMinutes,
                                       std::optional<juce::int64> timeReference)
    {
        // Date and time are formatted in local time. A timeReference passed in wins over the one
        // computed from firstFrame and rate.
        return {
            { flacComment::description, autoSaveDescription },
            { flacComment::writer, originator },
            { flacComment::instance, instanceId },
            { flacComment::keepMinutes, juce::String (usableKeepMinutes (keepMinutes)) },
            { flacComment::date, firstFrame.formatted ("%Y-%m-%d") },
            { flacComment::time, firstFrame.formatted ("%H:%M:%S") },
            { flacComment::timeReference, juce::String (timeReference.value_or (samplesSinceMidnight (firstFrame, rate))) },
        };
    }

    namespace
    {
        // Bounds the work on a damaged file that claims huge numbers of blocks or comments.
        constexpr int maxBlocksWalked = 16, maxCommentsRead = 64;
        constexpr int vorbisCommentBlock = 4;
        /** Far more than the comments we write. */
        constexpr size_t maxCommentBlockBytes = 4096;

        // Comment lengths are little-endian, unlike the block header's: bytes 01 02 00 00 give 1 +
        // 512 = 513.
        juce::uint32 littleEndian32 (const unsigned char* p)
        {
            return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
        }

        /** A plain decimal count (digits only, at most 18 of them), none otherwise. */
        std::optional<juce::int64> decimalValue (const juce::String& text)
        {
            // Any 18-digit number fits into 64 bits. Empty text needs its own test, as it contains
            // no forbidden character.
            if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
                return std::nullopt;
            return text.getLargeIntValue();
        }

        /** Takes the comment fields out of a (possibly cut short) comment block. */
        BextFields parseComments (const unsigned char* body, juce::int64 size)
        {
            BextFields result;
            juce::int64 at = 0;
            // Reads a length and steps past it; -1 when the bytes it announces would pass the end.
            // With size 100 and at 40, a length of 70 fails because 44 + 70 is 114. The 64-bit sum
            // cannot wrap.
            auto length = [&] () -> juce::int64
            {
                if (at + 4 > size)
                    return -1;
                const auto n = (juce::int64) littleEndian32 (body + at);
                at += 4;
                return at + n <= size ? n : -1;
            };

            const auto vendor = length();
            if (vendor < 0)
                return result;
            at += vendor;
            if (at + 4 > size)
                return result;
            const auto count = littleEndian32 (body + at);
            at += 4;
            // Says that a comment list was reached; the values are not judged here.
            result.present = true;

            for (juce::uint32 i = 0; i < count && i < (juce::uint32) maxCommentsRead; ++i)
            {
                const auto n = length();
                // The next entry's start is unknown after a bad length, so parsing stops and keeps
                // the earlier fields.
                if (n < 0)
                    break;
                const auto entry = textFromBytes (reinterpret_cast<const char*> (body + at), (size_t) n);
                at += n;

                // Splits at the first "=", so a value may contain more of them. Without one, the
                // whole entry is the name and the value is empty.
                const auto name = entry.upToFirstOccurrenceOf ("=", false, false);
                const auto value = entry.fromFirstOccurrenceOf ("=", false, false);
                // Field names are case-insensitive, and the first of a name counts.
                auto take = [&] (const char* field, juce::String& into, const juce::String& prefix = {})
                {
                    if (name.equalsIgnoreCase (field) && into.isEmpty())
                        into = prefix + value;
                };
                take (flacComment::description, result.description);
                take (flacComment::writer, result.originator);
                take (flacComment::instance, result.originatorReference);
                // RETROGRAB_KEEP_MINUTES=30 is stored as "keep-minutes=30".
                take (flacComment::keepMinutes, result.codingHistory, "keep-minutes=");
                take (flacComment::date, result.originationDate);
                take (flacComment::time, result.originationTime);
                // A value that is no plain number leaves the field unset, so a later valid one can
                // still fill it.
                if (name.equalsIgnoreCase (flacComment::timeReference) && ! result.timeReference.has_value())
                    result.timeReference = decimalValue (value);
            }
            return result;
        }
    }

    bool isFlac (const FileHandle& file)
    {
        unsigned char magic[4];
        // The count is tested first, because a shorter file leaves part of magic unset.
        return file.readAt (0, magic, 4) == 4 && std::memcmp (magic, "fLaC", 4) == 0;
    }

    BextFields readFlacMark (const FileHandle& file)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular || ! isFlac (file))
            return {};

        juce::int64 position = 4;
        for (int i = 0; i < maxBlocksWalked && position + 4 <= info->size; ++i)
        {
            unsigned char header[4];
            if (file.readAt (position, header, 4) != 4)
                return {};
            // The top bit marks the last block, the other seven give the type: 0x84 is a final
            // comment block.
            const bool last = (header[0] & 0x80) != 0;
            const int type = header[0] & 0x7f;
            // Big-endian, 24 bits: 00 01 2c is 300.
            const auto length = (juce::int64) (((juce::uint32) header[1] << 16) | ((juce::uint32) header[2] << 8) | header[3]);

            if (type == vorbisCommentBlock)
            {
                // Ours are a few hundred bytes: a longer block, or one the
                // file ends inside, is no mark we wrote.
                std::array<unsigned char, maxCommentBlockBytes> body {};
                // Must come before the read, which would otherwise overrun body.
                if (length > (juce::int64) body.size())
                    return {};
                const auto got = file.readAt (position + 4, body.data(), (size_t) length);
                return got == length ? parseComments (body.data(), got) : BextFields {};
            }

            // Tested after the type, so a comment block that is also the last one is still read.
            if (last)
                break;
            // Skips header and body: a 34-byte first block at 4 puts the next header at 42.
            position += 4 + length;
        }
        return {};
    }
}
