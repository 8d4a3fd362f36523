#pragma once

#include "AutoSaveWriter.h"
#include "DiskSpace.h"
#include "PruneMemory.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/**
    Background auto-save: drains the frames the audio thread queues and writes
    them as rolling 30-second stereo WAV or FLAC files into a folder, and prunes
    its own old files there. An empty folder switches auto-save off (the queue
    is still drained).

    Every file is continuous in time: an idle spell (pause, stopped device) or
    audio dropped because the disk fell behind ends the file, and the next audio
    starts a new one, so the capture time in each file's mark holds.
*/
class DiskRecorder : public juce::Thread
{
public:
    static constexpr int queueCapacity = 1048576;
    static constexpr int chunkFrames = 8192;
    static constexpr double secondsPerFile = 30.0;
    /** How often the open file's header is brought up to date, so a killed
        process leaves a readable file. */
    static constexpr juce::uint32 headerRefreshMs = 1000;
    /** A FLAC file's encoded frames are handed to the system and counted in
        its STREAMINFO whenever the writer has emptied the queue, before it
        sleeps (and at least every headerRefreshMs while it catches up on a
        backlog), so a killed process loses only the audio of one wait and the
        encoder's unfinished block (85 ms at 48 kHz). They are synced to the
        disk every headerRefreshMs, as a WAV is: a sync costs the recorder
        thread far more than the hand-over. */
    /** After a file could not be opened, the next attempt waits this long. */
    static constexpr juce::uint32 openRetryMs = 1000;
    /** After a write failed (a full disk), the next file waits this long. */
    static constexpr juce::uint32 writeRetryMs = 5000;
    /** With no audio for this long the open file is finished. */
    static constexpr juce::uint32 idleCloseMs = 2000;
    static constexpr juce::uint32 pruneIntervalMs = 5000;
    /** How long the writer sleeps when the queue is empty. The queue holds
        about 20 s at 48 kHz (5 s at 192 kHz), so this is about waking up
        rarely: each wake writes what gathered meanwhile in one go. */
    static constexpr int idleWaitMs = 200;
    /** The same wait while a FLAC file is open. The encoder's tables and
        buffers have left the caches by every wake, so fewer, larger batches
        cost the thread less; a killed process still loses at most this and
        the encoder's unfinished block, about 0.6 s at 48 kHz. */
    static constexpr int flacWaitMs = 500;
    static constexpr int maxPendingGaps = 64;
    /** How long a push that may wait (audio coming faster than real time)
        waits for room before it drops: well past any disk that still moves. */
    static constexpr int backlogWaitMs = 1000;
    /** How often the auto-save folder's free space is asked; in between, what
        was written is counted off the last answer. */
    static constexpr juce::uint32 spaceCheckMs = 1000;
    /** What the open file's buffer and header may hold beyond what the
        filesystem already counts, kept free on top of each chunk. */
    static constexpr juce::int64 spaceSlackBytes = 65536;

    using Failure = retrograb::files::Failure;
    using Format = retrograb::files::AutoSaveFormat;

    /** What the auto-save is going through, for the strip and the menu. Written
        by the recorder thread (and the drop count by the audio thread); read
        anywhere without waiting. */
    struct Status
    {
        std::atomic<Failure> failure { Failure::none };
        /** Failures seen since the recorder started. */
        std::atomic<int> failures { 0 };
        /** Frames the audio thread could not queue, since the recorder started. */
        std::atomic<juce::int64> framesDropped { 0 };
        /** Millisecond counter when the recorder last met dropped audio; 0 for never. */
        std::atomic<juce::uint32> lastDropMs { 0 };
        /** Millisecond counter when a mark last found no room in its file; 0 for never. */
        std::atomic<juce::uint32> lastMarkLostMs { 0 };
        /** This instance's own files pruning deleted since the recorder started. */
        std::atomic<int> ownFilesPruned { 0 };
    };

    DiskRecorder();
    ~DiskRecorder() override;

    /** Audio thread: queues numFrames of both channels, or drops the whole call
        when they do not fit. Never blocks or allocates. firstFrame is the
        capture's number for the first of them in ring generation: a number
        that does not follow on from the last call's (audio the ring kept but
        the queue never got) or a new ring also ends the file, and so does
        afterPause: capture stood still before these frames, however briefly.
        With mayWait (audio coming faster than real time, where nobody waits
        for the block) a push that does not fit waits up to backlogWaitMs for
        the writer to make room instead of dropping: a file then holds its 30 s
        however fast the audio comes. After one such wait ran out, pushes drop
        at once until one fits again, so a stalled disk does not stall the
        audio thread block after block. */
    void push (const float* left, const float* right, int numFrames, juce::int64 firstFrame, int generation,
               bool afterPause = false, bool mayWait = false) noexcept;
    /** The same for frames that follow on from the last call's. */
    void push (const float* left, const float* right, int numFrames) noexcept;

