/*
 * Names, marks, creates, prunes and repairs the recorder's audio files. An auto-save gets a
 * time-stamped name and a mark holding its writer's id and Keep; pruning later reads both back, so
 * what the writing functions put down and what the reading functions accept must change together.
 * A pruning decision runs from the name, through the file's info and mark taken from one open
 * handle, to mayPrune, and only then to removal. Overloads that take a path open a handle first
 * and pass it on. No function keeps state between calls.
 */
#include "RecordingFiles.h"
#include "FlacComments.h"
#include "RiffChunks.h"
#include "ring/SafeMath.h"

#include <array>
#include <cerrno>
#include <cstring>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #define RETROGRAB_POSIX_FILES 1
#endif

namespace retrograb::files
{
    juce::String autoSaveName (juce::Time openedAt, AutoSaveFormat format)
    {
        // The time is local, to the second, so two files opened within one second ask for the same
        // name; createExclusively settles that with "(2)". isAutoSaveName must accept whatever is
        // built here, or pruning would pass the files by.
        return "Retrograb_" + openedAt.formatted ("%Y%m%d_%H%M%S") + (format == AutoSaveFormat::flac ? ".flac" : ".wav");
    }

    bool isAutoSaveName (const juce::String& fileName)
    {
        return isAutoSaveName (fileName.toRawUTF8());
    }

    bool isAutoSaveName (const char* utf8)
    {
        // Retrograb_YYYYmmdd_HHMMSS[(n)].wav or .flac, nothing else (a space
        // before the bracket is taken too).
        juce::CharPointer_UTF8 p (utf8);
        // Moves p past text as it matches. The name's closing zero never equals a character of
        // text, so a short name fails here instead of being read past its end.
        auto expect = [&p] (const char* text) {
            for (; *text != 0; ++text, ++p)
                if (*p != (juce::juce_wchar) (unsigned char) *text)
                    return false;
            return true;
        };
        auto digits = [&p] (int count) {
            for (int i = 0; i < count; ++i, ++p)
                if (*p < '0' || *p > '9')
                    return false;
            return true;
        };

        if (! (expect ("Retrograb_") && digits (8) && expect ("_") && digits (6)))
            return false;

        // Optional clash number: the first digit is 1 to 9 and at most nine digits are taken, so
        // "(2)" passes while "(0)" and "()" do not.
        if (*p == ' ' || *p == '(')
        {
            if (*p == ' ')
                ++p;
            if (! expect ("(") || ! (*p >= '1' && *p <= '9'))
                return false;
            int n = 0;
            while (*p >= '0' && *p <= '9' && n < 9)
                ++p, ++n;
            if (! expect (")"))
                return false;
        }

        if (! expect ("."))
            return false;
        // Kept so that each try starts at the same place: the failed try for "wav" may have moved
        // p before "flac" is tested. The zero check in the lambda refuses anything after the
        // extension, as in ".wav.tmp".
        const auto extension = p;
        auto is = [&p, &expect, extension] (const char* text) {
            p = extension;
            return expect (text) && *p == 0;
        };
        return is ("wav") || is ("flac");
    }

