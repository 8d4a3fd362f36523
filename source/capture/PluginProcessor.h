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

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class HandsFree;

/**
    The plug-in: passes audio through unchanged while keeping the latest loop in
    a two-channel capture ring with a coarse peak overview, feeds the disk
    recorder, mixes the Alt preview, and owns every saved setting.
*/
class RetrograbProcessor : public juce::AudioProcessor
{
public:
    static constexpr int overviewBlockFrames = retrograb::RingView::overviewBlockFrames;
    /** Frames the preview replay keeps without reading the ring again. */
    static constexpr int previewScratchFrames = 32768;

    RetrograbProcessor();
    ~RetrograbProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double rate, int blockSize) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Sizes and empties the ring for the current sampleRate and duration.
        When that much memory cannot be had, the loop falls back to the 30 s
        default (and to no capture at all if even that fails); the process
        never ends over it. */
    void reallocate();
    /** Adds up to one block of preview audio to the buffer and advances the preview. */
    void mixPreview (juce::AudioBuffer<float>& buffer);

    int getRingLength() const noexcept { return ring.getNumSamples(); }

    /** The ring as the picture reads it, on the message thread. */
    retrograb::RingView ringView() const noexcept { return { ring, overview, writeCounter.load(), ringGeneration.load() }; }

    /** Applies a loop length now, reallocating only when it changed. The new
        ring is built before the callback lock is taken and swapped in under it,
        so pass-through audio never waits for the allocation. */
    void applyDuration (double newDuration);

    /** Called with the frame count before every ring allocation; tests throw
        std::bad_alloc from it to stand in for an exhausted memory. */
    std::function<void (int frames)> beforeRingAllocation;

    DiskRecorder diskRecorder;

    // The saved settings; their values, new and loaded, come from the settings table.
    std::atomic<bool> muteOutput {};
    std::atomic<bool> capturePlayback {};
    std::atomic<bool> autoTrim {};
    std::atomic<int> inputMode {};
    std::atomic<double> viewSeconds {};
    std::atomic<int> uiW {};
    std::atomic<int> uiH {};
    std::atomic<int> fps {};
    std::atomic<bool> openGL {};
    std::atomic<int> theme {};
    std::atomic<int> visualMode {};
    std::atomic<float> displayGain {};
    std::atomic<double> duration {};
    std::atomic<double> saveLastSeconds {};
    std::atomic<int> midiSaveTrigger {};
    std::atomic<int> midiMarkTrigger {};

    /** Learns and matches the MIDI triggers on the audio thread. */
    retrograb::control::MidiTriggers midiTriggers { midiSaveTrigger, midiMarkTrigger };
    /** Triggers that fired on the audio thread, for the message thread to act on. */
    retrograb::control::TriggerQueue triggerQueue;
    /** Save Last, marks, and the OSC, MIDI and key triggers; message thread. */
    std::unique_ptr<HandsFree> handsFree;

    /** What a clip of the ring is written from, with the marks it may hold; message thread. */
    retrograb::clip::Source clipSource() const;

    /** The History view's Alt preview of audio from the auto-save files. */
    retrograb::history::HistoryPreview historyPreview;

    /** The ring as the history sees it right now: what it holds and where
        capture began again inside it. */
    retrograb::history::RingState ringState() const;

    /** This instance's history as it stands: its auto-save files (read from
        disk now) and the ring. */
    retrograb::history::Timeline historyNow() const;

    juce::AudioBuffer<float> ring;
    std::vector<float> overview;
    /** For each overview block, the host's timeline position (in samples) of
        its first frame, or noHostPosition when the host's transport was not
        rolling or gave no position. */
    std::vector<juce::int64> hostPositions;
    static constexpr juce::int64 noHostPosition = -1;
    int overviewBlocks = 0;
    int accBlock = 0;
    std::array<float, 4> accPeaks {};
    /** Audio thread: capture was paused since the last frames went to disk. */
    bool pausedSinceLastPush = false;
    std::atomic<juce::int64> writeCounter { 0 };
    /** The frame count the block being captured will reach: stored before the
        block's frames go into the ring (writeCounter after), so a reader on
        another thread can tell which slots may already hold newer audio. */
    std::atomic<juce::int64> writeLimit { 0 };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<juce::int64> previewPos { -1 };
    std::atomic<juce::int64> previewEnd { 0 };

    /** Why the standalone app's audio device does not run, for the strip;
        empty while nothing is known to be wrong. Message thread only. Not saved. */
    juce::String deviceTrouble;

    /** Where "Save ... As..." last saved, offered again next time; message thread only. Not saved. */
    juce::File lastSaveFolder;

    /** Suspends capture (ring, overview, counter, disk) while mute and preview go on. Not saved. */
    std::atomic<bool> paused { false };

    /** Counts the audio blocks that reached processBlock, paused or not; the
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

    /** Counts loaded states once they are fully applied (the loop length
        included); an open editor notices and takes the loaded size and look. */
    std::atomic<int> statesRestored { 0 };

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

    /** The host timeline position of the block's first frame, or noHostPosition. */
    juce::int64 hostPositionNow() const noexcept;

    /** Allocates and clears storage for length frames; false when memory ran out. */
    bool buildStorage (int length, Storage& storage);
    /** Storage for the current rate and wanted loop length, falling back as reallocate() says. */
    Storage buildStorageFor (double rate, double& loopSeconds);
    /** Puts storage in place of the live ring in constant time; the old one ends up in storage. */
    void swapStorage (Storage& storage);
    void captureBlock (const juce::AudioBuffer<float>& buffer);
    void pushToDisk (juce::int64 firstFrame, int numFrames);
    /** Queues the triggers the block's MIDI fires, each at firstFrame plus its
        offset in the block (all at firstFrame when nothing was captured). */
    void queueTriggers (const juce::MidiBuffer& midi, juce::int64 firstFrame, int numFrames, bool captured) noexcept;
    /** Plays the preview frames of this block again into an output muted
        after they were captured, without advancing the preview. */
    void replayPreview (juce::AudioBuffer<float>& buffer);
    /** Mixes preview frames from absolute frame p on and keeps a copy of them;
        returns how many were added (fewer than the block means finished). */
    int mixPreviewFrames (juce::AudioBuffer<float>& buffer, juce::int64 p);

    // Preview frames of the current block, kept for the replay into a muted
    // output when the preview is also captured.
    /** How fast blocks arrive against the clock; audio thread. */
    retrograb::ring::ArrivalPace arrivalPace;

    juce::AudioBuffer<float> previewScratch { 2, previewScratchFrames };
    juce::int64 lastMixStart = -1;
    int lastMixFrames = 0;
    // What the History view's preview added to the current block, for the same replay.
    juce::AudioBuffer<float> historyScratch { 2, previewScratchFrames };
    int historyMixFrames = 0;
    /** Mixes the History view's preview into the block and keeps what it added. */
    void mixHistoryPreview (juce::AudioBuffer<float>& buffer);

    JUCE_DECLARE_WEAK_REFERENCEABLE (RetrograbProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RetrograbProcessor)
};
