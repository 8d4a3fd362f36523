// The longest message-thread turn while Save Lasts that reach back past the
// loop run over an auto-save folder of 20,000 files: each save done on the
// message thread (scan, timeline, clip write: what an OSC or MIDI save did)
// against the product's, which fixes the frames there and leaves the rest to
// its worker. Saves are asked for ten times a second, as a flood of OSC
// datagrams would; the product writes at most 4 of them in 10 s, the rest are
// refused on the message thread. A 5-ms timer on the message thread measures
// the longest gap between its callbacks; an audio thread feeds 512-frame
// blocks at 48 kHz in real time throughout.
#include "control/HandsFree.h"
#include "capture/PluginProcessor.h"
#include "files/AutoSaveWriter.h"
#include "history/HistoryClip.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;
    namespace files = retrograb::files;

    constexpr int historyFiles = 20000;
    constexpr double rate = 48000.0;
    constexpr double askedSeconds = 10.0; // twice the 5-s loop

    /** 20,000 short files of this instance, a minute apart, as a week or two of auto-save would leave. */
    void makeHistory (const juce::File& folder, const juce::String& instanceId)
    {
        juce::AudioBuffer<float> frames (2, 480);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < frames.getNumSamples(); ++i)
                frames.setSample (ch, i, 0.1f * std::sin ((float) i * 0.05f + (float) ch));

        const auto newest = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
        for (int k = 0; k < historyFiles; ++k)
        {
            const auto first = newest - juce::RelativeTime::minutes (k);
            const auto file = folder.getChildFile (files::autoSaveName (first));
            int error = 0;
            auto writer = files::createAutoSaveWriter (std::make_unique<juce::FileOutputStream> (file),
                                                       { files::AutoSaveFormat::wav, rate, 16, first, instanceId, 1.0e9, std::nullopt }, error);
            if (writer == nullptr || ! writer->write (frames.getArrayOfReadPointers(), frames.getNumSamples()) || ! writer->finish())
            {
                std::fprintf (stderr, "could not write %s\n", file.getFullPathName().toRawUTF8());
                std::exit (1);
            }
        }
    }

    /** Turns the message loop for ms, and the longest gap between two 5-ms timer callbacks meanwhile. */
    struct GapTimer : juce::Timer
    {
        void timerCallback() override
        {
            const auto now = Clock::now();
            if (started)
                longest = std::max (longest, std::chrono::duration<double, std::milli> (now - last).count());
            last = now;
            started = true;
        }

        Clock::time_point last;
        bool started = false;
        double longest = 0.0;
    };

    struct Rig
    {
        Rig()
        {
            proc.engine.settings.duration = 5.0;
            proc.diskRecorder.keepMinutes = 1.0e9; // the history stays
            proc.diskRecorder.bitDepth = 16;
            proc.prepareToPlay (rate, 512);
            proc.diskRecorder.setFolder (history.getFullPathName());
            proc.handsFree->clipsFolder = [this] { return clips; };
            history.createDirectory();
            clips.createDirectory();
            std::printf ("writing %d history files...\n", historyFiles);
            makeHistory (history, proc.diskRecorder.getInstanceId());

            // 12 s before the saves start, so that 10 s reach back into the recorder's own file.
            juce::MidiBuffer midi;
            for (int done = 0; done < (int) (12 * rate); done += 512)
            {
                juce::AudioBuffer<float> block (2, 512);
                block.clear();
                proc.processBlock (block, midi);
            }
            while (proc.diskRecorder.fifo.getNumReady() > 0)
                juce::Thread::sleep (10);
            juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);

            audio = std::thread ([this] {
                juce::AudioBuffer<float> block (2, 512);
                juce::MidiBuffer none;
                auto next = Clock::now();
                float phase = 0.0f;
                while (! stop.load())
                {
                    for (int i = 0; i < 512; ++i, phase += 0.03f)
                        block.setSample (0, i, 0.2f * std::sin (phase)), block.setSample (1, i, 0.2f * std::cos (phase));
                    {
                        const juce::ScopedLock sl (proc.getCallbackLock());
                        proc.processBlock (block, none);
                    }
                    next += std::chrono::microseconds (10667);
                    std::this_thread::sleep_until (next);
                }
            });
        }

        ~Rig()
        {
            stop = true;
            audio.join();
            base.deleteRecursively();
        }

        /** A save as the message thread did it before the worker: scan, timeline and clip. */
        void saveOnTheMessageThread()
        {
            const auto end = proc.engine.writeCounter.load();
            const auto timeline = proc.historyNow();
            const auto at = timeline.findRingFrame (end);
            if (! at.has_value())
                return;
            const auto& run = timeline.runs[(size_t) at->first];
            const auto from = juce::jmax<juce::int64> (0, at->second - (juce::int64) std::llround (askedSeconds * run.rate));
            retrograb::history::writeHistoryClip (timeline, at->first, from, at->second, proc.clipSource(), 16, clips, {}, juce::Time::getCurrentTime());
        }

        struct Outcome
        {
            double longestMs = 0.0, seconds = 0.0;
            int asked = 0, written = 0;
        };

        /** Asks for a save every 100 ms for askMs, then turns the loop until every save is done. */
        Outcome run (bool onMessageThread, int askMs)
        {
            std::atomic<int> posted { 0 }, done { 0 };
            // The asker stops by itself: a loop that never empties its queue never returns to say so.
            std::thread asker ([&] {
                const auto until = Clock::now() + std::chrono::milliseconds (askMs);
                for (auto next = Clock::now(); next < until; next += std::chrono::milliseconds (100))
                {
                    std::this_thread::sleep_until (next);
                    ++posted;
                    juce::MessageManager::callAsync ([this, onMessageThread, &done] {
                        if (onMessageThread)
                            saveOnTheMessageThread();
                        else
                            proc.handsFree->saveLast (proc.engine.writeCounter.load(), askedSeconds);
                        ++done;
                    });
                }
            });

            GapTimer gaps;
            gaps.startTimer (5);
            const auto start = Clock::now();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (askMs);
            asker.join();
            while (done.load() < posted.load() || proc.handsFree->savesPending() > 0)
                juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
            gaps.stopTimer();

            Outcome o;
            o.longestMs = gaps.longest;
            o.seconds = std::chrono::duration<double> (Clock::now() - start).count();
            o.asked = posted.load();
            for (const auto& f : clips.findChildFiles (juce::File::findFiles, false))
                o.written += f.deleteFile() ? 1 : 0;
            return o;
        }

        juce::File base = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-saves-" + juce::Uuid().toString());
        juce::File history = base.getChildFile ("Auto"), clips = base.getChildFile ("Clips");
        RetrograbProcessor proc;
        std::atomic<bool> stop { false };
        std::thread audio;
    };

    double median (std::vector<double> v)
    {
        std::sort (v.begin(), v.end());
        return v[v.size() / 2];
    }
}

