// How fast the recorder thread turns queued frames into 24-bit files, as a
// multiple of real time at 192 kHz, against the same frames written directly
// with JUCE's WAV writer on one thread.
#include "files/DiskRecorder.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr double rate = 192000.0;
    constexpr int seconds = 30;
    constexpr int totalFrames = (int) rate * seconds;
    constexpr int chunk = 4096;

    juce::File scratchFolder()
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-recorder");
    }

    // A fixed seed gives both benchmarks the same samples, and scaling keeps them between -0.8 and
    // 0.8, so nothing clips on the way to 24 bits.
    juce::AudioBuffer<float> makeChunk()
    {
        juce::AudioBuffer<float> b (2, chunk);
        juce::Random r (11);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < chunk; ++i)
                b.setSample (ch, i, r.nextFloat() * 1.6f - 0.8f);
        return b;
    }

    // Work per iteration is counted in frames. The rate counter divides audio seconds by elapsed
    // time, so iterations of 0.5 s each would report 30 / 0.5 = 60 times real time.
    void report (benchmark::State& state)
    {
        state.SetItemsProcessed (state.iterations() * totalFrames);
        state.counters["xRealtime"] = benchmark::Counter ((double) seconds * (double) state.iterations(), benchmark::Counter::kIsRate);
    }

    void directWriter (benchmark::State& state)
    {
        const auto audio = makeChunk();
        const auto dir = scratchFolder();

        for (auto _ : state)
        {
            dir.deleteRecursively();
            dir.createDirectory();
            juce::WavAudioFormat wav;
            // The writer owns the raw stream, and both go at the end of the iteration, so closing
            // the file is part of the timed work.
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (dir.getChildFile ("direct.wav"), 32768),
                                                                                  rate, juce::AudioChannelSet::stereo(), 24, {}, 0));
            for (int done = 0; done < totalFrames; done += chunk)
                writer->writeFromFloatArrays (audio.getArrayOfReadPointers(), 2, chunk);
        }
        dir.deleteRecursively();
        report (state);
    }

    void recorderThread (benchmark::State& state)
    {
        const auto audio = makeChunk();
        const auto dir = scratchFolder();

        for (auto _ : state)
        {
            dir.deleteRecursively();
            auto rec = std::make_unique<DiskRecorder>();
            // Rate and depth are read when a file is opened, so they are set before the folder
            // that lets one open.
            rec->sampleRate = rate;
            rec->bitDepth = 24;
            rec->setFolder (dir.getFullPathName());

            for (int done = 0; done < totalFrames;)
            {
                // push drops a block that doesn't fit, so the loop yields until there is room;
                // otherwise less audio would be written than is reported.
                if (rec->fifo.getFreeSpace() < chunk)
                {
                    juce::Thread::yield();
                    continue;
                }
                rec->push (audio.getReadPointer (0), audio.getReadPointer (1), chunk);
                done += chunk;
            }

            // A chunk stays counted as ready until it has been written, and the destructor doesn't
            // drain the queue, so this wait has to come before the reset.
            while (rec->fifo.getNumReady() > 0)
                juce::Thread::sleep (1);
            rec.reset(); // closes the file
        }
        dir.deleteRecursively();
        report (state);
    }
}

BENCHMARK (directWriter)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);
// The writing happens on another thread, so wall time has to be measured, not this thread's CPU
// time.
BENCHMARK (recorderThread)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);
BENCHMARK_MAIN();
