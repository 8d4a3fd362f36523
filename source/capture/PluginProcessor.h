#pragma once

#include "CaptureEngine.h"
#include "ViewSettings.h"
#include "control/ClipSettings.h"
#include "clip/ClipExport.h"
#include "files/DiskRecorder.h"
#include "history/HistoryPreview.h"
#include "history/Timeline.h"
#include "ring/RingView.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace retrograb::control
{
    class HandsFree;
}

/**
    The plug-in around the capture engine: the host's overrides, the saved
    state, and ownership of the engine, the disk recorder, the History preview
    and hands-free control.
*/
class RetrograbProcessor : public juce::AudioProcessor
{
public:
    using CaptureEngine = retrograb::capture::CaptureEngine;
    static constexpr int overviewBlockFrames = CaptureEngine::overviewBlockFrames;
    static constexpr int previewScratchFrames = CaptureEngine::previewScratchFrames;
    static constexpr juce::int64 noHostPosition = CaptureEngine::noHostPosition;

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

    /** Sizes and empties the ring for the current sampleRate and duration;
        see CaptureEngine::reallocate. */
    void reallocate() { engine.reallocate(); }
    /** Adds up to one block of preview audio to the buffer and advances the preview. */
    void mixPreview (juce::AudioBuffer<float>& buffer) { engine.mixPreview (buffer); }

    int getRingLength() const noexcept { return engine.getRingLength(); }

    /** The ring as the picture reads it, on the message thread. */
    retrograb::RingView ringView() const noexcept { return engine.ringView(); }

    /** Applies a loop length now, reallocating only when it changed, without
        pass-through audio waiting for the allocation. */
    void applyDuration (double newDuration) { engine.setLoopLength (newDuration); }

    /** What a clip of the ring is written from, with the marks it may hold; message thread. */
    retrograb::clip::Source clipSource() const;

    /** The ring as the history sees it right now. */
    retrograb::history::RingState ringState() const { return engine.ringState(); }

    /** This instance's history as it stands: its auto-save files (read from
        disk now) and the ring. */
    retrograb::history::Timeline historyNow() const;

    // Declared in this order so the engine, which feeds the recorder and the
    // History preview, is destroyed before both.
    DiskRecorder diskRecorder;
    /** The History view's Alt preview of audio from the auto-save files. */
    retrograb::history::HistoryPreview historyPreview;
    CaptureEngine engine { diskRecorder, historyPreview, getCallbackLock() };
    retrograb::plugin::ViewSettings view;
    retrograb::control::ClipSettings clips;

    /** Save Last, marks, and the OSC, MIDI and key triggers; message thread. */
    std::unique_ptr<retrograb::control::HandsFree> handsFree;

    /** Why the standalone app's audio device does not run, for the strip;
        empty while nothing is known to be wrong. Message thread only. Not saved. */
    juce::String deviceTrouble;

    /** Counts loaded states once they are fully applied (the loop length
        included); an open editor notices and takes the loaded size and look. */
    std::atomic<int> statesRestored { 0 };

private:
    JUCE_DECLARE_WEAK_REFERENCEABLE (RetrograbProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RetrograbProcessor)
};
