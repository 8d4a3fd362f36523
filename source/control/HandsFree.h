#pragma once

#include "clip/ClipExport.h"
#include "control/CaptureSource.h"
#include "control/Marks.h"
#include "control/OscCommands.h"
#include "control/OscServer.h"
#include "control/SaveLast.h"
#include "control/SaveWorker.h"

#include <juce_events/juce_events.h>

#include <memory>
#include <optional>

namespace retrograb::control
{
    /**
        Save Last and marks, whoever asks: the menu, a key, an OSC message or a
        MIDI trigger the audio thread queued. Runs on the message thread, with or
        without an editor, and hands the clips to a worker; what it did is left
        as a notice for the strip.
    */
    class HandsFree : private juce::Timer
    {
    public:
        explicit HandsFree (std::unique_ptr<CaptureSource> capture, bool listenForOsc = true);
        ~HandsFree() override;

        /** Asks for a clip of the frames ending (exclusive) at end in the clips
            folder: seconds' worth, the saved Save Last length when seconds is
            negative, or all that is held when that is less. Its frames are fixed
            now; a worker finds them (in the ring, or in the auto-saved files when
            more was asked than the ring holds) and writes them, and the strip
            says what it wrote. A frame of another ring generation than the
            current one (-1: the current) names audio that is gone. False, with
            the reason on the strip, when nothing will be written: nothing
            captured, savesPerWindow saves in the last saveWindowMs, or the
            worker still busy with as many. */
        bool saveLast (juce::int64 end, double seconds = -1.0, int generation = -1);
        /** Save Last ending at the newest captured frame. */
        bool saveLastNow() { return saveLast (newestFrame()); }

        /** Save Lasts written or failed so far, and the last one's result. */
        int savesFinished() const noexcept { return finishedSaves; }
        const retrograb::clip::Result& lastSave() const noexcept { return lastResult; }
        /** Save Lasts waiting for the worker or being written. */
        int savesPending() const;

        /** How far ahead of the capture a save copies its oldest frames at once,
            in seconds: the worker may take that long to reach them. */
        static constexpr double headSeconds = 5.0;

        /** Drops a mark at frame, with an optional label; one asked for on a
            ring since rebuilt (generation, -1 for the current) is dropped. */
        void mark (juce::int64 frame, const juce::String& label = {}, int generation = -1);
        /** A mark at the newest captured frame. */
        void markNow() { mark (newestFrame()); }
        /** Takes the loop's mark at frame out, of the loop and of the auto-save
            files it went into. */
        void removeMark (juce::int64 frame);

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

        /** The last thing done or failed, for the strip, whether it failed (a
            clip cut short by the loop counts), and how many were said. */
        juce::String notice;
        bool noticeFailed = false;
        int noticeCount = 0;

        /** Where clips go; tests point it elsewhere. */
        std::function<juce::File()> clipsFolder = [] { return retrograb::clip::clipsFolder(); };
        /** Opens the stream a clip is written through; empty for a plain file. */
        retrograb::clip::StreamOpener openClipStream;
        /** Asks how much room the clips folder's filesystem has; tests stand in a nearly full one. */
        retrograb::files::SpaceQuery spaceOf = retrograb::files::diskSpaceAt;

    private:
        /** The job for frames ending at end, fixed now; false when there are none. */
        bool prepare (SaveJob& job, juce::int64 end, double seconds);
        void finished (const SaveOutcome& outcome);

        void timerCallback() override;
        juce::int64 newestFrame() const;
        bool drainedByFrames = false;
        void say (const juce::String& text, bool failed = true);
        void tell (const retrograb::control::ClipOutcome& outcome);

        std::unique_ptr<CaptureSource> capture;
        retrograb::control::MarkList marks;
        retrograb::control::RateLimit saves { retrograb::control::savesPerWindow, retrograb::control::saveWindowMs };
        int finishedSaves = 0;
        retrograb::clip::Result lastResult;
        // Only the OSC thread uses these.
        retrograb::control::RateLimit oscSaves { 10, 1000.0 };
        retrograb::control::RateLimit oscMarks { 100, 1000.0 };
        /** Made on the message thread; the OSC thread only copies it. */
        juce::WeakReference<HandsFree> self;
        std::unique_ptr<OscServer> osc;
        std::unique_ptr<SaveWorker> worker;

        JUCE_DECLARE_WEAK_REFERENCEABLE (HandsFree)
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HandsFree)
    };
}