    /** A file this recorder wrote since it started: which capture frames it
        holds, so the history can tell where a file and the ring hold the
        same audio. */
    struct WrittenFile
    {
        juce::File file;
        int generation = 0;
        juce::int64 firstFrame = 0;
        juce::int64 frames = 0;
        /** The file's frame that holds firstFrame: a new ring while a file is
            written numbers its frames anew, and a second record of the same
            file starts there. */
        juce::int64 fileOffset = 0;
    };
    static constexpr int writtenFilesKept = 64;
    /** The latest files written, oldest first; any thread. */
    std::vector<WrittenFile> writtenFiles() const;
    /** Changes whenever writtenFiles() would answer differently; any thread. */
    juce::uint64 writtenVersion() const noexcept { return writtenChanges.load (std::memory_order_acquire); }

    /** A mark at capture frame `frame` of ring generation, with its label
        (empty for an unnamed one): it goes into the file that gets that
        frame, or the one that ends at it when no file follows. Not for the
        audio thread. */
    void addMark (juce::int64 frame, int generation, const juce::String& label);
    /** Takes a mark out wherever it went: still waiting for its frame, in
        the open file, or in a file this recorder wrote and closed. */
    void removeMark (juce::int64 frame, int generation);
    /** Takes the mark at fileFrame out of one of this instance's auto-save files. */
    void removeFileMark (const juce::File& file, juce::int64 fileFrame);
    /** Marks asked for and not yet done with, beyond which the oldest go. */
    static constexpr int maxPendingMarks = 1024;
    /** Mark requests the thread has not taken yet; tests wait on it. */
    bool marksSettled() const;

    /** Replaces the auto-save folder (empty = off) and tells the thread. */
    void setFolder (const juce::String& path);
    /** A copy of the auto-save folder path. */
    juce::String getFolder() const;

    /** The id this instance's files carry, so that each instance prunes its
        own files by its own Keep; taken by the next file. */
    void setInstanceId (const juce::String& id);
    juce::String getInstanceId() const;

    void run() override;

    /** The name of a new file opened at the given local time, e.g. Retrograb_20250314_093005.wav. */
    static juce::String fileNameFor (juce::Time openedAt, Format format = Format::wav);

    /** What the user is told while auto-save is failing or just lost audio,
        e.g. "Auto-save failed: disk full"; empty while all is well. */
    juce::String statusText (juce::uint32 nowMs) const;
    /** What statusText says for a while after audio was dropped. */
    static constexpr const char* lostAudioText = "Auto-save lost audio: disk too slow";

    /** Opens the stream a new file is written through; tests replace it
        before the first audio arrives to stand in for a failing disk. */
    std::function<std::unique_ptr<juce::OutputStream> (const juce::File&)> openStream;
    /** Asks how much room the folder's filesystem has; tests replace it
        before the first audio arrives to stand in a nearly full disk. */
    retrograb::files::SpaceQuery spaceOf = retrograb::files::diskSpaceAt;

    /** Bits per sample; 32 is float, which FLAC files hold at 24 bits. */
    std::atomic<int> bitDepth { 24 };
    /** The format of the next file. */
    std::atomic<Format> format { Format::wav };
    juce::AbstractFifo fifo { queueCapacity };
    juce::AudioBuffer<float> fifoBuffer { 2, queueCapacity };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<double> keepMinutes { 10.0 };
    juce::CriticalSection lock;
    juce::String folder;
    juce::String instanceId;
    std::atomic<bool> changed { false };
    Status status;

private:
    /** With endMarks, marks on the frame right after the file's last go into it. */
    void closeFile (bool endMarks = true);
    void closeAfterFailure (Failure why);
    /** Closes the writer and forgets the file; returns its handle. */
    retrograb::files::FileHandle dropWriter();
    /** Brings the file up to date (or, when final, completes it and syncs);
        false (with lastWriteFailure set) when that failed. */
    bool finishWrites (bool final, bool sync = true);
    void keepWhatWasWritten (const retrograb::files::FileHandle& file, const juce::String& name, Failure why,
                             const retrograb::files::TrimToWholeFrames& trim);
    /** True while the open file is still reachable under its name in the folder. */
    bool openFileIsInPlace() const;
    void fail (Failure why, juce::uint32 retryMs);
    void openNextFile (int framesQueuedAhead, juce::int64 position);
    void writeChunk (const juce::AudioBuffer<float>& scratch, int numFrames, int framesReady);
    /** The queue position of the first pending gap at or after position (older
        ones are forgotten), or -1 for none. */
    juce::int64 nextGapFrom (juce::int64 position);
    /** Takes the pending gap at position, and what it says; false for none. */
    bool takeGapAt (juce::int64 position);
    void noteDrop();
    /** With handOver, whenever anything was written since the last time. */
    void refreshHeaderIfDue (bool handOver = false);
    void pruneIfDue();
    /** True when frames more still leave auto-save's floor free; else the
        open file is finished and the strip told. */
    bool keepsFloor (int frames);

