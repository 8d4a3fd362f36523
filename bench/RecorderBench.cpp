// How fast the recorder thread turns queued frames into 24-bit files, as a
// multiple of real time at 192 kHz, against the same frames written directly
// with JUCE's WAV writer on one thread. And what the recorder thread costs
// while it writes audio fed in real time into a folder that already holds
// many files, against the same over an empty folder.
#include "files/DiskRecorder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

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

namespace
{
    constexpr double liveRate = 48000.0;
    constexpr int liveBlock = 512;
    /** The first pass over the folder reads every file; the measured window
        starts after it and holds three later passes. */
    constexpr double settleSeconds = 1.0, windowSeconds = 16.0;
    const juce::String benchInstance = "bench-own-instance";

    juce::File filledFolder()
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-prune-folder");
    }

    /** count small files named as auto-save files, one per 30 s up to a
        minute ago (960 are 8 hours), none due before the Keep of 10 hours:
        half this instance's, a quarter another instance's that recorded its
        Keep, and a quarter with no mark (as a file copied in would be). */
    void fillFolder (const juce::File& dir, int count)
    {
        const auto nowSeconds = juce::Time::currentTimeMillis() / 1000;
        dir.deleteRecursively();
        dir.createDirectory();
        juce::AudioBuffer<float> audio (2, 480);
        audio.clear();
        const auto start = juce::Time (2025, 0, 1, 0, 0, 0);
        for (int i = 0; i < count; ++i)
        {
            const auto opened = start + juce::RelativeTime::seconds (30.0 * i);
            const auto file = dir.getChildFile (retrograb::files::autoSaveName (opened));
            auto out = std::make_unique<juce::FileOutputStream> (file);
            std::unique_ptr<retrograb::files::AutoSaveWriter> writer;
            std::unique_ptr<juce::AudioFormatWriter> plain;
            int error = 0;
            if (i % 4 == 3)
                plain.reset (juce::WavAudioFormat().createWriterFor (out.release(), liveRate, juce::AudioChannelSet::stereo(), 24, {}, 0));
            else
                writer = retrograb::files::createAutoSaveWriter (std::move (out), { retrograb::files::AutoSaveFormat::wav, liveRate, 24, opened, i % 4 == 2 ? "another-instance" : benchInstance, 600.0 },
                                                                 error);
            if (writer != nullptr)
            {
                writer->write (audio.getArrayOfReadPointers(), audio.getNumSamples());
                writer->finish();
            }
            else if (plain != nullptr)
                plain->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
            writer.reset();
            plain.reset();

            const auto modified = (time_t) (nowSeconds - 60 - 30 * (count - 1 - i));
            const struct timespec times[2] = { { modified, 0 }, { modified, 0 } };
            ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0);
        }
    }

    double threadCpuSeconds (juce::Thread& thread)
    {
        clockid_t clock {};
        timespec t {};
        if (pthread_getcpuclockid ((pthread_t) thread.getThreadId(), &clock) != 0 || clock_gettime (clock, &t) != 0)
            return 0.0;
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** The recorder thread's own CPU time over windowSeconds of 48-kHz audio
        pushed in 512-frame blocks at the pace a device would; range(0) files
        were in the folder before it started. */
    void recorderThreadLive (benchmark::State& state)
    {
        const auto dir = filledFolder();
        fillFolder (dir, (int) state.range (0));
        juce::Array<juce::File> before;
        dir.findChildFiles (before, juce::File::findFiles, false);

        juce::AudioBuffer<float> audio (2, liveBlock);
        juce::Random r (5);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < liveBlock; ++i)
                audio.setSample (ch, i, r.nextFloat() * 0.5f - 0.25f);

        double cpuPerSecond = 0.0;
        for (auto _ : state)
        {
            auto rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = liveRate;
            rec->bitDepth = 24;
            rec->keepMinutes = 600.0;
            rec->setInstanceId (benchInstance);
            rec->setFolder (dir.getFullPathName());

            const auto begin = juce::Time::getMillisecondCounterHiRes();
            const auto blockMs = 1000.0 * liveBlock / liveRate;
            double cpuAtStart = -1.0, cpuAtEnd = 0.0;
            for (juce::int64 block = 0;; ++block)
            {
                const auto due = begin + (double) block * blockMs;
                const auto now = juce::Time::getMillisecondCounterHiRes();
                if (due > now)
                    juce::Thread::sleep ((int) std::ceil (due - now));
                rec->push (audio.getReadPointer (0), audio.getReadPointer (1), liveBlock);

                const auto elapsed = (juce::Time::getMillisecondCounterHiRes() - begin) / 1000.0;
                if (cpuAtStart < 0.0 && elapsed >= settleSeconds)
                    cpuAtStart = threadCpuSeconds (*rec);
                if (elapsed >= settleSeconds + windowSeconds)
                {
                    cpuAtEnd = threadCpuSeconds (*rec);
                    break;
                }
            }
            state.SetIterationTime (cpuAtEnd - cpuAtStart);
            cpuPerSecond = 1000.0 * (cpuAtEnd - cpuAtStart) / windowSeconds;
            rec.reset();

            // Only the files that were there before stay for the next round.
            juce::Array<juce::File> now;
            dir.findChildFiles (now, juce::File::findFiles, false);
            for (const auto& f : now)
                if (! before.contains (f))
                    f.deleteFile();
        }
        state.counters["cpuMsPerS"] = cpuPerSecond;
        dir.deleteRecursively();
    }
}

