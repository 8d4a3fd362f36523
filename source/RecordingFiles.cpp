/*
 * Names, marks, creates, checks and repairs the WAV files on disk. The name and the Broadcast WAV
 * mark written for an auto-save are the same two things mayPrune later demands before a file may
 * be deleted, so a change to either must be made on both sides. createExclusively reserves an
 * empty file for a writer to fill, and trimToWrittenFrames puts the header right when a write
 * broke off. The functions keep no state between calls.
 */
#include "RecordingFiles.h"

#include <cstring>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
 #define RETROGRAB_POSIX_FILES 1
#endif

namespace retrograb::files
{
    juce::String autoSaveName (juce::Time openedAt)
    {
        return "Retrograb_" + openedAt.formatted ("%Y%m%d_%H%M%S") + ".wav";
    }

    bool isAutoSaveName (const juce::String& fileName)
    {
        // Retrograb_YYYYmmdd_HHMMSS[(n)].wav, nothing else (a space before
        // the bracket is taken too).
        auto p = fileName.getCharPointer();
        // Both lambdas advance the shared p as they match. At the end of the name *p is 0, which
        // equals no expected character or digit, so they stop there and never run past it.
        auto expect = [&p] (const char* text)
        {
            for (; *text != 0; ++text, ++p)
                if (*p != (juce::juce_wchar) (unsigned char) *text)
                    return false;
            return true;
        };
        auto digits = [&p] (int count)
        {
            for (int i = 0; i < count; ++i, ++p)
                if (*p < '0' || *p > '9')
                    return false;
            return true;
        };

        if (! (expect ("Retrograb_") && digits (8) && expect ("_") && digits (6)))
            return false;

        if (*p == ' ' || *p == '(')
        {
            if (*p == ' ')
                ++p;
            if (! expect ("(") || ! (*p >= '1' && *p <= '9'))
                return false;
            int n = 0;
            // At most nine digits are taken; a tenth is left for the bracket check, which then
            // refuses the name. "(0)" and "()" have already failed on the first digit.
            while (*p >= '0' && *p <= '9' && n < 9)
                ++p, ++n;
            if (! expect (")"))
                return false;
        }

        return expect (".wav") && p.isEmpty();
    }

