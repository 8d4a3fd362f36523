#pragma once

#include "files/RecordingFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

/** Turning a selection of the capture ring into a WAV clip on disk, straight
    from the ring while the audio thread keeps writing it. */
namespace retrograb::clip
{
    /** A half-open range of absolute frame numbers. */
    struct FrameRange
    {
        juce::int64 from = 0, to = 0;
        juce::int64 length() const noexcept { return to - from; }
    };

    /** The frames under a ring-index selection that the ring still holds. A
        selection starting left of the record line ends at it: the part right
        of it is a lap older. */
    FrameRange boundsFor (int selStart, int selEnd, juce::int64 writeCounter, int ringLength) noexcept;

    /** Calls fn (left, right, count) for frames [from, from + count) of the
        ring in order, in pieces of at most chunk frames that never cross the
        ring's end. */
    void forEachSpan (const juce::AudioBuffer<float>& ring, juce::int64 from, juce::int64 count, int chunk,
                      const std::function<bool (const float* left, const float* right, int n)>& fn);

    /** A frame is sound when either sample is above -60 dBFS. */
    inline bool isSound (float left, float right) noexcept
    {
        return std::abs (left) > 0.001f || std::abs (right) > 0.001f;
    }

    /** The range without silent frames at either end, as isSound (frame) says;
        an all-silent range stays whole. Both scans stay inside the range: when
        the sound the forward scan found is gone by the backward one (the
        capture overwrote it meanwhile), nothing. */
    template <typename IsSound>
    std::optional<FrameRange> trimmedBy (FrameRange range, IsSound&& isSound)
    {
        auto first = range.from;
        while (first < range.to && ! isSound (first))
            ++first;

        if (first == range.to)
            return range; // all silent: exported whole

        auto last = range.to - 1;
        while (last > first && ! isSound (last))
            --last;

        if (last == first && ! isSound (first))
            return std::nullopt;

        return FrameRange { first, last + 1 };
    }

    /** The range without silence (no sample above 0.001 in magnitude) at
        either end, found in the ring; an all-silent range stays whole, and a
        range whose sound the capture overwrote during the scan gives nothing. */
    std::optional<FrameRange> trimmedInRing (const juce::AudioBuffer<float>& ring, FrameRange range);

    /** The part of range that was captured and may still be held: nothing at
        or past writeCounter, nothing before heldFrom, nothing before frame 0. */
    FrameRange capturedPart (FrameRange range, juce::int64 writeCounter, juce::int64 heldFrom) noexcept;

    /** A point the clip marks: an absolute frame boundary and its label
        (empty for "Mark n", numbered within the clip). */
    struct CuePoint
    {
        juce::int64 frame = 0;
        juce::String label;
    };

    /** The WAV cue points (a cue chunk and LIST/adtl labels, as JUCE's
        writer takes them) for the cues within range, at offsets from its
        first frame, added to metadata. */
    void addCuePoints (juce::StringPairArray& metadata, const std::vector<CuePoint>& cues, FrameRange range);

    /** What a clip is written from: the ring, and the counters that say which
        of its frames the audio thread may have overwritten meanwhile. */
    struct Source
    {
        const juce::AudioBuffer<float>& ring;
        const std::atomic<juce::int64>& writeCounter;
        const std::atomic<juce::int64>& writeLimit;
        double sampleRate;
        /** Host timeline position of each overview block's first frame, -1 for none; may be null. */
        const std::vector<juce::int64>* hostPositions = nullptr;
        int blockFrames = 256;
        /** Points to mark in the clip, where they fall inside it. */
        std::vector<CuePoint> cues {};
        /** For a clip read off the message thread: held shared around every
            read of the ring, which is rebuilt only while it is held
            exclusively. */
        const juce::ReadWriteLock* rebuildLock = nullptr;
        /** The ring's generation now, and the one the clip was chosen on. */
        const std::atomic<int>* generationNow = nullptr;
        int generation = 0;
        /** Once set, the clip is given up at the next chunk. */
        const std::atomic<bool>* stop = nullptr;
    };

    /** The ring was rebuilt since the clip was chosen. */
    inline bool rebuiltSince (const Source& s) noexcept { return s.generationNow != nullptr && s.generationNow->load() != s.generation; }

    /** Keeps the ring of a source from being rebuilt for one short read. */
    class RingHold
    {
    public:
        explicit RingHold (const Source& s) noexcept : source (s)
        {
            if (source.rebuildLock != nullptr)
                source.rebuildLock->enterRead();
        }

