/*
 * Turns requests for clips and marks into jobs for a SaveWorker and marks in the loop. Triggers
 * queued by the audio thread are drained on the message thread, by a timer or by an editor's
 * frames, while OSC packets are parsed on their own thread and posted over. Each request carries a
 * frame and a ring generation, so one made before a rebuild is recognised and dropped. saveLast()
 * fixes the frames in prepare() and queues the job; the worker's result comes back through
 * finished(), which leaves the notice.
 */
#include "HandsFree.h"
#include "history/HistoryClip.h"

#include <cmath>

namespace retrograb::control
{
    HandsFree::HandsFree (std::unique_ptr<CaptureSource> source, bool listenForOsc) : capture (std::move (source))
    {
        jassert (capture != nullptr);
        // Set before the worker and the OSC server are made: the worker's callback copies it just
        // below, and packets copy it from the OSC thread.
        self = this;
        worker = std::make_unique<SaveWorker> (*capture, [weak = self] (SaveOutcome outcome) {
            // Moves the result to the message thread, where finished() may touch the notice and
            // counters. The weak reference is empty if this object went before the message was
            // handled.
            juce::MessageManager::callAsync ([weak, outcome = std::move (outcome)] {
                if (auto* hands = weak.get())
                    hands->finished (outcome);
            });
        });
        if (listenForOsc)
        {
            const auto ports = OscServer::instancePorts();
            osc = std::make_unique<OscServer> ([this] (const void* data, size_t size) { takeOscPacket (data, size); }, ports.from, ports.to);
        }
        watchTriggers();
    }

    HandsFree::~HandsFree()
    {
        stopTimer();
        osc = nullptr;    // its thread is stopped before anything it calls goes
        worker = nullptr; // likewise; a clip it was writing is removed
        // Calls already posted to the message thread can outlive this object; from here on they
        // find an empty reference and do nothing.
        masterReference.clear();
    }

    juce::int64 HandsFree::newestFrame() const
    {
        return capture->newestFrame();
    }

    void HandsFree::say (const juce::String& text, bool failed)
    {
        notice = text;
        noticeFailed = failed;
        // Goes up even when the same text is said twice, so a repeat can be told from the notice
        // before it.
        ++noticeCount;
    }

    void HandsFree::tell (const retrograb::control::ClipOutcome& outcome)
    {
        say (outcome.message(), outcome.failed());
    }

    int HandsFree::savesPending() const
    {
        return worker->pending();
    }

    bool HandsFree::saveLast (juce::int64 end, double seconds, int generation)
    {
        using retrograb::control::ClipAction;
        using retrograb::control::ClipOutcome;
        namespace control = retrograb::control;
        // Frame numbers mean something only within one generation. This early look turns a stale
        // request away before it reaches the save limiter.
        if (generation >= 0 && generation != capture->generation())
        {
            tell (ClipOutcome::notWritten (ClipAction::saveLast, retrograb::files::Failure::loopReset));
            return false;
        }
        if (capture->ringLength() <= 0 || capture->newestFrame() <= 0)
        {
            tell (ClipOutcome::notWritten (ClipAction::saveLast, retrograb::files::Failure::none));
            return false;
        }

        // Each save writes up to the whole loop: saves are limited, not datagrams or notes.
        if (! saves.allow (juce::Time::getMillisecondCounterHiRes()))
        {
            tell (ClipOutcome::refused (ClipAction::saveLast, ClipOutcome::Result::tooManySaves));
            return false;
        }
        // Checked before prepare(), which may copy seconds of audio for a job that could not be
        // queued.
        if (worker->pending() >= SaveWorker::maxPending)
        {
            tell (ClipOutcome::refused (ClipAction::saveLast, ClipOutcome::Result::savesStillBusy));
            return false;
        }

        SaveJob job;
        // A negative length stands for the user's setting, read at this moment. A length of zero
        // or less that reaches prepare() means the whole loop.
        if (! prepare (job, end, control::usableSeconds (seconds < 0.0 ? capture->clipSettings().saveLastSeconds.load() : seconds)))
        {
            tell (ClipOutcome::notWritten (ClipAction::saveLast, retrograb::files::Failure::none));
            return false;
        }
        // The ring may have been rebuilt since the check at the top. job.generation was read under
        // the rebuild lock together with the frames, so this comparison is the one that decides.
        if (generation >= 0 && generation != job.generation)
        {
            tell (ClipOutcome::notWritten (ClipAction::saveLast, retrograb::files::Failure::loopReset));
            return false;
        }
        return worker->add (std::move (job));
    }

