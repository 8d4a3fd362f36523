#pragma once

#include "files/FileMarks.h"
#include "files/RecordingFiles.h"

#include <functional>
#include <optional>
#include <vector>

/** What the History view knows of the auto-save files on disk: which are
    this instance's, when their first frame was captured, how many frames
    they really hold, and which of them follow on without a gap. */
namespace retrograb::history
{
    /** One auto-save file as found on disk. */
    struct FileEntry
    {
        juce::File file;
        /** Size and modification time when read: a change means read again. */
        juce::int64 size = 0, modifiedMs = 0;
        /** Which file it was, so a reader can tell it from a replacement under the same name. */
        juce::uint64 device = 0, inode = 0;
        files::AutoSaveFormat format = files::AutoSaveFormat::wav;
        double rate = 0.0;
        /** Whole frames the file holds (a killed writer's header may say otherwise). */
        juce::int64 frames = 0;
        /** Capture time of the first frame, seconds since 1970 UTC, below the second. */
        double startSeconds = 0.0;
        /** The first frame in frames since local midnight; -1 when the file has none. */
        juce::int64 timeReference = -1;
        juce::String instanceId;
        /** The marks the file carries, oldest first, none past frames. */
        std::vector<files::FileMark> marks;

        double endSeconds() const noexcept { return startSeconds + (double) frames / rate; }
    };

    /** Where a WAV file's samples are, from our own bounded walk of its chunks. */
    struct WavLayout
    {
        double rate = 0.0;
        int channels = 0, bits = 0, blockAlign = 0;
        bool isFloat = false;
        juce::int64 dataStart = 0;
        /** Whole frames present: the header's claim, cut to what the file size allows. */
        juce::int64 frames = 0;
    };

    /** The most frames one file is taken with: over 6 h at 48 kHz, where a
        file of ours holds about 30 s; its peaks stay within 64 MB. */
    inline constexpr juce::int64 maxFileFrames = 1ll << 30;

    /** The most frames a FLAC file is taken with per byte it stores. Our
        writer's blocks of 4096 frames take at least 14 bytes each, digital
        silence included (under 300 frames a byte); a block of 65535 frames
        takes as few, so a claim beyond this is no file of ours. */
    inline constexpr juce::int64 maxFlacFramesPerByte = 512;

    /** The most frames a file of format may hold when storedBytes of it are on disk. */
    juce::int64 maxFramesFor (files::AutoSaveFormat format, juce::int64 storedBytes);

    /** True for what may be history at all, as the file's descriptor says:
        a regular file the user owns (pruning asks the same). */
    bool mayBeHistory (const files::FileInfo& info);

    /** Reads a WAV file's layout; none for anything but 16/24/32-bit PCM or
        32-bit float, mono or stereo, or when a chunk before the samples is
        oversized or runs past the end of the file. Samples end where the
        file's stored bytes do: a sparse tail reads as zeros but is no audio. */
    std::optional<WavLayout> readWavLayout (const files::FileHandle& file);

    /** A FLAC file's STREAMINFO. */
    struct FlacInfo
    {
        double rate = 0.0;
        int channels = 0, bits = 0;
        /** 0 when the writer never got to count them. */
        juce::int64 totalFrames = 0;
    };

    std::optional<FlacInfo> readFlacInfo (const files::FileHandle& file);

    /** Capture time in seconds since 1970 of a first frame from its mark: the
        local date and time give the second, the time reference the fraction.
        None when the date or time cannot be read. */
    std::optional<double> captureSeconds (const files::BextFields& mark, double rate);

    /** An auto-save file (by name and mark) read through a checked descriptor;
        none for anything else, for a link, another account's file, or bytes
        that make no sense. A marked file that claims more frames than
        maxFramesFor allows is none too, and goes into refused when given:
        what it says of itself, with no frames, to be shown as unreadable. */
    std::optional<FileEntry> readEntry (const juce::File& file, FileEntry* refused = nullptr);

    /** Same, for name in an open folder. */
    std::optional<FileEntry> readEntry (const files::FileHandle& folder, const juce::File& file, FileEntry* refused = nullptr);

    /** True when a and b are ordered by capture time, ties by name. */
    bool startsBefore (const FileEntry& a, const FileEntry& b);

    /** This instance's auto-save files in folder, oldest first; none for an
        empty instanceId (files from before marks named their writer are nobody's
        history). Stops early, with what it found so far, once shouldStop says so. */
    std::vector<FileEntry> scanFolder (const juce::File& folder, const juce::String& instanceId,
                                       const std::function<bool()>& shouldStop = {});

    /** True when b's first frame directly follows a's last one: same rate, the
        time reference carried on exactly, and wall-clock times that agree.
        Anything else is a gap in time and must never be spliced. */
    bool continues (const FileEntry& a, const FileEntry& b);
}