int main()
{
    std::setvbuf (stdout, nullptr, _IOLBF, 0);
    juce::ScopedJuceInitialiser_GUI gui;
    Rig rig;
    {
        const auto t0 = Clock::now();
        const auto timeline = rig.proc.historyNow();
        const auto t1 = Clock::now();
        std::printf ("one scan and timeline: %.0f ms, %zu files, %zu runs\n", std::chrono::duration<double, std::milli> (t1 - t0).count(),
                     timeline.files.size(), timeline.runs.size());
        const auto t2 = Clock::now();
        rig.saveOnTheMessageThread();
        std::printf ("one save on the message thread: %.0f ms\n", std::chrono::duration<double, std::milli> (Clock::now() - t2).count());
        for (const auto& f : rig.clips.findChildFiles (juce::File::findFiles, false))
            f.deleteFile();
    }

    // Interleaved, so the machine's drift weighs on both alike. The saves on
    // the message thread are asked for over 1 s only: each one holds the loop
    // for its whole scan and write, and ten a second would queue for minutes.
    constexpr int repetitions = 5;
    std::vector<double> before, after, beforeSave;
    int writtenAfter = 0, writtenBefore = 0;
    for (int r = 0; r < repetitions; ++r)
    {
        const auto old = rig.run (true, 1000);
        before.push_back (old.longestMs);
        beforeSave.push_back (old.seconds / juce::jmax (1, old.written));
        writtenBefore += old.written;
        // A full 10-s window, then the next one starts with an empty one.
        const auto now = rig.run (false, 10000);
        after.push_back (now.longestMs);
        writtenAfter += now.written;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10000 - (int) (now.seconds * 1000.0) % 10000 + 100);
        std::printf ("run %d: on the message thread %.0f ms longest gap (%d clips, %.2f s each); worker %.1f ms (%d of %d asked written)\n",
                     r + 1, old.longestMs, old.written, old.seconds / juce::jmax (1, old.written), now.longestMs, now.written, now.asked);
    }

    std::printf ("\nlongest message-thread gap, median of %d: on the message thread %.0f ms, with the worker %.1f ms (%.0fx shorter)\n",
                 repetitions, median (before), median (after), median (before) / median (after));
    std::printf ("one save on the message thread took %.2f s (median); clips written: %d before, %d with the worker\n",
                 median (beforeSave), writtenBefore, writtenAfter);
    return 0;
}
