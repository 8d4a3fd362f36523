/*
 * Builds the comments that mark an auto-save FLAC file and reads them back from a file's metadata.
 * Reading walks the metadata blocks from just after the signature to the first Vorbis comment
 * block, copies that into a fixed buffer and parses it into vendor and name/value pairs. The same
 * pass notes where a closing padding block ends. The pairs are then mapped onto the fields a WAV
 * file's bext chunk gives, so callers handle both formats alike. Sizes taken from the file are
 * checked against a limit or the bytes at hand before they are used.
 */
#include "FlacComments.h"
#include "ring/SafeMath.h"

#include <array>
#include <cstring>

namespace retrograb::files
{
    // A given timeReference wins; without one the position is worked out from firstFrame and rate.
    // Each name written here is looked up again in fieldsOf, so the two must change together.
    FlacComments autoSaveFlacComments (juce::Time firstFrame, double rate, const juce::String& instanceId, double keepMinutes,
                                       std::optional<juce::int64> timeReference)
    {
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
        // Bounds the walk in a file made of many tiny blocks; a comment block after the sixteenth
        // is not found.
        constexpr int maxBlocksWalked = 16;
        /** Ours are 7, and a comment for each of a file's marks. */
        constexpr int maxCommentsRead = 256;
        constexpr int paddingBlock = 1, vorbisCommentBlock = 4;
        /** Far more than the comments we write: they fit in the header's page. */
        constexpr size_t maxCommentBlockBytes = 4096;

        // Vorbis comment lengths are little-endian, unlike the big-endian lengths in FLAC block
        // headers. The casts come before the shifts so that a top byte of 0x80 or more does not
        // shift into an int's sign bit.
        juce::uint32 littleEndian32 (const unsigned char* p)
        {
            return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
        }

        /** A plain decimal count (digits only, at most 18 of them), none otherwise. */
        std::optional<juce::int64> decimalValue (const juce::String& text)
        {
            // Eighteen digits always fit in an int64, so the conversion cannot overflow; a sign or
            // a space also gives none.
            if (text.isEmpty() || text.length() > 18 || ! text.containsOnly ("0123456789"))
                return std::nullopt;
            return text.getLargeIntValue();
        }

        /** Takes the vendor and the comments out of a (possibly cut short)
            comment block; false when not even its count can be read. */
        bool parseComments (const unsigned char* body, juce::int64 size, FlacCommentBlock& block)
        {
            juce::int64 at = 0;
            // Reads a length and steps past it, giving -1 unless that many bytes follow. With size
            // 40 and at 0, a length of 32 passes (4 + 32 <= 40) and 37 does not. The 64-bit sum
            // cannot wrap, even for the largest 32-bit length.
            auto length = [&]() -> juce::int64 {
                if (at + 4 > size)
                    return -1;
                const auto n = (juce::int64) littleEndian32 (body + at);
                at += 4;
                return at + n <= size ? n : -1;
            };

            const auto vendor = length();
            if (vendor < 0)
                return false;
            block.vendor = textFromBytes (reinterpret_cast<const char*> (body + at), (size_t) vendor);
            at += vendor;
            if (at + 4 > size)
                return false;
            const auto count = littleEndian32 (body + at);
            at += 4;

            // A comment that runs past the block ends the loop, but those before it are kept and
            // the parse still succeeds.
            for (juce::uint32 i = 0; i < count && i < (juce::uint32) maxCommentsRead; ++i)
            {
                const auto n = length();
                if (n < 0)
                    break;
                const auto entry = textFromBytes (reinterpret_cast<const char*> (body + at), (size_t) n);
                at += n;
                // Only the first '=' splits: "A=b=c" gives "A" and "b=c". An entry without one
                // becomes a name with an empty value.
                block.comments.emplace_back (entry.upToFirstOccurrenceOf ("=", false, false), entry.fromFirstOccurrenceOf ("=", false, false));
            }
            return true;
        }

        BextFields fieldsOf (const FlacComments& comments)
        {
            BextFields result;
            // Set for whatever comments were read, so it does not show that they are ours; the
            // field values have to tell that.
            result.present = true;
            for (const auto& [name, value] : comments)
            {
                // Field names are case-insensitive, and the first of a name counts.
                auto take = [&, &name = name, &value = value] (const char* field, juce::String& into, const juce::String& prefix = {}) {
                    if (name.equalsIgnoreCase (field) && into.isEmpty())
                        into = prefix + value;
                };
                take (flacComment::description, result.description);
                take (flacComment::writer, result.originator);
                take (flacComment::instance, result.originatorReference);
                // A value of 30 is stored as "keep-minutes=30".
                take (flacComment::keepMinutes, result.codingHistory, "keep-minutes=");
                take (flacComment::date, result.originationDate);
                take (flacComment::time, result.originationTime);
                // A value that is not a plain number leaves this unset, so a later comment of the
                // same name can still fill it.
                if (name.equalsIgnoreCase (flacComment::timeReference) && ! result.timeReference.has_value())
                    result.timeReference = decimalValue (value);
            }
            return result;
        }
    }

    bool isFlac (const FileHandle& file)
    {
        unsigned char magic[4];
        return file.readAt (0, magic, 4) == 4 && std::memcmp (magic, "fLaC", 4) == 0;
    }

    std::optional<FlacCommentBlock> readFlacComments (const FileHandle& file)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular || ! isFlac (file))
            return std::nullopt;

        juce::int64 position = 4;
        for (int i = 0; i < maxBlocksWalked && position + 4 <= info->size; ++i)
        {
            unsigned char header[4];
            if (file.readAt (position, header, 4) != 4)
                return std::nullopt;
            const bool last = (header[0] & 0x80) != 0;
            const int type = header[0] & 0x7f;
            // A 24-bit big-endian length that leaves out the 4-byte header: 00 00 22 means 34
            // bytes.
            const auto length = (juce::int64) (((juce::uint32) header[1] << 16) | ((juce::uint32) header[2] << 8) | header[3]);

            if (type == vorbisCommentBlock)
            {
                // Ours fit in the header's page: a longer block, or one the
                // file ends inside, is no mark we wrote.
                std::array<unsigned char, maxCommentBlockBytes> body {};
                // The length is tested first, as the read must not go past the end of body.
                if (length > (juce::int64) body.size() || file.readAt (position + 4, body.data(), (size_t) length) != length)
                    return std::nullopt;

                FlacCommentBlock block;
                block.offset = position;
                block.length = length;
                if (! parseComments (body.data(), length, block))
                    return std::nullopt;

                unsigned char next[4];
                const auto after = position + 4 + length;
                // 0x81 is a padding block with the last-block flag. For a comment block at 42 of
                // length 300, padding starts at 346; with a length of 3746 it ends at 346 + 4 +
                // 3746 = 4096.
                if (! last && file.readAt (after, next, 4) == 4 && next[0] == (0x80 | paddingBlock))
                    block.paddingEnd = after + 4 + (juce::int64) (((juce::uint32) next[1] << 16) | ((juce::uint32) next[2] << 8) | next[3]);
                return block;
            }

            if (last)
                break;
            position += 4 + length;
        }
        return std::nullopt;
    }

    BextFields readFlacMark (const FileHandle& file)
    {
        const auto block = readFlacComments (file);
        return block.has_value() ? fieldsOf (block->comments) : BextFields {};
    }
}
