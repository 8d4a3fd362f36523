#pragma once

#include "control/Marks.h"
#include "control/OscCommands.h"
#include "control/SaveLast.h"
#include "files/ClipExport.h"
#include "OscServer.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <optional>

class RetrograbProcessor;

/**
    Save Last and marks, whoever asks: the menu, a key, an OSC message or a
    MIDI trigger the audio thread queued. Runs on the message thread, with or
    without an editor; what it did is left as a notice for the strip.
*/
class HandsFree : private juce::Timer
{
public:
    explicit HandsFree (RetrograbProcessor& processor, bool listenForOsc = true);
    ~HandsFree() override;

    /** Writes the frames ending (exclusive) at end into the clips folder:
        seconds' worth, the saved Save Last length when seconds is negative,
        or all that is held when that is less. A frame of another ring
        generation than the current one (-1: the current) names audio that
        is gone: nothing is written, and the strip says so. */
    retrograb::clip::Result saveLast (juce::int64 end, double seconds = -1.0, int generation = -1);
    /** Save Last ending at the newest captured frame. */
    retrograb::clip::Result saveLastNow() { return saveLast (newestFrame()); }

    /** Drops a mark at frame, with an optional label; one asked for on a
        ring since rebuilt (generation, -1 for the current) is dropped. */
    void mark (juce::int64 frame, const juce::String& label = {}, int generation = -1);
    /** A mark at the newest captured frame. */
    void markNow() { mark (newestFrame()); }

    /** Acts on every trigger the audio thread queued; the timer calls it. */
    void drainTriggers();

    /** Runs the queue's timer only while a MIDI trigger is learned or a
        learn waits, so an instance without one wakes nobody, and not while
        an editor's frames drain the queue. Call after the triggers change on
        this side (learn, forget, a loaded state). */
    void watchTriggers();
    /** A MIDI trigger is learned or a learn waits: the queue may fill. */
    bool wantsDraining() const;

    /** How often the queue is drained: often enough that a pedal's mark shows
        at once; the frames a save takes were fixed on the audio thread, so a
        later look loses nothing. */
    static constexpr int drainIntervalMs = 50;

    /** An editor drains the queue while on (in each of its frames, every
        drainIntervalMs or sooner, or on the display's blanks while hidden);
        the queue's own timer rests. */
    void setDrainedByFrames (bool on);
    /** The queue's own timer runs. */
    bool drainsOnItsOwn() const noexcept { return isTimerRunning(); }

    /** The marks the ring still holds, oldest first. */
    const std::vector<retrograb::control::Mark>& currentMarks();

    /** "OSC: 127.0.0.1:9470", or why there is none. */
    juce::String oscStatus() const;

    /** Takes one OSC datagram, as the receiving thread does: the frame a
        command names is read as it arrives. One thread at a time (the rate
        limits are that thread's). */
    void takeOscPacket (const void* data, size_t size);

    /** The last thing done or failed, for the strip, and how many were said. */
    juce::String notice;
    int noticeCount = 0;

    /** Where clips go; tests point it elsewhere. */
    std::function<juce::File()> clipsFolder = [] { return retrograb::clip::clipsFolder(); };
    /** Opens the stream a clip is written through; empty for a plain file. */
    retrograb::clip::StreamOpener openClipStream;

private:
    /** Saves seconds back from end when they reach past the ring into the
        auto-saved files; none when end is not in the history's newest audio. */
    std::optional<retrograb::clip::Result> saveFromHistory (juce::int64 end, double seconds);

    void timerCallback() override;
    juce::int64 newestFrame() const;
    bool drainedByFrames = false;
    void say (const juce::String& text);

    RetrograbProcessor& processor;
    retrograb::control::MarkList marks;
    // Only the OSC thread uses these.
    retrograb::control::RateLimit oscSaves { 10, 1000.0 };
    retrograb::control::RateLimit oscMarks { 100, 1000.0 };
    /** Made on the message thread; the OSC thread only copies it. */
    juce::WeakReference<HandsFree> self;
    std::unique_ptr<OscServer> osc;

    JUCE_DECLARE_WEAK_REFERENCEABLE (HandsFree)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HandsFree)
};
