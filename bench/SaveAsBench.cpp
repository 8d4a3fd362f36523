// How long "Save Whole Loop As..." holds the message thread with a 15-minute
// loop at 48 kHz: the turn that takes the loop and opens the dialog, against
// writing the same clip on the message thread (what the save did once the
// dialog answered, before the clip was taken on a thread of its own).
#include "editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace
{
    constexpr double rate = 48000.0;
    constexpr double loopSeconds = 900.0;

    juce::File scratch() { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-saveas"); }

    /** A full 15-minute loop of noise whose capture has just lapped it. */
    struct FullLoop
    {
        FullLoop()
        {
            proc.diskRecorder.setFolder ({});
            proc.engine.settings.duration = loopSeconds;
            proc.prepareToPlay (rate, 512);
            juce::Random r (7);
            for (int ch = 0; ch < 2; ++ch)
            {
                auto* d = proc.engine.ring.getWritePointer (ch);
                for (int i = 0; i < proc.engine.ring.getNumSamples(); ++i)
                    d[i] = r.nextFloat() * 1.6f - 0.8f;
            }
            proc.engine.writeCounter = proc.engine.writeLimit = 2LL * proc.getRingLength() + 123;
            proc.diskRecorder.bitDepth = 24;
        }

        RetrograbProcessor proc;
    };

    double secondsSince (std::chrono::steady_clock::time_point t0)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
    }

    void takeTheLoopAndOpenTheDialog (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        scratch().deleteRecursively();
        scratch().createDirectory();
        ::setenv ("XDG_CACHE_HOME", scratch().getChildFile ("cache").getFullPathName().toRawUTF8(), 1);
        FullLoop loop;
        RetrograbEditor editor (loop.proc);
        editor.stopTimer();
        std::function<void (const juce::File&)> answer;
        editor.chooseSaveFile = [&answer] (const juce::File&, std::function<void (const juce::File&)> onChosen) { answer = std::move (onChosen); };
        const auto target = scratch().getChildFile ("loop.wav");

        for (auto _ : state)
        {
            const auto t0 = std::chrono::steady_clock::now();
            editor.saveAs (true);
            state.SetIterationTime (secondsSince (t0));

            // Answered once the clip is written: the next turn starts from a quiet disk.
            while (! editor.pendingSaves->settled())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            answer (target);
            while (! editor.pendingSaves->settled())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
            if (! target.existsAsFile())
                state.SkipWithError ("nothing saved");
            target.deleteFile();
        }
        scratch().deleteRecursively();
    }

    void writeOnTheMessageThread (benchmark::State& state)
    {
        juce::ScopedJuceInitialiser_GUI juce;
        scratch().deleteRecursively();
        scratch().createDirectory();
        FullLoop loop;
        const auto source = loop.proc.clipSource();
        const auto target = scratch().getChildFile ("loop.wav");

        for (auto _ : state)
        {
            const auto t0 = std::chrono::steady_clock::now();
            const auto result = retrograb::clip::saveClipAs (source, retrograb::clip::wholeLoop (loop.proc.engine.writeCounter.load(), loop.proc.getRingLength()),
                                                             24, target, juce::Time::getCurrentTime());
            state.SetIterationTime (secondsSince (t0));
            if (! result.written())
                state.SkipWithError ("nothing saved");
            target.deleteFile();
        }
        scratch().deleteRecursively();
    }
}

BENCHMARK (takeTheLoopAndOpenTheDialog)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (writeOnTheMessageThread)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

BENCHMARK_MAIN();
