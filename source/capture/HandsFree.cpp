/*
 * Saves the last stretch of audio as a clip, or sets a mark, when a queued trigger, an OSC message
 * or a direct caller asks for it. Each trigger and OSC request carries the frame and ring
 * generation of the moment it was made, so handling it late doesn't shift the clip. Triggers wait
 * in the processor's queue until drainTriggers runs, from a timer here or from elsewhere, while
 * OSC packets are passed on to the message thread. Both paths end in saveLast or mark.
 */
#include "HandsFree.h"
#include "PluginProcessor.h"
#include "history/HistoryClip.h"

HandsFree::HandsFree (RetrograbProcessor& p, bool listenForOsc) : processor (p)
{
    // Set before the OSC server exists, because its callback copies this weak reference.
    self = this;
    if (listenForOsc)
        osc = std::make_unique<OscServer> ([this] (const void* data, size_t size) { takeOscPacket (data, size); });
    watchTriggers();
}

HandsFree::~HandsFree()
{
    stopTimer();
    osc = nullptr; // its thread is stopped before anything it calls goes
    // Calls still queued on the message thread get null from their weak reference after this and
    // do nothing.
    masterReference.clear();
}

juce::int64 HandsFree::newestFrame() const
{
    return processor.writeCounter.load();
}

void HandsFree::say (const juce::String& text)
{
    notice = text;
    // The count rises even when the text is the same as before, so a repeated notice can still be
    // told apart.
    ++noticeCount;
}

retrograb::clip::Result HandsFree::saveLast (juce::int64 end, double seconds, int generation)
{
    // A frame number is only meaningful within the ring generation it was taken in, so a mismatch
    // refuses the clip. A negative generation skips this check.
    if (generation >= 0 && generation != processor.ringGeneration.load())
    {
        say ("Clip not written: " + retrograb::files::describe (retrograb::files::Failure::loopReset));
        return { {}, retrograb::files::Failure::loopReset, {} };
    }

    // Negative seconds stand for the configured length, while zero is reported as the whole loop.
    const double asked = seconds < 0.0 ? retrograb::control::usableSeconds (processor.saveLastSeconds.load()) : seconds;

    // More than the ring holds reaches back into the auto-saved files.
    const auto rate = processor.sampleRate.load();
    // Counted back from end, not from the newest frame. With a write counter of 500000, a ring of
    // 480000 and end at 490000, 470000 frames are held, so 10 s at 48000 Hz goes to the history.
    // The half frame below absorbs rounding.
    const auto heldFrames = end - juce::jmax<juce::int64> (0, processor.writeCounter.load() - processor.getRingLength());
    if (asked > 0.0 && asked * rate > (double) heldFrames + 0.5 && processor.diskRecorder.getFolder().isNotEmpty())
        if (auto result = saveFromHistory (end, asked); result.has_value())
            return *result;

    // Also reached when the history doesn't know the frame; the clip is then limited to what the
    // ring has. A history clip that failed to write has already been returned and is not retried
    // here.
    const auto span = retrograb::control::lastFrames (end, asked, processor.sampleRate.load(), processor.writeCounter.load(), processor.getRingLength());
    const retrograb::clip::FrameRange range { span.from, span.to };

    if (range.length() <= 0)
    {
        say ("Clip not written: nothing captured yet");
        return {};
    }

    // Exactly the frames asked for: no Auto Trim.
    const auto result = retrograb::clip::exportClip (processor.clipSource(), range, false, processor.diskRecorder.bitDepth.load(),
                                                     clipsFolder(), juce::Time::getCurrentTime(), openClipStream);
    if (result.written())
        say ((asked <= 0.0 ? juce::String ("Saved the whole loop: ") : "Saved last " + retrograb::control::lengthLabel (asked) + ": ")
             + result.file.getFileName());
    else
        say ("Clip not written: " + (result.failure == retrograb::files::Failure::none ? juce::String ("nothing captured yet")
                                                                                         : retrograb::files::describe (result.failure)));
    return result;
}