    bool HandsFree::prepare (SaveJob& job, juce::int64 end, double seconds)
    {
        job.seconds = seconds;
        job.bitDepth = capture->bitDepth();
        job.folder = clipsFolder();
        job.now = juce::Time::getCurrentTime();
        job.autoSaveFolder = capture->autoSaveFolder();
        job.instanceId = capture->instanceId();
        job.openStream = openClipStream;
        job.spaceOf = spaceOf;
        // Marks are copied because the list can change while the job waits. They are not narrowed
        // to the clip's span here.
        for (const auto& m : currentMarks())
            job.cues.push_back ({ m.frame, m.label });

        const auto now = capture->ring();
        // Held to the end of the function, so the length, counters, copied audio and host position
        // all belong to one generation of the ring.
        const juce::ScopedReadLock sl (*now.rebuildLock);
        job.generation = now.generationNow->load();
        job.rate = capture->sampleRate();
        const auto length = (juce::int64) capture->ringLength();
        const auto counter = now.writeCounter.load();
        if (length <= 0 || ! (job.rate > 0.0))
            return false;

        // What the loop held of the frames asked for when the trigger fired: a
        // loop's length back from end at most.
        job.end = juce::jlimit<juce::int64> (0, counter, end);
        // With a 480000-frame loop at 48000 Hz and end at 1000000, 4 s asks for 192000 frames and
        // starts at 808000; zero seconds asks for the full length and starts at 520000.
        const auto asked = seconds <= 0.0 ? length : (juce::int64) std::llround (seconds * job.rate);
        job.wantedFrom = juce::jmax<juce::int64> (0, job.end - length, job.end - asked);
        if (job.end <= job.wantedFrom)
            return false;

        // More than the ring holds reaches back into the auto-saved files.
        const auto held = job.end - juce::jmax<juce::int64> (0, counter - length);
        // held counts from the oldest frame still in the ring now, so a trigger handled late has
        // less. With the counter and end at 1000000 and a 480000-frame loop, 480000 are held;
        // asking for 30 s (1440000 frames) reaches back, provided there is an auto-save folder. A
        // whole-loop request does not.
        job.reachBack = seconds > 0.0 && (double) asked > (double) held + 0.5 && job.autoSaveFolder.isNotEmpty();

        // The oldest frames held are the next the capture overwrites: those the
        // clip takes are copied now, so the worker may take its time over them.
        // Held already: the read takes no lock of its own.
        const retrograb::clip::Source ring { now.ring, now.writeCounter, now.writeLimit, job.rate };
        const auto headFrames = (juce::int64) std::llround (headSeconds * job.rate);
        // The capture keeps writing during the copy, so a read can fail because its frames were
        // just overwritten. Each new attempt reads the write limit again and starts later if need
        // be. After four failures the head stays empty and the job goes ahead without it.
        for (int attempt = 0; attempt < 4; ++attempt)
        {
            // With writeLimit at 1000512 and a 480000-frame loop, frames below 520512 are gone and
            // the 5 s head ends at 760512. A whole-loop clip copies 240000 frames from 520512; a
            // clip starting at 808000 lies beyond the head and copies none.
            const auto overwrittenBelow = now.writeLimit.load() - length;
            job.headFrom = juce::jmax (job.wantedFrom, overwrittenBelow);
            const auto headEnd = juce::jmin (job.end, overwrittenBelow + headFrames);
            job.head.setSize (2, (int) juce::jmax<juce::int64> (0, headEnd - job.headFrom), false, false, true);
            if (job.head.getNumSamples() == 0
                || retrograb::history::readRingFrames (ring, job.headFrom, job.head.getNumSamples(), job.head.getWritePointer (0), job.head.getWritePointer (1)))
                break;
            job.head.setSize (2, 0);
        }

        static const std::vector<juce::int64> noPositions;
        job.hostTimeline = retrograb::clip::hostTimelinePosition (now.hostPositions != nullptr ? *now.hostPositions : noPositions, now.blockFrames, (int) length,
                                                                  { job.wantedFrom, job.end }, now.writeLimit.load() - length);
        // Wall-clock time of the first wanted frame, counted back from now: 192000 frames behind
        // the counter at 48000 Hz is 4000 ms ago. It counts from the counter, not from job.end, as
        // the trigger may have fired a while before.
        job.wantedFromMs = (double) job.now.toMilliseconds() - (double) (counter - job.wantedFrom) * 1000.0 / job.rate;
        return true;
    }

