#pragma once

#include "control/MidiTriggers.h"
#include "control/TriggerQueue.h"
#include "clip/ClipExport.h"
#include "files/DiskRecorder.h"
#include "history/HistoryPreview.h"
#include "history/Timeline.h"
#include "ring/ArrivalPace.h"
#include "ring/CaptureRuns.h"
#include "ring/InputLevels.h"
#include "ring/RingView.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <functional>
#include <vector>

namespace retrograb::capture
{
    /** The saved settings the audio thread reads. */
    struct EngineSettings
    {
        std::atomic<double> duration { 30.0 };
        std::atomic<bool> muteOutput {};
        std::atomic<bool> capturePlayback {};
        std::atomic<int> inputMode {};
        std::atomic<int> midiSaveTrigger {};
        std::atomic<int> midiMarkTrigger {};
    };

    /**
        The capture: passes audio through unchanged while keeping the latest
        loop in a two-channel ring with a coarse peak overview, feeds the disk
        recorder, queues the MIDI triggers and mixes the previews. It knows no
        plug-in, editor or saved state.
    */
    class CaptureEngine
    {
    public:
        static constexpr int overviewBlockFrames = retrograb::RingView::overviewBlockFrames;
        /** Frames the preview replay keeps without reading the ring again. */
        static constexpr int previewScratchFrames = 32768;
        static constexpr juce::int64 noHostPosition = -1;

        /** callbackLock is the one the host's audio callback runs under: a new
            loop length is swapped in while holding it. */
        CaptureEngine (DiskRecorder& recorder, history::HistoryPreview& historyPreview, const juce::CriticalSection& callbackLock);

        /** Before audio runs (the host's prepareToPlay): a new rate, or no ring yet, builds the ring. */
        void prepare (double rate);
        /** One block: captured, muted and previewed in place. The play head gives
            the host's timeline position; a non-realtime block waits for the disk. */
        void process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* head, bool nonRealtime);

        /** Sizes and empties the ring for the current sampleRate and duration.
            When that much memory cannot be had, the loop falls back to the 30 s
            default (and to no capture at all if even that fails); the process
            never ends over it. */
        void reallocate();
        /** Applies a loop length now, reallocating only when it changed. The new
            ring is built before the callback lock is taken and swapped in under it,
            so pass-through audio never waits for the allocation. */
        void setLoopLength (double seconds);
        /** Adds up to one block of preview audio to the buffer and advances the preview. */
        void mixPreview (juce::AudioBuffer<float>& buffer);

        /** Plays the ring from frame from until frame end (or the newest frame,
            whichever comes first). The end is stored first, so a block never
            plays the new start against the old end. */
        void startPreview (juce::int64 from, juce::int64 end) noexcept;
        /** Stops the ring preview; a block being mixed finds it stopped. */
        void stopPreview() noexcept;
        /** Suspends or resumes capture; mute and preview go on. */
        void setPaused (bool shouldPause) noexcept;
        void setMuteOutput (bool shouldMute) noexcept;
        void setCapturePlayback (bool shouldCapture) noexcept;
        /** 0 stereo, 1 mono (L+R), 2 left only, 3 right only. */
        void setInputMode (int mode) noexcept;

        int getRingLength() const noexcept { return ring.getNumSamples(); }
        /** The ring as the picture reads it, on the message thread. */
        retrograb::RingView ringView() const noexcept { return { ring, overview, writeCounter.load(), ringGeneration.load() }; }
        /** The ring as the history sees it right now: what it holds and where
            capture began again inside it. */
        history::RingState ringState() const;
        /** What a clip of the ring is written from, without marks; message thread. */
        clip::Source clipSource() const;

        EngineSettings settings;

        /** Called with the frame count before every ring allocation; tests throw
            std::bad_alloc from it to stand in for an exhausted memory. */
        std::function<void (int frames)> beforeRingAllocation;

        /** Learns and matches the MIDI triggers on the audio thread. */
        control::MidiTriggers midiTriggers { settings.midiSaveTrigger, settings.midiMarkTrigger };
        /** Triggers that fired on the audio thread, for the message thread to act on. */
        control::TriggerQueue triggerQueue;

        juce::AudioBuffer<float> ring;
        std::vector<float> overview;
        /** For each overview block, the host's timeline position (in samples) of
            its first frame, or noHostPosition when the host's transport was not
            rolling or gave no position. */
        std::vector<juce::int64> hostPositions;
        int overviewBlocks = 0;
        std::atomic<juce::int64> writeCounter { 0 };
        /** The frame count the block being captured will reach: stored before the
            block's frames go into the ring (writeCounter after), so a reader on
            another thread can tell which slots may already hold newer audio. */
        std::atomic<juce::int64> writeLimit { 0 };
        std::atomic<double> sampleRate { 44100.0 };
        std::atomic<juce::int64> previewPos { -1 };
        std::atomic<juce::int64> previewEnd { 0 };

