/*
 * Keeps marks, each a frame with a label, in the headers of WAV and FLAC files and reads them
 * back. Reading picks the format, collects the raw marks with wavMarks or flacMarks and puts them
 * in order with settled. Writing builds a block of exactly the size of the old mark region, padded
 * to its end, and overwrites that region in place, so the audio behind the first page never moves.
 * editFileMarks is the guarded way in: it checks the file first, then reads, edits and rewrites
 * through one descriptor.
 */
#include "FileMarks.h"
#include "RiffChunks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace retrograb::files
{
    namespace
    {
        /** The most of a LIST chunk looked at: far more than a page of labels. */
        constexpr size_t maxLabelListBytes = 16384;
        // One cue point is six 32-bit fields: identifier, play order, the id of the chunk it
        // points into, chunk start, block start and sample offset.
        constexpr size_t cueBytes = 24;

        using riff::le32;

        // Written byte by byte, so the result is the same on any host: 0x01020304 becomes 04 03 02
        // 01.
        void putLe32 (unsigned char* p, juce::uint32 v)
        {
            p[0] = (unsigned char) v;
            p[1] = (unsigned char) (v >> 8);
            p[2] = (unsigned char) (v >> 16);
            p[3] = (unsigned char) (v >> 24);
        }

        // FLAC block headers hold big-endian lengths, unlike the little-endian lengths inside a
        // comment block. The top 8 bits of v are dropped, so v must be below 2^24.
        void putBe24 (unsigned char* p, juce::uint32 v)
        {
            p[0] = (unsigned char) (v >> 16);
            p[1] = (unsigned char) (v >> 8);
            p[2] = (unsigned char) v;
        }

        /** A little cursor over a block of exactly the size asked for. */
        struct Writer
        {
            // Not owned and not bounds-checked: the functions below add up the sizes before they
            // write, and their sums must match what they write.
            unsigned char* data;
            size_t at = 0;

            void id (const char* fourCC) { std::memcpy (data + at, fourCC, 4), at += 4; }
            void u32 (juce::uint32 v) { putLe32 (data + at, v), at += 4; }
            void bytes (const void* p, size_t n) { std::memcpy (data + at, p, n), at += n; }
        };

        size_t labelChunkBytes (const juce::String& label)
        {
            // Counts the closing zero, and a pad byte when that makes the text odd. The label "ab"
            // is 3 bytes with its zero, so its chunk takes 8 + 4 + 3 + 1 = 16.
            const auto text = label.getNumBytesAsUTF8() + 1;
            return 8 + 4 + text + (text & 1);
        }

        /** Sorted, one per frame (the first label given wins), none past frames, at most maxMarksPerFile. */
        std::vector<FileMark> settled (std::vector<FileMark> marks, juce::int64 frames)
        {
            // The sort must be stable: equal frames keep the order they came in, and unique then
            // keeps the first of them.
            std::stable_sort (marks.begin(), marks.end(), [] (const FileMark& a, const FileMark& b) { return a.frame < b.frame; });
            marks.erase (std::unique (marks.begin(), marks.end(), [] (const FileMark& a, const FileMark& b) { return a.frame == b.frame; }), marks.end());
            // A mark exactly at frames, the end of the audio, stays. The cut to the maximum comes
            // after this, so marks out of range use up no places.
            marks.erase (std::remove_if (marks.begin(), marks.end(), [frames] (const FileMark& m) { return m.frame < 0 || m.frame > frames; }), marks.end());
            if (marks.size() > (size_t) maxMarksPerFile)
                marks.resize ((size_t) maxMarksPerFile);
            return marks;
        }

        // Gathers cue points and labels separately and joins them by identifier at the end,
        // because the LIST chunk may come before or after the cue chunk. Only the first cue chunk
        // that yields points and the first list that yields labels count.
        std::vector<FileMark> wavMarks (const FileHandle& file, juce::int64 fileSize)
        {
            std::vector<std::pair<juce::uint32, juce::int64>> cues; // id, frame
            std::vector<std::pair<juce::uint32, juce::String>> labels;
            riff::forEachChunk (file, fileSize, [&] (const riff::Chunk& chunk) {
                if (chunk.is ("data"))
                    return false; // ours are all before the audio

                if (chunk.is ("cue ") && cues.empty())
                {
                    std::array<unsigned char, 4 + cueBytes * maxMarksPerFile> bytes {};
                    const auto got = file.readAt (chunk.body(), bytes.data(), (size_t) juce::jmin<juce::int64> (chunk.size, (juce::int64) bytes.size()));
                    if (got >= 4)
                    {
                        const auto claimed = (juce::int64) le32 (bytes.data());
                        // The count in the file is not relied on: if it claims 10 points but 100
                        // bytes were read, (100 - 4) / 24 leaves 4 whole ones.
                        const auto count = juce::jmin (claimed, (got - 4) / (juce::int64) cueBytes);
                        for (juce::int64 c = 0; c < count; ++c)
                        {
                            const auto* cue = bytes.data() + 4 + c * (juce::int64) cueBytes;
                            // Points into other chunks are skipped, since their offsets would not
                            // be frames of the audio.
                            if (std::memcmp (cue + 8, "data", 4) == 0)
                                cues.emplace_back (le32 (cue), (juce::int64) le32 (cue + 20));
                        }
                    }
                }
                else if (chunk.is ("LIST") && labels.empty())
                {
                    std::vector<unsigned char> list ((size_t) juce::jmin<juce::int64> (chunk.size, (juce::int64) maxLabelListBytes));
                    const auto got = list.empty() ? 0 : file.readAt (chunk.body(), list.data(), list.size());
                    if (got >= 4 && std::memcmp (list.data(), "adtl", 4) == 0)
                    {
                        // Each entry needs 12 bytes, its id, length and cue identifier, before any
                        // of it is looked at.
                        for (juce::int64 at = 4; at + 12 <= got && (int) labels.size() < maxMarksPerFile;)
                        {
                            const auto* sub = list.data() + at;
                            const auto length = (juce::int64) le32 (sub + 4);
                            // A length below 4 would make length - 4 wrap round to a huge size,
                            // and one past the bytes read would run off the buffer. Labels found
                            // before that point are kept.
                            if (length < 4 || at + 8 + length > got)
                                break;
                            if (std::memcmp (sub, "labl", 4) == 0)
                                labels.emplace_back (le32 (sub + 8), textFromBytes (reinterpret_cast<const char*> (sub + 12), (size_t) (length - 4)));
                            // Chunks start at even offsets: a length of 7 moves on by 8 + 7 + 1 =
                            // 16.
                            at += 8 + length + (length & 1);
                        }
                    }
                }
                return true;
            });

            std::vector<FileMark> marks;
            for (const auto& [id, frame] : cues)
            {
                FileMark mark { frame, {} };
                // The first label with the cue's identifier wins; a cue without one keeps an empty
                // label.
                for (const auto& [labelId, text] : labels)
                    if (labelId == id)
                    {
                        mark.label = cleanMarkLabel (text);
                        break;
                    }
                marks.push_back (mark);
            }
            return marks;
        }

        std::vector<FileMark> flacMarks (const FileHandle& file)
        {
            std::vector<FileMark> marks;
            if (const auto block = readFlacComments (file))
                for (const auto& [name, value] : block->comments)
                    if (name.equalsIgnoreCase (flacMarkName) && (int) marks.size() < maxMarksPerFile)
                        if (const auto mark = flacMarkFrom (value))
                            marks.push_back (*mark);
            return marks;
        }

        /** Where a WAV file of ours keeps its marks: the cue, LIST and JUNK
            chunks after its bext chunk, up to the data chunk's header, which
            ends the first page. */
        std::optional<juce::int64> wavMarkRegion (const unsigned char* page)
        {
            bool bext = false;
            std::optional<juce::int64> region, found;
            riff::forEachChunk (page, markedHeaderBytes, [&] (const riff::Chunk& chunk) {
                if (chunk.is ("data"))
                {
                    // The region is accepted only when the data header fills the last 8 bytes of
                    // the page. That way new chunks can end right before it without moving the
                    // audio.
                    if (chunk.start == markedHeaderBytes - 8 && bext)
                        found = region;
                    return false;
                }
                const bool ofMarks = chunk.is ("cue ") || chunk.is ("LIST") || chunk.is ("JUNK");
                // Any other chunk forgets the run so far, so what remains is one unbroken stretch
                // of mark chunks reaching up to data. With bext, cue, LIST, JUNK and data in that
                // order, it starts at the cue chunk.
                if (! ofMarks)
                    region.reset();
                else if (! region.has_value())
                    region = chunk.start;
                bext = bext || chunk.is ("bext");
                return true;
            });
            return found;
        }
    }

    juce::String cleanMarkLabel (const juce::String& label)
    {
        juce::String clean;
        // The limit counts the characters kept, not those read, and trimming comes last, so the
        // result can be shorter than the limit. Control characters vanish without a space in their
        // place: a tab between a and b gives "ab".
        for (auto p = label.getCharPointer(); ! p.isEmpty() && clean.length() < maxMarkLabelChars;)
        {
            const auto c = p.getAndAdvance();
            if (c >= 0x20 && c != 0x7f)
                clean += juce::String::charToString (c);
        }
        return clean.trim();
    }

    // Fills exactly the given number of bytes with a cue chunk, a list of labels and a JUNK chunk
    // for the rest. The marks kept are the first ones in the given order, and kept tells how many;
    // marks without a label add nothing to the list.
    juce::MemoryBlock wavMarkChunks (const std::vector<FileMark>& marks, size_t bytes, int& kept)
    {
        jassert (bytes >= 8 && bytes % 2 == 0);
        juce::MemoryBlock block (bytes, true);
        auto* data = static_cast<unsigned char*> (block.getData());

        // As many as fit with the JUNK chunk's header after them.
        size_t cueTotal = 0, listTotal = 0;
        kept = 0;
        for (const auto& m : marks)
        {
            if (kept >= maxMarksPerFile)
                break;
            // The first mark also pays for the 12 bytes in front: chunk header and count here,
            // chunk header and "adtl" for the list. Two marks, one of them labelled "intro", need
            // 60 for cues, 12 + 18 = 30 for the list and 8 for JUNK, 98 in all.
            const auto cues = (cueTotal == 0 ? 12 : cueTotal) + cueBytes;
            const auto list = m.label.isEmpty() ? listTotal : (listTotal == 0 ? 12 : listTotal) + labelChunkBytes (m.label);
            if (cues + list + 8 > bytes)
                break;
            cueTotal = cues;
            listTotal = list;
            ++kept;
        }

        Writer w { data };
        if (kept > 0)
        {
            w.id ("cue ");
            // A chunk's size leaves out its own 8-byte header, so 60 bytes of cue chunk are stored
            // as 52.
            w.u32 ((juce::uint32) (cueTotal - 8));
            w.u32 ((juce::uint32) kept);
            for (int i = 0; i < kept; ++i)
            {
                const auto offset = (juce::uint32) marks[(size_t) i].frame;
                w.u32 ((juce::uint32) i + 1); // the identifier the label names
                w.u32 (offset);               // its place in play order: with no playlist, the offset
                w.id ("data");
                w.u32 (0);
                w.u32 (0);
                w.u32 (offset);
            }
        }
        if (listTotal > 0)
        {
            w.id ("LIST");
            w.u32 ((juce::uint32) (listTotal - 8));
            w.id ("adtl");
            for (int i = 0; i < kept; ++i)
            {
                const auto& label = marks[(size_t) i].label;
                if (label.isEmpty())
                    continue;
                const auto text = label.getNumBytesAsUTF8() + 1;
                w.id ("labl");
                // The pad byte is not part of the stored length, though the LIST size above
                // includes it.
                w.u32 ((juce::uint32) (4 + text));
                w.u32 ((juce::uint32) i + 1);
                w.bytes (label.toRawUTF8(), text); // with its zero
                w.at += text & 1;                  // the pad byte, already zero
            }
        }
        w.id ("JUNK");
        // The position already includes the JUNK id, so only the size field is taken off. In a
        // block of 200 with 90 bytes used, that is 200 - 94 - 4 = 102, which ends the chunk
        // exactly at the block's end.
        w.u32 ((juce::uint32) (bytes - w.at - 4));
        return block;
    }

    juce::String flacMarkValue (const FileMark& mark)
    {
        return juce::String (mark.frame) + ";" + mark.label;
    }

    std::optional<FileMark> flacMarkFrom (const juce::String& value)
    {
        const auto number = value.upToFirstOccurrenceOf (";", false, false);
        // At most 18 digits always fit in 64 bits, and allowing digits alone shuts out signs and
        // spaces. Only the first semicolon divides, so "48000;a;b" is frame 48000 with the label
        // "a;b".
        if (! value.containsChar (';') || number.isEmpty() || number.length() > 18 || ! number.containsOnly ("0123456789"))
            return std::nullopt;
        return FileMark { number.getLargeIntValue(), cleanMarkLabel (value.fromFirstOccurrenceOf (";", false, false)) };
    }

    // Builds a comment block and a padding block that together take exactly the given bytes.
    // Foreign comments are carried over and old marks are replaced by the given ones. If the
    // foreign comments alone do not fit, the result is empty, so they are never cut.
    juce::MemoryBlock flacMarkBlocks (const juce::String& vendor, const FlacComments& comments, const std::vector<FileMark>& marks,
                                      size_t bytes, int& kept)
    {
        kept = 0;
        std::vector<juce::String> entries;
        for (const auto& [name, value] : comments)
            if (! name.equalsIgnoreCase (flacMarkName))
                entries.push_back (name + "=" + value);

        auto bodyBytes = [&vendor] (const std::vector<juce::String>& all) {
            // The vendor's length and text, the number of entries, then a length before each
            // entry. A vendor of 10 bytes and no entries make 18, or 26 with both block headers.
            size_t n = 4 + vendor.getNumBytesAsUTF8() + 4;
            for (const auto& e : all)
                n += 4 + e.getNumBytesAsUTF8();
            return n;
        };

        // Both block headers, and the comment block's 24-bit length.
        if (4 + bodyBytes (entries) + 4 > bytes)
            return {};
        for (const auto& m : marks)
        {
            if (kept >= maxMarksPerFile)
                break;
            entries.push_back (juce::String (flacMarkName) + "=" + flacMarkValue (m));
            if (4 + bodyBytes (entries) + 4 > bytes)
            {
                // The mark that went over the limit is taken out again, and the ones after it are
                // not tried, so the marks kept are the first ones.
                entries.pop_back();
                break;
            }
            ++kept;
        }

        const auto body = bodyBytes (entries);
        juce::MemoryBlock block (bytes, true);
        auto* data = static_cast<unsigned char*> (block.getData());
        Writer w { data };
        data[0] = 4; // VORBIS_COMMENT, not the last block
        putBe24 (data + 1, (juce::uint32) body);
        w.at = 4;
        w.u32 ((juce::uint32) vendor.getNumBytesAsUTF8());
        w.bytes (vendor.toRawUTF8(), vendor.getNumBytesAsUTF8());
        w.u32 ((juce::uint32) entries.size());
        for (const auto& e : entries)
        {
            w.u32 ((juce::uint32) e.getNumBytesAsUTF8());
            w.bytes (e.toRawUTF8(), e.getNumBytesAsUTF8());
        }
        data[w.at] = 0x80 | 1; // the last block: PADDING, zeros to the end
        putBe24 (data + w.at + 1, (juce::uint32) (bytes - w.at - 4));
        return block;
    }

    // An unreadable file gives an empty list, just like a file without marks.
    std::vector<FileMark> readFileMarks (const FileHandle& file, juce::int64 frames)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular)
            return {};
        return settled (isFlac (file) ? flacMarks (file) : wavMarks (file, info->size), frames);
    }

    bool rewriteFileMarks (const FileHandle& file, const std::vector<FileMark>& marks, int& kept)
    {
        kept = 0;
        const auto info = file.info();
        std::array<unsigned char, markedHeaderBytes> page {};
        // The whole first page must be there, because the region to overwrite is found in it and
        // ends within it.
        if (! info.has_value() || ! info->regular || info->size < markedHeaderBytes || file.readAt (0, page.data(), page.size()) != (juce::int64) page.size())
            return false;

        juce::int64 start = 0;
        juce::MemoryBlock region;
        if (isFlac (file))
        {
            // Our comment block follows STREAMINFO, and padding fills the page.
            const auto block = readFlacComments (file);
            // STREAMINFO alone before the block puts it at 4 for "fLaC" + 4 for a block header +
            // 34 = 42. Padding must end at the page's end, since the new blocks fill everything
            // from here to there.
            if (! block.has_value() || block->offset != 4 + 4 + 34 || block->paddingEnd != markedHeaderBytes)
                return false;
            start = block->offset;
            region = flacMarkBlocks (block->vendor, block->comments, marks, (size_t) (markedHeaderBytes - start), kept);
            if (region.isEmpty())
                return false;
        }
        else
        {
            const auto at = wavMarkRegion (page.data());
            // The data chunk's header takes the last 8 bytes, and wavMarkChunks needs at least 8
            // more for its JUNK header.
            if (! at.has_value() || markedHeaderBytes - 8 - *at < 8)
                return false;
            start = *at;
            region = wavMarkChunks (marks, (size_t) (markedHeaderBytes - 8 - start), kept);
        }

        int error = 0;
        if (! file.writeAt (start, region.getData(), region.getSize(), error))
            return false;
        file.sync (error);
        return true;
    }

    // Refuses a file without an auto-save name, one owned by another user, one whose mark carries
    // another instance's id, and the file given as openFile. The checks and the rewrite share one
    // handle, so what was checked is what gets changed.
    bool editFileMarks (const juce::File& file, const juce::String& instanceId, const std::optional<FileInfo>& openFile,
                        const std::function<void (std::vector<FileMark>&)>& edit)
    {
        int error = 0;
        const auto folder = FileHandle::openFolder (file.getParentDirectory(), error);
        // An empty id is refused here, as it would otherwise match a mark whose reference is
        // empty.
        if (! isAutoSaveName (file.getFileName()) || ! folder.isOpen() || instanceId.isEmpty())
            return false;
        const auto handle = folder.openForUpdate (file.getFileName(), error);
        const auto info = handle.info();
        if (! info.has_value() || ! info->regular || ! info->ownedByUser || (openFile.has_value() && openFile->isSameFileAs (*info)))
            return false;
        const auto mark = readMark (handle);
        if (! isAutoSaveMark (mark) || mark.originatorReference != instanceId)
            return false;

        // No frame limit, so marks past the end of the audio are not dropped merely because
        // something else was edited.
        const auto before = readFileMarks (handle, std::numeric_limits<juce::int64>::max());
        auto marks = before;
        edit (marks);
        // The edit may add marks anywhere. Sorted, the earliest are the ones kept when space runs
        // out, and the comparison with the sorted list from before is fair.
        std::stable_sort (marks.begin(), marks.end(), [] (const FileMark& a, const FileMark& b) { return a.frame < b.frame; });
        int kept = 0;
        // An edit that changes nothing counts as done, without a write.
        return marks == before || rewriteFileMarks (handle, marks, kept);
    }
}