        ~RingHold()
        {
            if (source.rebuildLock != nullptr)
                source.rebuildLock->exitRead();
        }

        /** The ring is still the one the clip was chosen on. */
        bool sameRing() const noexcept { return ! rebuiltSince (source); }

    private:
        const Source& source;
        JUCE_DECLARE_NON_COPYABLE (RingHold)
    };

    /** Whoever writes the clip has given it up. */
    inline bool stopped (const Source& s) noexcept { return s.stop != nullptr && s.stop->load(); }

    /** Where range.from lay on the host's timeline, when the host's transport
        rolled continuously (its position advancing by exactly the frames
        captured) over the whole range; nothing otherwise. Blocks that begin
        before oldestHeld (already overwritten) are not looked at. */
    std::optional<juce::int64> hostTimelinePosition (const std::vector<juce::int64>& hostPositions, int blockFrames,
                                                     int ringLength, FrameRange range, juce::int64 oldestHeld);

    /** The bext description of a clip: whether its time reference is the
        host's timeline or the wall clock (samples since local midnight). */
    juce::String clipDescription (bool onHostTimeline);

    using StreamOpener = std::function<std::unique_ptr<juce::OutputStream> (const juce::File&)>;

    struct Result
    {
        Result() = default;
        Result (juce::File f, files::Failure why, FrameRange held, FrameRange wanted = {})
            : file (std::move (f)), failure (why), frames (held), asked (wanted) {}

        juce::File file; // empty unless written in full
        files::Failure failure = files::Failure::none;
        FrameRange frames; // what the file holds
        /** What was asked for: more than frames when the capture overwrote
            some of it before it could be read (before trimming, for a
            trimmed clip). */
        FrameRange asked;
        bool written() const noexcept { return file != juce::File(); }
    };

    /** Writes range (trimmed of silence when trim is set) as a new
        "Retrograb_<local time>.wav" in folder, marked as a clip with the time
        its first frame was played. The ring is read a chunk at a time, oldest
        first, each chunk checked against the capture once copied: frames the
        audio thread overwrote before they were read are cut from the clip's
        start (result.asked keeps what was asked for), so the file holds
        exactly audio that was played, in order, in both channels. Every
        write, the header and the file size are checked: a clip that cannot be
        written in full leaves no file. An empty range writes nothing and fails
        with none. */
    Result exportClip (const Source& source, FrameRange range, bool trim, int bitDepth,
                       const juce::File& folder, juce::Time now, const StreamOpener& openStream = {});

    /** The same, into a file the user chose: written beside it first and put
        in its place in one rename only once complete, so a failure or a crash
        leaves what was there. afterCreate (for tests) runs once the file
        beside it exists. */
    Result saveClipAs (const Source& source, FrameRange range, int bitDepth,
                       const juce::File& target, juce::Time now, const StreamOpener& openStream = {},
                       const std::function<void (const juce::File&)>& afterCreate = {});

    /** The same for the whole loop up to frame upTo: it starts at the oldest
        frame the ring holds once the copy begins (the capture takes the
        oldest frames one block after another), so only frames overwritten
        after that count as missing from what was asked for. */
    Result saveWholeLoopAs (const Source& source, juce::int64 upTo, int bitDepth,
                            const juce::File& target, juce::Time now, const StreamOpener& openStream = {});

    /** Hands a clip's frames to sink in order, in pieces; returns why it
        stopped early (none when it handed over everything it should). */
    using FrameWalk = std::function<files::Failure (const std::function<bool (const float* left, const float* right, int n)>& sink)>;

    /** Writes a clip of frames frames, handed over by walk, marked as played
        at firstFrame: as a new "Retrograb_<local time>.wav" in folder when
        target is empty, else beside target and put in its place once
        complete, with cues (frames counted from the clip's first) as cue
        points, and as its time reference the host timeline position of its
        first frame when it has one. Nothing is left behind unless every
        frame was written. */
    Result writeWalkedClip (const FrameWalk& walk, juce::int64 frames, double rate, juce::Time firstFrame, int bitDepth,
                            const juce::File& folder, const juce::File& target, juce::Time now, const StreamOpener& openStream = {},
                            const std::vector<CuePoint>& cues = {}, std::optional<juce::int64> hostTimeline = std::nullopt);

    /** Every frame the ring holds, oldest first. */
    FrameRange wholeLoop (juce::int64 writeCounter, int ringLength) noexcept;

    /** Where clips go: "Clips" in the music folder's "Retrograb", which
        survives a reboot (the temporary folder does not). */
    juce::File clipsFolder();
}
