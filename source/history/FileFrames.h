#pragma once

#include "HistoryFiles.h"

#include <functional>
#include <memory>

namespace retrograb::history
{
    /**
        Reads frames of one auto-save file, WAV or FLAC, through a descriptor
        checked against the entry it was found as. A read either delivers
        every frame asked for or fails: a clip cut from a file that went away
        or shrank must fail, never come out partly silent.

        Not thread-safe; one reader per thread (clip export, preview reader).
    */
    class FileFrames
    {
    public:
        /** Opens the file of entry; nullptr, with why set to the reason the
            user is shown ("file gone", ...), when it is not the file read then.
            Once shouldStop says so, reads fail with readFailure::stopped, a
            read inside the decoder included: a thread asked to exit gets out. */
        static std::unique_ptr<FileFrames> open (const FileEntry& entry, juce::String& why,
                                                 std::function<bool()> shouldStop = {});

        ~FileFrames();

        /** Reads frames [from, from + n) as float into left and right (a mono
            file gives the same to both). False, with error() set, when any
            of them cannot be read; the buffers then hold nothing usable. */
        bool read (juce::int64 from, int n, float* left, float* right);

        /** Why the last read failed. */
        const juce::String& error() const noexcept { return why; }

        const FileEntry& entry() const noexcept { return fileEntry; }

        struct Source;

    private:
        FileFrames (const FileEntry& entry, files::FileHandle handle, std::unique_ptr<Source> source, std::function<bool()> shouldStop);
        bool fail (const juce::String& reason);

        FileEntry fileEntry;
        files::FileHandle handle;
        std::function<bool()> shouldStop;
        std::unique_ptr<Source> source;
        juce::String why;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FileFrames)
    };

    /** Reasons a read fails, as the strip and the menu show them. */
    namespace readFailure
    {
        inline const juce::String gone = "file gone";
        inline const juce::String replaced = "file replaced";
        inline const juce::String shorter = "file shorter than expected";
        inline const juce::String unreadable = "file unreadable";
        inline const juce::String noMemory = "not enough memory";
        /** The reader was asked to stop: no fault of the file's. */
        inline const juce::String stopped = "stopped";
    }
}