    /** A mark request, from any thread to this one. */
    struct MarkRequest
    {
        enum class Kind
        {
            add,
            remove,
            removeInFile
        };
        Kind kind = Kind::add;
        juce::int64 frame = 0;
        int generation = 0;
        juce::String label;
        juce::File file;
    };
    /** A mark whose frame the recorder has not written yet. */
    struct PendingMark
    {
        juce::int64 frame = 0;
        int generation = 0;
        juce::String label;
    };
    void takeMarkRequests();
    /** The file this recorder wrote capture frame `frame` of generation into, and where in it. */
    std::optional<std::pair<juce::File, juce::int64>> whereWritten (juce::int64 frame, int generation) const;
    /** Changes the marks of the open file, or of a closed one in place. */
    void editMarksIn (const juce::File& file, const std::function<void (std::vector<retrograb::files::FileMark>&)>& edit);
    /** Puts the marks on capture frames [first, first + n) of generation into
        the open file, whose frames from fileFrame on they are. */
    void placeMarks (juce::int64 first, int n, int generation, juce::int64 fileFrame);
    /** Puts waiting marks on the frame right after the open file's last into it. */
    void placeEndMarks();
    /** Drops waiting marks whose frames went by unwritten. */
    void dropPassedMarks();
    void giveMarksToWriter();

    juce::CriticalSection markRequestLock;
    std::vector<MarkRequest> markRequests;
    std::atomic<bool> markRequestsWaiting { false };
    std::atomic<bool> markRequestBusy { false };
    std::vector<PendingMark> pendingMarks;
    std::vector<retrograb::files::FileMark> openFileMarks;
    /** The capture frame right after the last one written, and its generation. */
    juce::int64 writtenEnd = -1;
    int writtenEndGeneration = -1;

    /** A queue position (counted in frames pushed) where the capture's frame
        numbers start anew: after dropped audio, on a new ring, or at the very
        first frame. */
    struct Gap
    {
        juce::int64 at = 0;
        juce::int64 frame = 0;
        int generation = 0;
        bool dropped = false;
        bool endsFile = false;
    };
    // A tiny queue of its own, audio thread to recorder thread.
    juce::AbstractFifo gapFifo { maxPendingGaps };
    std::array<Gap, maxPendingGaps> gapAt {};
    juce::int64 framesQueued = 0;  // audio thread
    bool gapPending = false;       // audio thread
    bool pushedAny = false;        // audio thread
    bool waitRanOut = false;       // audio thread
    juce::int64 nextPushFrame = 0; // audio thread
    int pushGeneration = 0;        // audio thread
    juce::int64 framesConsumed = 0;
    /** The last gap taken: queue position `at` holds capture frame `frame`. */
    Gap numbering;

    /** Where the file just closed ended, when the next one continues it. */
    struct Continuation
    {
        bool valid = false;
        double rate = 0.0;
        juce::int64 firstMs = 0, timeReference = 0, frames = 0;
    };
    Continuation continuation;
    juce::int64 fileFirstMs = 0, fileTimeReference = 0;

    mutable juce::SpinLock writtenLock;
    std::vector<WrittenFile> written;
    std::atomic<juce::uint64> writtenChanges { 0 };

    std::unique_ptr<retrograb::files::AutoSaveWriter> writer;
    juce::OutputStream* stream = nullptr; // owned by writer
    int waitMs = idleWaitMs;              // for the open file's format
    bool handOverBeforeSleep = false;     // likewise
    juce::File currentFile;
    retrograb::files::FileHandle folderHandle, fileHandle;
    juce::String activeFolder;
    juce::int64 framesInFile = 0;
    juce::uint32 lastPruneMs = 0;
    retrograb::files::PruneMemory pruneMemory;
    std::optional<retrograb::files::DiskSpace> space;
    juce::uint32 spaceAskedMs = 0;

    juce::uint32 lastHeaderMs = 0;
    juce::uint32 lastSyncMs = 0;
    juce::uint32 lastAudioMs = 0;
    bool headerStale = false;
    juce::uint32 retryAfterMs = 0;
    bool waitingToRetry = false;
    Failure lastWriteFailure = Failure::none;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DiskRecorder)
};