    juce::int64 samplesSinceMidnight (juce::Time moment, double rate)
    {
        const auto ms = (juce::int64) moment.getHours() * 3600000 + (juce::int64) moment.getMinutes() * 60000
                        + (juce::int64) moment.getSeconds() * 1000 + (juce::int64) moment.getMilliseconds();
        // Uses the local clock time: 09:30:05.000 is 34205000 ms, which at 48000 Hz gives
        // 1641840000 frames. A whole day at that rate exceeds 32 bits, hence the 64-bit result.
        return (juce::int64) ((double) ms * rate / 1000.0);
    }

    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, double rate)
    {
        return markFor (description, firstFrame, samplesSinceMidnight (firstFrame, rate));
    }

    juce::StringPairArray markFor (const juce::String& description, juce::Time firstFrame, juce::int64 timeReference)
    {
        return juce::WavAudioFormat::createBWAVMetadata (description, originator, {}, firstFrame, timeReference, {});
    }

    bool hasAutoSaveMark (const juce::File& file)
    {
        auto stream = std::make_unique<juce::FileInputStream> (file);
        if (! stream->openedOk())
            return false;

        juce::WavAudioFormat wav;
        // The reader takes over the stream, and passing true has JUCE delete it even if no reader
        // can be made, so release() leaks nothing.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (stream.release(), true));
        // Both fields must match. A file carrying clipDescription therefore fails here even if it
        // was renamed to look like an auto-save.
        return reader != nullptr
               && reader->metadataValues[juce::WavAudioFormat::bwavDescription] == autoSaveDescription
               && reader->metadataValues[juce::WavAudioFormat::bwavOriginator] == originator;
    }

    juce::String describe (Failure failure)
    {
        switch (failure)
        {
            case Failure::none: return {};
            case Failure::folderUnavailable: return "folder unavailable";
            case Failure::notWritable: return "folder not writable";
            case Failure::diskFull: return "disk full";
            case Failure::writeError: return "write error";
            case Failure::folderRemoved: return "folder removed";
            case Failure::formatRefused: return "format not supported";
        }
        return {};
    }

    Failure failureFromErrno (int error)
    {
       #if RETROGRAB_POSIX_FILES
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
        return Failure::writeError;
    }

    juce::File createExclusively (const juce::File& file, Failure& failureOut)
    {
        // The plain name is tried first, then "(2)" up to "(998)". If all are taken, the result is
        // a writeError.
        auto candidate = file;
        for (int n = 2; n < 1000; ++n)
        {
           #if RETROGRAB_POSIX_FILES
            // O_EXCL makes the existence check and the creation one step, and it also refuses an
            // existing symbolic link. The descriptor is closed at once; the empty file left behind
            // keeps the name taken.
            const int fd = ::open (candidate.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0)
            {
                ::close (fd);
                return candidate;
            }
            // Only a name clash is worth another try. Errors such as a full disk or a missing
            // folder would repeat for each sibling.
            if (errno != EEXIST)
            {
                failureOut = failureFromErrno (errno);
                return {};
            }
           #else
            if (! candidate.exists())
            {
                if (candidate.create().wasOk())
                    return candidate;
                failureOut = Failure::notWritable;
                return {};
            }
           #endif
            // The same "(2)" form the names have always had.
            candidate = file.getSiblingFile (file.getFileNameWithoutExtension() + "(" + juce::String (n) + ")" + file.getFileExtension());
        }

        failureOut = Failure::writeError;
        return {};
    }

    bool mayPrune (const juce::File& file, const juce::File& openFile, juce::int64 cutoffMs)
    {
        if (file == openFile || ! isAutoSaveName (file.getFileName()))
            return false;

       #if RETROGRAB_POSIX_FILES
        struct stat info {};
        // lstat looks at the link itself, not its target, so a symbolic link fails the
        // regular-file test. Files owned by another user are kept as well.
        if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::geteuid())
            return false;
       #else
        if (file.isSymbolicLink() || ! file.existsAsFile())
            return false;
       #endif

        const auto modified = file.getLastModificationTime().toMilliseconds();
        // JUCE gives time 0 when the modification time can't be read, which would otherwise look
        // older than any cutoff. The mark comes last because checking it means opening and parsing
        // the file.
        return modified != 0 && modified < cutoffMs && hasAutoSaveMark (file);
    }

    namespace
    {
        juce::uint32 readLE32 (juce::InputStream& in) { return (juce::uint32) in.readInt(); }
    }

    juce::int64 trimToWrittenFrames (const juce::File& file)
    {
        const auto fileSize = file.getSize();
        juce::int64 dataSizePos = -1, dataStart = -1;
        int blockAlign = 0;

        {
            // This scope closes the reader before the same file is opened for writing below.
            juce::FileInputStream in (file);
            if (! in.openedOk() || fileSize < 12)
                return -1;

            char tag[4];
            if (in.read (tag, 4) != 4 || std::memcmp (tag, "RIFF", 4) != 0)
                return -1;
            // The stored RIFF size is skipped, since after a failed write it need not match the
            // file. The real file size is used instead.
            readLE32 (in);
            if (in.read (tag, 4) != 4 || std::memcmp (tag, "WAVE", 4) != 0)
                return -1;

            // Walk the chunks up to "data"; "fmt " before it gives the frame size.
            while (in.getPosition() + 8 <= fileSize)
            {
                in.read (tag, 4);
                // Going through an unsigned value keeps chunk sizes above 2 GB from turning
                // negative and moving the walk backwards.
                const auto size = (juce::int64) readLE32 (in);
                const auto body = in.getPosition();

                if (std::memcmp (tag, "fmt ", 4) == 0 && size >= 16)
                {
                    // The frame size follows the format tag, channel count, sample rate and byte
                    // rate, which take 2 + 2 + 4 + 4 bytes.
                    in.skipNextBytes (12);
                    blockAlign = (juce::uint16) in.readShort();
                }
                else if (std::memcmp (tag, "data", 4) == 0)
                {
                    dataSizePos = body - 4;
                    dataStart = body;
                    break;
                }

                // RIFF chunks are padded to an even length, so a chunk of 27 bytes is stepped over
                // as 28.
                in.setPosition (body + size + (size & 1));
            }
        }

        if (dataStart < 0 || blockAlign <= 0)
            return -1;

        // The data chunk must be the last one, because everything from dataStart to the end counts
        // as audio. With 1000 bytes, dataStart 44 and 6 bytes per frame, 159 whole frames stay and
        // the new size is 998.
        const auto frames = juce::jmax<juce::int64> (0, (fileSize - dataStart) / blockAlign);
        const auto dataBytes = frames * blockAlign;
        const auto newSize = dataStart + dataBytes;

        // In place: nothing here needs more space on a full disk.
        juce::FileOutputStream out (file);
        if (! out.openedOk() || ! out.setPosition (4))
            return -1;
        // The RIFF size leaves out its own 8-byte header, so a 998-byte file stores 990.
        out.writeInt ((int) (juce::uint32) (newSize - 8));
        out.setPosition (dataSizePos);
        out.writeInt ((int) (juce::uint32) dataBytes);
        out.flush();
        // truncate cuts at the current position, so the stream has to be moved to newSize first.
        if (out.getStatus().failed() || ! out.setPosition (newSize) || ! out.truncate().wasOk())
            return -1;

        return frames;
    }
}
