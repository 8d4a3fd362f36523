#pragma once

#include "FileMarks.h"
#include "RecordingFiles.h"

#include <functional>
#include <memory>

namespace retrograb::files
{
    /** Cuts a file back to the whole frames that reached it after a failed
        write; returns the frames kept, -1 when the file cannot be read so. */
    using TrimToWholeFrames = std::function<juce::int64 (const FileHandle&)>;

    /** One auto-save file being written, in either format, through a stream
        the writer owns. */
    class AutoSaveWriter
    {
    public:
        virtual ~AutoSaveWriter() = default;

        /** Appends numFrames of both channels; false when writing failed. */
        virtual bool write (const float* const* channels, int numFrames) = 0;

        /** Hands everything written so far to the system, so a killed
            process leaves a file that plays up to here; with sync, waits
            until it is on the disk too. */
        virtual bool flush (bool sync) = 0;

        /** Completes the file (final header, totals and checksums); nothing
            is written after it. */
        virtual bool finish() = 0;

        /** The marks the file carries from the next flush or finish on, in
            frames of this file, oldest first; returns how many of them it
            has room for (the oldest). */
        virtual int setMarks (const std::vector<FileMark>& marks) = 0;

        /** How to cut the file back once this writer is gone. */
        virtual TrimToWholeFrames trimmer() const = 0;

        /** The stream the file is written through. */
        virtual juce::OutputStream* stream() const = 0;
    };

    /** What a new file is: its format and bits (32 stands for float, which
        FLAC writes as 24), rate and who wrote it. */
    struct AutoSaveFileSettings
    {
        AutoSaveFormat format = AutoSaveFormat::wav;
        double rate = 44100.0;
        int bitDepth = 24;
        juce::Time firstFrame;
        juce::String instanceId;
        double keepMinutes = 10.0;
        /** The first frame's time reference when it must be exact (a file
            continuing the previous one); else it follows from firstFrame. */
        std::optional<juce::int64> timeReference {};
    };

    /** A writer for out, which it owns from then on, even when it returns
        nullptr: because the format refused these settings, or because writing the
        header failed (writeError then holds the errno). */
    std::unique_ptr<AutoSaveWriter> createAutoSaveWriter (std::unique_ptr<juce::OutputStream> out, const AutoSaveFileSettings& wanted, int& writeError);
}