    void HandsFree::finished (const SaveOutcome& outcome)
    {
        lastResult = outcome.result;
        ++finishedSaves;
        tell (outcome.outcome);
    }

    void HandsFree::mark (juce::int64 frame, const juce::String& label, int generation)
    {
        // Read once, so the loop's mark and the file's mark carry the same generation. A stale
        // mark is dropped without a notice.
        const int current = capture->generation();
        if (generation < 0 || generation == current)
        {
            marks.add (frame, label, current);
            // The file that gets this frame carries the mark too, so History keeps it.
            capture->addMark (frame, current, label);
        }
    }

    void HandsFree::removeMark (juce::int64 frame)
    {
        marks.remove (frame);
        capture->removeMark (frame, capture->generation());
    }

    const std::vector<retrograb::control::Mark>& HandsFree::currentMarks()
    {
        // Pruning happens on reading, so marks whose frames have left the ring go at the next
        // call. The reference is to the live list, which later marks and prunes change.
        marks.prune (capture->newestFrame(), capture->ringLength(), capture->generation());
        return marks.all();
    }

    void HandsFree::drainTriggers()
    {
        retrograb::control::TriggerEvent event;
        while (capture->popTrigger (event))
        {
            // The frame and generation come from the event, not from now, so a late drain still
            // saves or marks the moment of the trigger. The -1.0 picks the user's saved length.
            if (event.action == retrograb::control::Action::saveLast)
                saveLast (event.frame, -1.0, event.generation);
            else
                mark (event.frame, {}, event.generation);
        }
    }

    void HandsFree::timerCallback()
    {
        drainTriggers();
        watchTriggers();
    }

    bool HandsFree::wantsDraining() const
    {
        return capture->midiTriggersListening();
    }

    void HandsFree::watchTriggers()
    {
        const bool ownTimer = wantsDraining() && ! drainedByFrames;
        // Started only when it is not running: starting a running timer again restarts its
        // countdown, so frequent calls could keep putting off the next drain.
        if (ownTimer && ! isTimerRunning())
            startTimer (drainIntervalMs);
        else if (! ownTimer && isTimerRunning())
        {
            drainTriggers(); // what fired before a forget still counts
            stopTimer();
        }
    }

    void HandsFree::setDrainedByFrames (bool on)
    {
        // Switching on makes watchTriggers() drain once and stop a running timer; switching off
        // starts it again if a trigger is still listened for.
        drainedByFrames = on;
        watchTriggers();
    }

    juce::String HandsFree::oscStatus() const
    {
        if (osc == nullptr || osc->port() == 0)
        {
            const auto ports = OscServer::instancePorts();
            return "OSC: no free port from " + juce::String (ports.from) + " to " + juce::String (ports.to);
        }
        return "OSC: 127.0.0.1:" + juce::String (osc->port());
    }

    void HandsFree::takeOscPacket (const void* data, size_t size)
    {
        const auto parsed = retrograb::control::commandFrom (data, size);
        if (! parsed.has_value())
            return; // malformed or not ours: ignored
        const auto command = *parsed;

        // The moment the message arrived, not the one the message thread gets to it.
        const auto generation = capture->generation();
        // Read after the generation on purpose: if a rebuild falls between the two, the frame is
        // paired with the old generation and gets refused later. The other order could pass an old
        // frame off as one of the new ring.
        const auto frame = newestFrame();
        const auto now = juce::Time::getMillisecondCounterHiRes();
        const bool save = command.kind == retrograb::control::OscCommand::Kind::saveLast;
        // Marks are limited too, so a flood cannot bury the message thread.
        if (! (save ? oscSaves : oscMarks).allow (now))
            return;

        // Only copies travel with the call, since data belongs to the receiving thread and may be
        // gone by the time it runs.
        juce::MessageManager::callAsync ([weak = self, command, frame, generation, save] {
            if (auto* hands = weak.get())
            {
                // A length of zero or less becomes -1, the saved Save Last length, so a message
                // cannot ask for the whole loop by sending zero. The save still has to pass the
                // shared limiter in saveLast().
                if (save)
                    hands->saveLast (frame, command.seconds > 0.0 ? command.seconds : -1.0, generation);
                else
                    hands->mark (frame, command.label, generation);
            }
        });
    }
}