namespace
{
    namespace files = retrograb::files;

    /** One pruning pass over range(0) files as every pass went before the
        memory: each name opened and its mark read. */
    void prunePassReadingEveryFile (benchmark::State& state)
    {
        const auto dir = filledFolder();
        fillFolder (dir, (int) state.range (0));
        int error = 0;
        const auto folder = files::FileHandle::openFolder (dir, error);
        for (auto _ : state)
        {
            const files::PruneRules rules { benchInstance, 600.0, juce::Time::currentTimeMillis() };
            for (const auto& name : folder.names())
                benchmark::DoNotOptimize (files::pruneIfAllowed (folder, name, std::nullopt, rules));
        }
        dir.deleteRecursively();
    }

    /** The same with the memory, 5 s after the last pass: range(1) 0 for a
        folder that did not change, 1 for one that did (listed again). */
    void prunePassRemembering (benchmark::State& state)
    {
        const auto dir = filledFolder();
        fillFolder (dir, (int) state.range (0));
        int error = 0;
        const auto folder = files::FileHandle::openFolder (dir, error);
        files::PruneMemory memory;
        auto now = juce::Time::currentTimeMillis();
        memory.pass (folder, std::nullopt, { benchInstance, 600.0, now });
        memory.pass (folder, std::nullopt, { benchInstance, 600.0, now += 5000 });
        for (auto _ : state)
        {
            if (state.range (1) != 0)
            {
                state.PauseTiming();
                const auto secs = (time_t) (now / 1000);
                const struct timespec times[2] = { { secs, 0 }, { secs, 0 } };
                ::utimensat (AT_FDCWD, dir.getFullPathName().toRawUTF8(), times, 0);
                state.ResumeTiming();
            }
            benchmark::DoNotOptimize (memory.pass (folder, std::nullopt, { benchInstance, 600.0, now += 5000 }));
        }
        dir.deleteRecursively();
    }
}

BENCHMARK (directWriter)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);
BENCHMARK (recorderThread)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (5);
BENCHMARK (recorderThreadLive)->Arg (0)->Arg (960)->Unit (benchmark::kMillisecond)->UseManualTime()->Iterations (1);
BENCHMARK (prunePassReadingEveryFile)->Arg (960)->Unit (benchmark::kMicrosecond);
BENCHMARK (prunePassRemembering)->Args ({ 960, 0 })->Args ({ 960, 1 })->Unit (benchmark::kMicrosecond);
BENCHMARK_MAIN();
