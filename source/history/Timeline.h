#pragma once

#include "files/DiskRecorder.h"
#include "history/HistoryFiles.h"
#include "ring/CaptureRuns.h"

#include <optional>
#include <vector>

/** Everything this instance still holds, as one chronology: its auto-save
    files and then the ring, cut into runs that are continuous in time. */
namespace retrograb::history
{
    /** What the ring holds right now, and where capture began again inside it. */
    struct RingState
    {
        int generation = 0;
        juce::int64 writeCounter = 0;
        int length = 0;
        double rate = 0.0;
        std::vector<ring::RunStart> runStarts;
        /** The wall clock (ms since 1970) at writeCounter, for a ring with no run start. */
        double nowMs = 0.0;

        juce::int64 oldestHeld() const noexcept { return juce::jmax<juce::int64> (0, writeCounter - length); }
        bool holdsAudio() const noexcept { return length > 0 && rate > 0.0 && writeCounter > 0; }
    };

    /** A stretch of a run held in one place: frames [from, from + frames) of
        a file (fileIndex into the files the timeline was built from), or
        absolute capture frames of the ring (fileIndex -1). */
    struct Piece
    {
        int fileIndex = -1;
        juce::int64 from = 0, frames = 0;
        /** Frames of the run before this piece. */
        juce::int64 runOffset = 0;

        bool inRing() const noexcept { return fileIndex < 0; }
    };

    /** Audio continuous in time: each frame follows the last one with nothing
        dropped, paused or missing between. */
    struct Run
    {
        double startSeconds = 0.0, rate = 0.0;
        juce::int64 frames = 0;
        std::vector<Piece> pieces;

        double endSeconds() const noexcept { return startSeconds + (double) frames / rate; }
        /** Capture time of a frame of the run, in seconds since 1970. */
        double secondsAt (juce::int64 frame) const noexcept { return startSeconds + (double) frame / rate; }
    };

    struct Timeline
    {
        std::vector<FileEntry> files;
        /** The files this recorder wrote, and the ring's generation, it was built with. */
        std::vector<DiskRecorder::WrittenFile> written;
        int ringGeneration = 0;
        /** Oldest first. */
        std::vector<Run> runs;

        /** The run holding the capture time t (seconds since 1970), and t's
            frame in it; none when t falls in a gap or outside. */
        std::optional<std::pair<int, juce::int64>> find (double seconds) const;

        /** The run holding absolute ring frame (at its end included), and its frame in it. */
        std::optional<std::pair<int, juce::int64>> findRingFrame (juce::int64 frame) const;
    };

    /** Puts files (this instance's, oldest first) and the ring in one
        chronology. Audio a file and the ring both hold is taken once, from
        the ring: written tells which capture frames this recorder's files
        hold. Files join each other and the ring only where they continue
        without a break. */
    Timeline buildTimeline (std::vector<FileEntry> files, const std::vector<DiskRecorder::WrittenFile>& written, const RingState& ring);

    /** A stretch of a run, split into the pieces that hold it. */
    struct Span
    {
        int fileIndex = -1;
        juce::int64 from = 0, frames = 0;
    };

    /** The pieces holding frames [from, to) of run, in order; frames outside the run are left out. */
    std::vector<Span> spansOf (const Run& run, juce::int64 from, juce::int64 to);
}
