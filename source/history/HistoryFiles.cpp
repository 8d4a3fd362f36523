/*
 * Turns auto-save files on disk into FileEntry records and decides how they follow each other in
 * time. readEntry goes from the name to the descriptor, the mark, the FLAC or WAV header and the
 * capture time, and gives up at the first step that fails. After opening, it reads through one
 * handle, so a rename in the folder cannot mix two files in one entry. scanFolder collects one
 * instance's entries and sorts them with startsBefore, the order in which continues can compare
 * neighbours. Nothing is remembered between calls.
 */
#include "HistoryFiles.h"
#include "files/FlacComments.h"
#include "files/RiffChunks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace retrograb::history
{
    namespace
    {
        constexpr double minRate = 1000.0, maxRate = 768000.0;
        /** A time reference further than this from the written time of day is
            not the same moment (a DST change, a hand-edited file). */
        constexpr double maxFractionSeconds = 2.0;

        using files::riff::le16;
        using files::riff::le32;

        // Four letters, digits or spaces, so "LIST" and "fmt " pass while four zero bytes of
        // digital silence do not. readWavLayout uses this to tell a following chunk from further
        // samples.
        bool isChunkId (const unsigned char* p)
        {
            for (int i = 0; i < 4; ++i)
                if (! (juce::CharacterFunctions::isLetterOrDigit ((char) p[i]) || p[i] == ' '))
                    return false;
            return true;
        }

        /** Three numbers of up to four digits, each pair separated by one
            '-', ':', '/' or '.', as in 2025-03-14 or 09:30:05; nothing else. */
        bool threeNumbers (const juce::String& text, int& a, int& b, int& c)
        {
            // The text ends in a zero byte, which is neither digit nor separator, so the loops
            // below stop there.
            const char* p = text.toRawUTF8();
            int* out[3] = { &a, &b, &c };
            for (int i = 0; i < 3; ++i)
            {
                // Each separator is checked on its own, so 2025-03/14 passes as well.
                if (i > 0 && (*p == '-' || *p == ':' || *p == '/' || *p == '.'))
                    ++p;
                else if (i > 0)
                    return false;
                int digits = 0, value = 0;
                // Stops after five digits, which keeps value far from overflowing; the fifth digit
                // is taken only so that the check below can refuse it.
                for (; *p >= '0' && *p <= '9' && digits < 5; ++p, ++digits)
                    value = value * 10 + (*p - '0');
                // Numbers before the bad one have been written out by now, so a caller may use a,
                // b and c only after a true result.
                if (digits == 0 || digits > 4)
                    return false;
                *out[i] = value;
            }
            return *p == 0;
        }
    }

    juce::int64 maxFramesFor (files::AutoSaveFormat format, juce::int64 storedBytes)
    {
        if (format == files::AutoSaveFormat::wav)
            return maxFileFrames; // its frames are counted from its stored bytes already
        // 1000 stored bytes allow 512000 frames; from 2 MiB on, maxFileFrames is the limit. A
        // negative byte count allows none.
        return juce::jmin (maxFileFrames, juce::jmax<juce::int64> (0, storedBytes) * maxFlacFramesPerByte);
    }

    bool mayBeHistory (const files::FileInfo& info)
    {
        return info.regular && info.ownedByUser;
    }

    std::optional<WavLayout> readWavLayout (const files::FileHandle& file)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular)
            return std::nullopt;

        WavLayout layout;
        bool haveFormat = false, unreadable = false;
        // -1 stands for no data chunk seen; a claim of 0 is valid, as a header may not have been
        // refreshed yet.
        juce::int64 claimed = -1;
        // The callback returns true to go on and false to stop. The walk ends at the data chunk,
        // so a format chunk counts only when it comes before the samples.
        const auto walk = files::riff::forEachChunk (
            file, info->size, [&] (const files::riff::Chunk& chunk) {
                if (chunk.is ("data"))
                {
                    layout.dataStart = chunk.body();
                    claimed = chunk.size;
                    return false;
                }

                if (chunk.is ("fmt "))
                {
                    unsigned char fmt[16];
                    if (chunk.size < 16 || file.readAt (chunk.body(), fmt, 16) != 16)
                    {
                        // Stopping here looks to the caller of the walk just like stopping at the
                        // samples; this flag keeps the two apart.
                        unreadable = true;
                        return false;
                    }
                    int tag = le16 (fmt);
                    if (tag == 0xfffe)
                    {
                        // The sub-format's first two bytes say PCM (1) or float (3).
                        unsigned char sub[2];
                        // The sub-format starts 24 bytes into the chunk, after the 16 basic bytes
                        // and 8 of extension, so its first two bytes need a chunk of at least 26.
                        if (chunk.size < 26 || file.readAt (chunk.body() + 24, sub, 2) != 2)
                        {
                            unreadable = true;
                            return false;
                        }
                        tag = le16 (sub);
                    }
                    layout.channels = le16 (fmt + 2);
                    layout.rate = (double) le32 (fmt + 4);
                    layout.blockAlign = le16 (fmt + 12);
                    layout.bits = le16 (fmt + 14);
                    layout.isFloat = tag == 3;
                    // Only the pairs of tag and width listed here count as a format; with another
                    // pair the file is refused after the walk, even if its samples are found.
                    haveFormat = (tag == 1 && (layout.bits == 16 || layout.bits == 24 || layout.bits == 32))
                                 || (tag == 3 && layout.bits == 32);
                }
                return true;
            },
            files::riff::Checks::headerChunks);

        if (unreadable || (walk != files::riff::WalkEnd::stopped && walk != files::riff::WalkEnd::exhausted))
            return std::nullopt;

        // Stereo at 24 bits must have a blockAlign of 2 * 24 / 8 = 6. Since channels and bits are
        // above zero here, this also keeps the division into frames below from dividing by zero.
        if (! haveFormat || claimed < 0 || layout.channels < 1 || layout.channels > 2
            || layout.rate < minRate || layout.rate > maxRate || layout.blockAlign != layout.channels * layout.bits / 8)
            return std::nullopt;

        // Up to the first hole: what a sparse file never stored is no audio.
        const auto present = juce::jmax<juce::int64> (0, file.dataEnd (layout.dataStart) - layout.dataStart);
        // A claim of 1000 bytes with 600 present gives 600: a header never adds samples the file
        // does not store.
        auto bytes = juce::jmin (claimed, present);
        if (claimed < present)
        {
            // A killed writer's header lags the samples that reached the disk
            // (it is refreshed once a second), and ours write nothing after the
            // samples: what follows the claimed end is audio unless it is a chunk.
            const auto end = layout.dataStart + claimed + (claimed & 1);
            // The end was rounded up to an even offset because RIFF pads odd chunks: 3003 bytes of
            // samples put the next chunk 3004 bytes after dataStart.
            unsigned char next[8];
            // All of it must hold: eight readable bytes, a plausible id and a size that fits in
            // the file. Samples that happen to look like an id will rarely pass the size test too.
            const bool chunkFollows = end + 8 <= info->size && file.readAt (end, next, 8) == 8 && isChunkId (next)
                                      && end + 8 + (juce::int64) le32 (next + 4) <= info->size;
            if (! chunkFollows)
                bytes = present;
        }

        // Rounds down, so a frame cut off in the middle is left out: 1003 bytes at 4 bytes a frame
        // are 250 frames.
        layout.frames = bytes / layout.blockAlign;
        return layout;
    }

    std::optional<FlacInfo> readFlacInfo (const files::FileHandle& file)
    {
        // STREAMINFO is always the first block, 34 bytes long.
        unsigned char head[8 + 34];
        // Four signature bytes, then the block header: a type in the low seven bits (0 here, the
        // top bit only marks the last block) and a three-byte length.
        if (! files::isFlac (file) || file.readAt (0, head, sizeof (head)) != (juce::int64) sizeof (head)
            || (head[4] & 0x7f) != 0 || head[5] != 0 || head[6] != 0 || head[7] != 34)
            return std::nullopt;

        // From byte 10 on the fields are packed without regard to bytes: 20 bits of rate, 3 of
        // channels less one, 5 of bits less one, 36 of frame count. For 48000 Hz, bytes 0x0b and
        // 0xb8 and a zero high nibble give 0xb000 + 0xb80 = 48000.
        const unsigned char* s = head + 8;
        FlacInfo info;
        info.rate = (double) (((juce::uint32) s[10] << 12) | ((juce::uint32) s[11] << 4) | (s[12] >> 4));
        info.channels = ((s[12] >> 1) & 0x07) + 1;
        info.bits = (((s[12] & 0x01) << 4) | (s[13] >> 4)) + 1;
        // Widened to 64 bits before shifting, since the top four bits of the count land above bit
        // 31.
        info.totalFrames = (juce::int64) (((juce::uint64) (s[13] & 0x0f) << 32) | ((juce::uint64) s[14] << 24)
                                          | ((juce::uint64) s[15] << 16) | ((juce::uint64) s[16] << 8) | s[17]);

        // A frame count of 0 is let through here; readEntry is what turns such a file away.
        if (info.rate < minRate || info.rate > maxRate || info.channels > 2 || info.bits < 8 || info.bits > 24)
            return std::nullopt;
        return info;
    }

    std::optional<double> captureSeconds (const files::BextFields& mark, double rate)
    {
        int year, month, day, h, m, s;
        // The parsing comes first in the condition, so the range checks see numbers that were set.
        // Second 60 is allowed for a leap second.
        if (! threeNumbers (mark.originationDate, year, month, day) || ! threeNumbers (mark.originationTime, h, m, s)
            || year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || h > 23 || m > 59 || s > 60)
            return std::nullopt;

        // juce::Time counts months from 0, and the final true reads the fields as local time, so
        // the result is UTC seconds.
        const auto second = (double) juce::Time (year, month - 1, day, h, m, s, 0, true).toMilliseconds() / 1000.0;
        if (! mark.timeReference.has_value() || rate <= 0.0)
            return second;

        // The time reference counts from local midnight too; only the part
        // below the second is taken from it, and only when the two agree.
        auto fraction = (double) *mark.timeReference / rate - (double) (h * 3600 + m * 60 + s);
        // At 48000 Hz and 10:00:00, a reference of 1728024000 is 36000.5 s, which leaves 0.5. With
        // 00:00:00 and a reference of 86400.5 s, one whole day is taken off and 0.5 is left again.
        fraction -= 86400.0 * std::round (fraction / 86400.0); // a reference carried on past midnight
        // The written time drops its fraction, so agreement means 0 to 1, widened by the tolerance
        // on both sides. An hour's difference falls outside and leaves the whole second.
        if (fraction < -maxFractionSeconds || fraction > 1.0 + maxFractionSeconds)
            return second;
        return second + fraction;
    }

    // Works from the cheapest check to the dearest, so files of other kinds cost little. refused
    // is written only when the frame claim is too high; otherwise it keeps what the caller put in.
    std::optional<FileEntry> readEntry (const files::FileHandle& folder, const juce::File& file, FileEntry* refused)
    {
        const auto name = file.getFileName();
        if (! files::isAutoSaveName (name))
            return std::nullopt;

        int error = 0;
        const auto handle = folder.openForReading (name, error);
        const auto info = handle.info();
        if (! info.has_value() || ! mayBeHistory (*info))
            return std::nullopt;

        const auto mark = files::readMark (handle);
        if (! files::isAutoSaveMark (mark))
            return std::nullopt;

        FileEntry entry;
        entry.file = file;
        entry.size = info->size;
        entry.modifiedMs = info->modifiedMs;
        entry.device = info->device;
        entry.inode = info->inode;
        entry.instanceId = mark.originatorReference;

        if (files::isFlac (handle))
        {
            const auto flac = readFlacInfo (handle);
            // A writer killed before its first refresh left no count: what it
            // holds is less than a second, and not worth decoding the file for.
            if (! flac.has_value() || flac->totalFrames <= 0)
                return std::nullopt;
            entry.format = files::AutoSaveFormat::flac;
            entry.rate = flac->rate;
            entry.frames = flac->totalFrames;
        }
        else
        {
            const auto wav = readWavLayout (handle);
            if (! wav.has_value())
                return std::nullopt;
            entry.format = files::AutoSaveFormat::wav;
            entry.rate = wav->rate;
            entry.frames = wav->frames;
        }

        // Needs the rate from the header, as the time reference counts frames, not seconds.
        const auto start = captureSeconds (mark, entry.rate);
        if (! start.has_value())
            return std::nullopt;
        entry.startSeconds = *start;
        // -1 makes continues report a gap on either side of this file.
        entry.timeReference = mark.timeReference.value_or (-1);

        // Bytes stored up to the first hole: what a claim can be checked against.
        if (entry.frames > maxFramesFor (entry.format, handle.dataEnd (0)))
        {
            // The copy keeps instance, size, time and inode, by which HistoryIndex::scan tells
            // whose file it is and whether it changed since.
            if (refused != nullptr)
            {
                *refused = entry;
                refused->frames = 0;
            }
            return std::nullopt;
        }
        // Read only once the frame count has passed the check above, as that count is the bound
        // for the marks.
        entry.marks = files::readFileMarks (handle, entry.frames);
        return entry;
    }

    std::optional<FileEntry> readEntry (const juce::File& file, FileEntry* refused)
    {
        int error = 0;
        const auto folder = files::FileHandle::openFolder (file.getParentDirectory(), error);
        if (! folder.isOpen())
            return std::nullopt;
        return readEntry (folder, file, refused);
    }

    bool startsBefore (const FileEntry& a, const FileEntry& b)
    {
        // Equal times fall through to the name, so sorting the same files gives the same order
        // whatever order the folder listed them in.
        if (a.startSeconds != b.startSeconds)
            return a.startSeconds < b.startSeconds;
        return a.file.getFileName() < b.file.getFileName();
    }

    std::vector<FileEntry> scanFolder (const juce::File& folder, const juce::String& instanceId, const std::function<bool()>& shouldStop)
    {
        std::vector<FileEntry> result;
        int error = 0;
        const auto dir = files::FileHandle::openFolder (folder, error);
        if (instanceId.isEmpty() || ! dir.isOpen())
            return result;

        for (const auto& name : dir.names())
        {
            // The function may be empty, and calling an empty std::function throws, hence the
            // first test.
            if (shouldStop && shouldStop())
                break;
            if (files::isAutoSaveName (name))
                if (auto entry = readEntry (dir, folder.getChildFile (name)); entry.has_value() && entry->instanceId == instanceId)
                    result.push_back (std::move (*entry));
        }

        // Also done after an early stop, so a partial result is in order too.
        std::sort (result.begin(), result.end(), startsBefore);
        return result;
    }

    bool continues (const FileEntry& a, const FileEntry& b)
    {
        // Comes before the arithmetic: the rate is the divisor in endSeconds and sets the modulus
        // below.
        if (a.rate != b.rate || a.rate <= 0.0 || a.frames <= 0 || a.timeReference < 0 || b.timeReference < 0)
            return false;

        // A day at 48000 Hz is 4147200000 frames, too many for 32 bits.
        const auto day = (juce::int64) std::llround (86400.0 * a.rate);
        // Taken modulo a day so that files join across midnight: a start at 4147000000 plus 400000
        // frames expects the next file at 200000.
        const auto expected = (a.timeReference % day + a.frames % day) % day;
        if (b.timeReference % day != expected)
            return false;

        // The modulo forgets which day it was, so a file from exactly a day later would match as
        // well; the wall clock rules that out.
        return std::abs (b.startSeconds - a.endSeconds()) <= maxFractionSeconds;
    }
}