        /** Suspends capture (ring, overview, counter, disk) while mute and preview go on. Not saved. */
        std::atomic<bool> paused { false };

        /** Counts the audio blocks that reached process, paused or not; the
            editor notices when it stops changing. Wraps around. */
        std::atomic<juce::uint32> blocksArrived { 0 };

        /** Where capture began again after a break in time (pause, stalled
            device, new ring): what splits the ring's audio into continuous runs. */
        retrograb::ring::CaptureRuns captureRuns;

        /** The input's level per captured channel, before the preview is mixed
            in or the output muted; taken by the window's meters. */
        retrograb::ring::InputLevels inputLevels;

        /** Audio has been arriving far faster than its rate for a few seconds (an
            unpaced device, a host's render); the standalone's strip says so. */
        std::atomic<bool> arrivingTooFast { false };
        /** The steady clock (ms) the audio thread times blocks by; tests set it
            before the first block. */
        std::function<double()> audioClockMs;

        /** Counts reallocations, so a reader can tell a new ring from the old one. */
        std::atomic<int> ringGeneration { 0 };
        /** Held exclusively while a rebuilt ring is swapped in, never by the
            audio thread: a thread other than the audio thread that copies frames
            out of the ring (a clip written on a worker, a hands-free save) holds
            it shared around each read, so the ring it reads is never freed under
            it. Taken before the callback lock, never with it held: the audio
            thread never waits behind a reader. */
        juce::ReadWriteLock ringRebuildLock;

        /** The loop length asked for in seconds when memory for it could not be
            had, else 0; the editor says so on the strip. */
        std::atomic<double> loopAllocationFailed { 0.0 };

    private:
        /** A ring and overview built apart from the live ones. */
        struct Storage
        {
            juce::AudioBuffer<float> ring;
            std::vector<float> overview;
            std::vector<juce::int64> hostPositions;
        };

        DiskRecorder& diskRecorder;
        history::HistoryPreview& historyPreview;
        const juce::CriticalSection& callbackLock;

        /** Allocates and clears storage for length frames; false when memory ran out. */
        bool buildStorage (int length, Storage& storage);
        /** Storage for the current rate and wanted loop length, falling back as reallocate() says. */
        Storage buildStorageFor (double rate, double& loopSeconds);
        /** Puts storage in place of the live ring in constant time; the old one ends up in storage. */
        void swapStorage (Storage& storage);
        void captureBlock (const juce::AudioBuffer<float>& buffer, juce::int64 hostStart, bool nonRealtime);
        void pushToDisk (juce::int64 firstFrame, int numFrames, bool nonRealtime);
        /** Queues the triggers the block's MIDI fires, each at firstFrame plus its
            offset in the block (all at firstFrame when nothing was captured). */
        void queueTriggers (const juce::MidiBuffer& midi, juce::int64 firstFrame, int numFrames, bool captured) noexcept;
        /** Plays the preview frames of this block again into an output muted
            after they were captured, without advancing the preview. */
        void replayPreview (juce::AudioBuffer<float>& buffer);
        /** Mixes preview frames from absolute frame p on and keeps a copy of them;
            returns how many were added (fewer than the block means finished). */
        int mixPreviewFrames (juce::AudioBuffer<float>& buffer, juce::int64 p);
        /** Mixes the History view's preview into the block and keeps what it added. */
        void mixHistoryPreview (juce::AudioBuffer<float>& buffer);

        // Audio thread: the overview block being folded and its peaks so far.
        int accBlock = 0;
        std::array<float, 4> accPeaks {};
        /** Audio thread: capture was paused since the last frames went to disk. */
        bool pausedSinceLastPush = false;

        /** How fast blocks arrive against the clock; audio thread. */
        retrograb::ring::ArrivalPace arrivalPace;

        // Preview frames of the current block, kept for the replay into a muted
        // output when the preview is also captured.
        juce::AudioBuffer<float> previewScratch { 2, previewScratchFrames };
        juce::int64 lastMixStart = -1;
        int lastMixFrames = 0;
        // What the History view's preview added to the current block, for the same replay.
        juce::AudioBuffer<float> historyScratch { 2, previewScratchFrames };
        int historyMixFrames = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CaptureEngine)
    };
}