std::optional<retrograb::clip::Result> HandsFree::saveFromHistory (juce::int64 end, double seconds)
{
    const auto timeline = processor.historyNow();
    const auto at = timeline.findRingFrame (end);
    if (! at.has_value())
        return std::nullopt;

    // Back from the frame asked at, but never across a break in time.
    const auto& run = timeline.runs[(size_t) at->first];
    const auto to = at->second;
    // Uses the run's own rate, which may differ from the current one. If only 100000 frames
    // precede the end, 5 s at 48000 Hz is cut to start at 0.
    const auto from = juce::jmax<juce::int64> (0, to - (juce::int64) std::llround (seconds * run.rate));
    const auto result = retrograb::history::writeHistoryClip (timeline, at->first, from, to, processor.clipSource(),
                                                              processor.diskRecorder.bitDepth.load(), clipsFolder(), {},
                                                              juce::Time::getCurrentTime(), openClipStream);
    // The label gives the length left after that cut, not the length asked for.
    if (result.written())
        say ("Saved last " + retrograb::control::lengthLabel ((double) (to - from) / run.rate) + ": " + result.file.getFileName());
    else
        say ("Clip not written: " + (result.failure == retrograb::files::Failure::none ? juce::String ("nothing captured yet")
                                                                                         : retrograb::files::describe (result.failure)));
    return result;
}

void HandsFree::mark (juce::int64 frame, const juce::String& label, int generation)
{
    // A mark from an earlier ring generation is dropped without a notice, because its frame would
    // point at unrelated audio.
    const int current = processor.ringGeneration.load();
    if (generation < 0 || generation == current)
        marks.add (frame, label, current);
}

const std::vector<retrograb::control::Mark>& HandsFree::currentMarks()
{
    // Pruning happens on reading, so the list can be shorter than at the previous call even if
    // nobody removed a mark.
    marks.prune (processor.writeCounter.load(), processor.getRingLength(), processor.ringGeneration.load());
    return marks.all();
}

void HandsFree::drainTriggers()
{
    retrograb::control::TriggerEvent event;
    while (processor.triggerQueue.pop (event))
    {
        // The length isn't part of the event: -1 makes saveLast use the setting as it is when the
        // queue is drained.
        if (event.action == retrograb::control::Action::saveLast)
            saveLast (event.frame, -1.0, event.generation);
        else
            mark (event.frame, {}, event.generation);
    }
}

// Checking again after each drain lets the timer stop itself once nothing needs it.
void HandsFree::timerCallback()
{
    drainTriggers();
    watchTriggers();
}

bool HandsFree::wantsDraining() const
{
    namespace trigger = retrograb::control::trigger;
    return trigger::isValid (processor.midiSaveTrigger.load()) || trigger::isValid (processor.midiMarkTrigger.load())
           || processor.midiTriggers.learningFor() != 0;
}

void HandsFree::watchTriggers()
{
    // The timer runs only while there is something to drain and nobody else does it.
    const bool ownTimer = wantsDraining() && ! drainedByFrames;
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
    // While this is on the timer stays stopped, so the caller has to run drainTriggers regularly
    // or triggers pile up in the queue.
    drainedByFrames = on;
    watchTriggers();
}

juce::String HandsFree::oscStatus() const
{
    if (osc == nullptr || osc->port() == 0)
        return "OSC: no free port from " + juce::String (OscServer::firstPort) + " to " + juce::String (OscServer::lastPort);
    return "OSC: 127.0.0.1:" + juce::String (osc->port());
}

void HandsFree::takeOscPacket (const void* data, size_t size)
{
    const auto parsed = retrograb::control::commandFrom (data, size);
    if (! parsed.has_value())
        return; // malformed or not ours: ignored
    const auto command = *parsed;

    // The moment the message arrived, not the one the message thread gets to it.
    const auto generation = processor.ringGeneration.load();
    // Read after the generation: if the ring is reset between the two loads, the request carries
    // the old generation and is refused later.
    const auto frame = newestFrame();
    const auto now = juce::Time::getMillisecondCounterHiRes();
    // Saves and marks have separate limiters, so a burst of marks can't use up the allowance for
    // saves.
    const bool save = command.kind == retrograb::control::OscCommand::Kind::saveLast;
    // Marks are limited too, so a flood cannot bury the message thread.
    if (! (save ? oscSaves : oscMarks).allow (now))
        return;

    juce::MessageManager::callAsync ([weak = self, command, frame, generation, save]
                                     {
                                         if (auto* hands = weak.get())
                                         {
                                             // Zero or less becomes -1, the configured length, so
                                             // a zero sent over OSC does not reach saveLast as the
                                             // whole loop.
                                             if (save)
                                                 hands->saveLast (frame, command.seconds > 0.0 ? command.seconds : -1.0, generation);
                                             else
                                                 hands->mark (frame, command.label, generation);
                                         }
                                     });
}