    juce::int64 samplesSinceMidnight (juce::Time moment, double rate)
    {
        // Reads the local clock, not elapsed time, so a daylight saving change earlier that day
        // shifts the result. 09:30:05.000 is 34205000 ms, which at 48000 gives 1641840000 frames;
        // a fraction of a frame is dropped.
        const auto ms = (juce::int64) moment.getHours() * 3600000 + (juce::int64) moment.getMinutes() * 60000
                        + (juce::int64) moment.getSeconds() * 1000 + (juce::int64) moment.getMilliseconds();
        return (juce::int64) ((double) ms * rate / 1000.0);
    }

    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, double rate)
    {
        // The third argument's type picks the overload: a double is a rate, a 64-bit integer is a
        // finished time reference. Passing the wrong type compiles and writes a wrong position.
        return markFor (description, firstFrame, samplesSinceMidnight (firstFrame, rate));
    }

    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, juce::int64 timeReference)
    {
        // Leaves the originator reference and the coding history empty, so a file marked this way
        // names no instance and records no Keep.
        return juce::WavAudioFormat::createBWAVMetadata (description, originator, {}, firstFrame, timeReference, {});
    }

    juce::StringPairArray autoSaveMarkFor (juce::Time firstFrame, double rate, const juce::String& instanceId, double keepMinutes,
                                           std::optional<juce::int64> timeReference)
    {
        // recordedKeepMinutes searches for exactly "keep-minutes=" and reads digits and a dot
        // after it, so this spelling is a format other running instances depend on.
        const auto history = "T=" + autoSaveDescription + "; keep-minutes=" + juce::String (usableKeepMinutes (keepMinutes)) + "\r\n";
        return juce::WavAudioFormat::createBWAVMetadata (autoSaveDescription, originator, instanceId, firstFrame,
                                                         timeReference.value_or (samplesSinceMidnight (firstFrame, rate)), history);
    }

    namespace
    {
        /** The fixed part of a bext chunk, and as much coding history as we write. */
        constexpr size_t bextFixedBytes = 602, maxCodingHistoryBytes = 512;

        /** A fixed-size text field: up to its first zero byte, as UTF-8. */
        juce::String textField (const unsigned char* p, size_t size)
        {
            // A field that fills its whole width has no closing zero, so the width has to bound
            // the search too.
            size_t n = 0;
            while (n < size && p[n] != 0)
                ++n;
            return textFromBytes (reinterpret_cast<const char*> (p), n);
        }
    }

    juce::String textFromBytes (const char* bytes, size_t size)
    {
        // At most 1 MiB is looked at, which also keeps the casts to int in range. The text ends at
        // the first zero byte, if one comes sooner.
        const auto n = (int) juce::jmin<size_t> (size, 1 << 20);
        size_t length = 0;
        while ((int) length < n && bytes[length] != 0)
            ++length;
        if (juce::CharPointer_UTF8::isValidString (bytes, (int) length))
            return juce::String::fromUTF8 (bytes, (int) length);

        // Every byte of 0x80 or above becomes one '?', so a two-byte character in otherwise broken
        // text turns into two of them.
        std::string ascii (bytes, length);
        for (auto& c : ascii)
            if ((unsigned char) c >= 0x80)
                c = '?';
        return juce::String (ascii.c_str());
    }

    BextFields readBext (const FileHandle& file)
    {
        BextFields result;
        const auto info = file.info();
        if (! info.has_value() || ! info->regular)
            return result;

        // The callback returns true to go on to the next chunk and false to stop. The first bext
        // chunk ends the walk, whether or not it was usable.
        riff::forEachChunk (file, info->size, [&] (const riff::Chunk& chunk) {
            if (! chunk.is ("bext"))
                return true;
            if (chunk.size < (juce::int64) bextFixedBytes)
                return false;
            std::array<unsigned char, bextFixedBytes + maxCodingHistoryBytes> body {};
            // At most 602 + 512 = 1114 bytes are read, whatever size the chunk claims; longer
            // coding history is cut off.
            const auto wanted = (size_t) juce::jmin<juce::int64> (chunk.size, (juce::int64) body.size());
            const auto got = file.readAt (chunk.body(), body.data(), wanted);
            // A short read is accepted as long as the fixed part is complete; it then only
            // shortens the history. This check also keeps the subtraction for the history's length
            // below from going negative.
            if (got < (juce::int64) bextFixedBytes)
                return false;

            result.present = true;
            result.description = textField (body.data(), 256);
            result.originator = textField (body.data() + 256, 32);
            result.originatorReference = textField (body.data() + 288, 32);
            result.originationDate = textField (body.data() + 320, 10);
            result.originationTime = textField (body.data() + 330, 8);
            // Two little-endian halves, low one first: low 0 and high 1 give 4294967296. Masking
            // the top bit keeps a damaged file from yielding a negative position.
            result.timeReference = (juce::int64) ((juce::uint64) riff::le32 (body.data() + 338)
                                                  | ((juce::uint64) (riff::le32 (body.data() + 342) & 0x7fffffffu) << 32));
            result.codingHistory = textField (body.data() + bextFixedBytes, (size_t) got - bextFixedBytes);
            return false;
        });
        return result;
    }

    BextFields readMark (const FileHandle& file)
    {
        return isFlac (file) ? readFlacMark (file) : readBext (file);
    }

    bool isAutoSaveMark (const BextFields& bext)
    {
        // Both texts must match exactly. A clip carries the same originator but another
        // description, so it fails here and pruning leaves it alone.
        return bext.present && bext.description == autoSaveDescription && bext.originator == originator;
    }

    std::optional<double> recordedKeepMinutes (const BextFields& bext)
    {
        const auto at = bext.codingHistory.indexOf ("keep-minutes=");
        if (at < 0)
            return std::nullopt;

        // 13 is the length of "keep-minutes=". From "keep-minutes=10\r\n" this takes "10"; "-5"
        // gives empty text and so no Keep, which for another instance's file means it is kept.
        const auto text = bext.codingHistory.substring (at + 13).initialSectionContainingOnly ("0123456789.");
        if (text.isEmpty() || text.length() > 12)
            return std::nullopt;
        return usableKeepMinutes (text.getDoubleValue());
    }

    bool hasAutoSaveMark (const juce::File& file)
    {
        int error = 0;
        const auto folder = FileHandle::openFolder (file.getParentDirectory(), error);
        return folder.isOpen() && isAutoSaveMark (readMark (folder.openForReading (file.getFileName(), error)));
    }

    bool makeFolder (const juce::File& folder)
    {
        // Each try gets at least one more level made, whoever made the others.
        for (int attempt = 0; attempt < 8 && ! folder.isDirectory(); ++attempt)
            folder.createDirectory();
        // Asks the disk rather than trusting createDirectory's result, so a folder that somebody
        // else made in the meantime counts as success.
        return folder.isDirectory();
    }

    juce::String newInstanceId()
    {
        // 24 of the Uuid's 32 hex digits. A longer id that got cut in the file would no longer
        // equal rules.instanceId, and the instance would stop recognising its own files.
        return juce::Uuid().toString().substring (0, 24);
    }

    juce::String describe (Failure failure)
    {
        // There is no default label, so compilers can warn when a new Failure has no text here.
        // The return after the switch covers values outside the enum.
        switch (failure)
        {
            case Failure::none: return {};
            case Failure::folderUnavailable: return "folder unavailable";
            case Failure::notWritable: return "folder not writable";
            case Failure::diskFull: return "disk full";
            case Failure::writeError: return "write error";
            case Failure::folderRemoved: return "folder removed";
            case Failure::formatRefused: return "format not supported";
            case Failure::overtaken: return "the loop overwrote it";
            case Failure::loopReset: return "the loop was reset";
            case Failure::sourceGone: return "its auto-save file is gone";
            case Failure::lowDiskSpace: return "disk almost full";
        }
        return {};
    }

    Failure failureFromErrno (int error)
    {
#if RETROGRAB_POSIX_FILES
        // A used-up quota (EDQUOT) is reported like a full disk, and a path part that is not a
        // folder (ENOTDIR) like a missing folder.
        switch (error)
        {
            case ENOSPC:
            case EDQUOT: return Failure::diskFull;
            case EACCES:
            case EPERM:
            case EROFS: return Failure::notWritable;
            case ENOENT:
            case ENOTDIR: return Failure::folderUnavailable;
            default: break;
        }
#else
        juce::ignoreUnused (error);
#endif
        // Also the answer for 0: this function never returns Failure::none, so call it only once
        // something has failed.
        return Failure::writeError;
    }

    CreatedFile createExclusively (const FileHandle& folder, const juce::File& file, Failure& failureOut)
    {
        auto candidate = file;
        // Tries the plain name first, then "(2)", "(3)" and so on up to "(998)". Each candidate is
        // built from file, not from the previous candidate, so the numbers do not pile up as
        // "(2)(3)".
        for (int n = 2; n < 1000; ++n)
        {
            int error = 0;
            // The creation itself is the test for a free name. Checking for existence first would
            // let another writer take the name in between.
            auto handle = folder.createExclusive (candidate.getFileName(), error);
            if (handle.isOpen())
                return { std::move (handle), candidate };

            // Only a taken name is worth another number; a full disk or a missing permission would
            // meet the next name as well.
            if (error != EEXIST)
            {
                failureOut = failureFromErrno (error);
                return {};
            }

            // The same "(2)" form the names have always had.
            candidate = file.getSiblingFile (file.getFileNameWithoutExtension() + "(" + juce::String (n) + ")" + file.getFileExtension());
        }

        failureOut = Failure::writeError;
        return {};
    }

    CreatedFile createExclusively (const juce::File& file, Failure& failureOut)
    {
        int error = 0;
        const auto folder = FileHandle::openFolder (file.getParentDirectory(), error);
        if (! folder.isOpen())
        {
            failureOut = failureFromErrno (error);
            return {};
        }
        return createExclusively (folder, file, failureOut);
    }

    bool mayPrune (const juce::String& name, const FileInfo& info, const BextFields& bext,
                   const std::optional<FileInfo>& openFile, const PruneRules& rules)
    {
        // A modification time of 0 would count as 1970 and so be older than any Keep; such a file
        // is kept.
        if (! isAutoSaveName (name) || ! info.regular || ! info.ownedByUser || info.modifiedMs == 0)
            return false;
        // Compares the file's identity rather than its name, so the file being written is still
        // recognised after a rename.
        if (openFile.has_value() && openFile->isSameFileAs (info))
            return false;
        if (! isAutoSaveMark (bext))
            return false;

        // Files from before they named their writer go by this instance's
        // Keep, as they always did; another instance's by the Keep it recorded.
        const bool own = isOwnMark (bext, rules);
        const auto keep = own ? std::optional<double> (usableKeepMinutes (rules.keepMinutes)) : recordedKeepMinutes (bext);
        if (! keep.has_value())
            return false; // another writer that said nothing of its Keep: when in doubt, keep

        // With a Keep of 10 minutes and nowMs at 1000000 the limit is 400000: a file modified at
        // 399999 may go, one at 400000 stays. A modification time in the future also keeps the
        // file.
        return info.modifiedMs < rules.nowMs - (juce::int64) (*keep * 60.0 * 1000.0);
    }

    bool isOwnMark (const BextFields& mark, const PruneRules& rules)
    {
        // Every instance treats a file without a writer's id as its own, so the shortest Keep
        // among the running instances decides when it goes.
        return mark.originatorReference.isEmpty() || mark.originatorReference == rules.instanceId;
    }

    PruneLook lookAndPrune (const FileHandle& folder, const juce::String& name, const std::optional<FileInfo>& openFile,
                            const PruneRules& rules, const MarkReader& readMarkOf)
    {
        PruneLook look;
        // Tested before anything is opened, so foreign files in the folder cost no file access.
        if (! isAutoSaveName (name))
            return look;

        int error = 0;
        const auto file = folder.openForReading (name, error);
        look.info = file.info();
        if (! look.info.has_value() || ! look.info->regular)
            return look; // never pruned, so not worth a read

        look.mark = readMarkOf (file);
        if (! mayPrune (name, *look.info, look.mark, openFile, rules))
            return look;

        // Set before the removal is tried, so own can be true while removed is false. Look at
        // removed first when counting deletions.
        look.own = isOwnMark (look.mark, rules);
        look.removed = folder.removeIfStill (name, *look.info);
        return look;
    }

    bool pruneIfAllowed (const FileHandle& folder, const juce::String& name,
                         const std::optional<FileInfo>& openFile, const PruneRules& rules, bool* own)
    {
        // own is written only after a deletion; otherwise the caller's variable keeps the value it
        // had.
        const auto look = lookAndPrune (folder, name, openFile, rules, readMark);
        if (look.removed && own != nullptr)
            *own = look.own;
        return look.removed;
    }

    bool mayPrune (const juce::File& file, const juce::File& openFile, const PruneRules& rules)
    {
        int error = 0;
        const auto folder = FileHandle::openFolder (file.getParentDirectory(), error);
        const auto handle = folder.openForReading (file.getFileName(), error);
        const auto info = handle.info();
        if (! info.has_value())
            return false;

        // Only a file in the same folder can be the same file.
        const auto open = openFile.getParentDirectory() == file.getParentDirectory() ? folder.infoOf (openFile.getFileName())
                                                                                     : std::nullopt;

        // Only answers the question and deletes nothing. The file can change afterwards, so
        // deletion goes through lookAndPrune, which decides and removes in one go.
        return mayPrune (file.getFileName(), *info, readMark (handle), open, rules);
    }

    juce::int64 trimToWrittenFrames (const FileHandle& file)
    {
        const auto info = file.info();
        if (! info.has_value() || ! info->regular)
            return -1;

        const auto fileSize = info->size;
        // -1 stands for a data chunk not found yet; dataSizePos is where its size field lies,
        // dataStart its first audio byte.
        juce::int64 dataSizePos = -1, dataStart = -1;
        int blockAlign = 0;

        // Walk the chunks up to "data"; "fmt " before it gives the frame size.
        bool unreadable = false;
        const auto walk = riff::forEachChunk (file, fileSize, [&] (const riff::Chunk& chunk) {
            if (chunk.is ("fmt ") && chunk.size >= 16)
            {
                // The frame size is the two bytes at offset 12 of the "fmt " body; 24-bit stereo,
                // for example, gives 6.
                unsigned char align[2];
                if (file.readAt (chunk.body() + 12, align, 2) != 2)
                {
                    // Returning false merely stops the walk, as it does on reaching "data", so the
                    // flag is what tells the failed read apart.
                    unreadable = true;
                    return false;
                }
                blockAlign = riff::le16 (align);
            }
            else if (chunk.is ("data"))
            {
                // The size field is the four bytes just before the body. The walk stops here
                // because the size written there may not match what reached the disk; the file's
                // length is used instead.
                dataSizePos = chunk.body() - 4;
                dataStart = chunk.body();
                return false;
            }
            return true;
        });

        if (walk == riff::WalkEnd::notWave || walk == riff::WalkEnd::unreadable || unreadable)
            return -1;

        // Also catches a "data" chunk that comes before any "fmt ", and keeps the division below
        // from dividing by zero.
        if (dataStart < 0 || blockAlign <= 0)
            return -1;

        // Everything from dataStart to the end of the file counts as audio. With 1050 bytes, data
        // at 44 and 4 bytes a frame, 1006 / 4 gives 251 whole frames, 1004 data bytes and a new
        // size of 1048.
        const auto frames = juce::jmax<juce::int64> (0, (fileSize - dataStart) / blockAlign);
        const auto dataBytes = frames * blockAlign;
        const auto newSize = dataStart + dataBytes;

        // In place: nothing here needs more space on a full disk.
        auto le32 = [] (juce::int64 v) {
            const auto u = (juce::uint32) v;
            return std::array<unsigned char, 4> { (unsigned char) u, (unsigned char) (u >> 8), (unsigned char) (u >> 16), (unsigned char) (u >> 24) };
        };
        // The RIFF size leaves out its own eight-byte header, so a file of 1048 bytes records
        // 1040.
        const auto riffSize = le32 (newSize - 8);
        const auto dataSize = le32 (dataBytes);
        int error = 0;
        // The steps stop at the first failure and earlier ones are not undone, so -1 does not
        // promise an untouched file.
        if (! file.writeAt (4, riffSize.data(), 4, error) || ! file.writeAt (dataSizePos, dataSize.data(), 4, error)
            || ! file.truncate (newSize, error))
            return -1;
        file.sync (error);
        // 0 is a success too: a valid header with no whole frame behind it. Callers must tell it
        // from -1.
        return frames;
    }

    juce::int64 trimToWrittenFrames (const juce::File& file)
    {
        int error = 0;
        return trimToWrittenFrames (FileHandle::openFile (file, error));
    }
}
