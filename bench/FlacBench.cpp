// What the FLAC auto-save saves and costs against WAV, through the real
// recorder, each figure with its WAV baseline measured in the same iteration:
//   - the bytes its files take on a speech and music corpus and on white noise;
//   - the recorder thread's CPU at 48 kHz stereo 24-bit, fed in real time, in
//     points of one core, a WAV and a FLAC recorder side by side.
// The corpus is made by bench/make_flac_corpus.py; RETROGRAB_FLAC_CORPUS names
// its folder (default: flac-corpus in the working folder).
#include "files/DiskRecorder.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <tuple>

namespace
{
    using Format = DiskRecorder::Format;
    constexpr double rate = 48000.0;
    constexpr int cpuSeconds = 20;

    juce::File scratchFolder (const juce::String& name)
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-flac-" + name);
    }

    juce::AudioBuffer<float> readWav (const juce::File& f)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
        juce::AudioBuffer<float> audio;
        if (reader == nullptr || reader->numChannels != 2 || reader->sampleRate != rate)
            return audio;
        audio.setSize (2, (int) reader->lengthInSamples);
        reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
        return audio;
    }

    /** The corpus's files one after the other; empty when it was not made. */
    const juce::AudioBuffer<float>& corpus()
    {
        static const auto audio = [] {
            const auto dir = juce::File::getCurrentWorkingDirectory().getChildFile (
                juce::SystemStats::getEnvironmentVariable ("RETROGRAB_FLAC_CORPUS", "flac-corpus"));
            juce::AudioBuffer<float> all (2, 0);
            for (const auto* name : { "speech.wav", "music.wav" })
            {
                const auto part = readWav (dir.getChildFile (name));
                if (part.getNumSamples() == 0)
                    return juce::AudioBuffer<float> (2, 0);
                const int at = all.getNumSamples();
                all.setSize (2, at + part.getNumSamples(), true);
                for (int ch = 0; ch < 2; ++ch)
                    all.copyFrom (ch, at, part, ch, 0, part.getNumSamples());
            }
            return all;
        }();
        return audio;
    }

    juce::AudioBuffer<float> whiteNoise (int seconds)
    {
        juce::AudioBuffer<float> b (2, (int) rate * seconds);
        juce::Random r (5);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (ch, i, r.nextFloat() * 1.98f - 0.99f);
        return b;
    }

    std::unique_ptr<DiskRecorder> makeRecorder (Format format, const juce::File& dir)
    {
        dir.deleteRecursively();
        auto rec = std::make_unique<DiskRecorder>();
        rec->sampleRate = rate;
        rec->bitDepth = 24;
        rec->format = format;
        rec->setFolder (dir.getFullPathName());
        return rec;
    }

    juce::int64 folderBytes (const juce::File& dir)
    {
        juce::int64 total = 0;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, false))
            total += f.getSize();
        return total;
    }

    /** Records the audio as fast as the recorder takes it; the bytes its files hold. */
    juce::int64 recordedBytes (Format format, const juce::AudioBuffer<float>& audio)
    {
        const auto dir = scratchFolder (format == Format::flac ? "flac" : "wav");
        auto rec = makeRecorder (format, dir);
        constexpr int chunk = 4096;
        for (int done = 0; done < audio.getNumSamples();)
        {
            const int n = juce::jmin (chunk, audio.getNumSamples() - done);
            if (rec->fifo.getFreeSpace() < n)
            {
                juce::Thread::sleep (1);
                continue;
            }
            rec->push (audio.getReadPointer (0, done), audio.getReadPointer (1, done), n);
            done += n;
        }
        while (rec->fifo.getNumReady() > 0)
            juce::Thread::sleep (1);
        rec.reset(); // closes the last file
        const auto bytes = folderBytes (dir);
        dir.deleteRecursively();
        return bytes;
    }

    void sizeAgainstWav (benchmark::State& state, const juce::AudioBuffer<float>& audio)
    {
        if (audio.getNumSamples() == 0)
        {
            state.SkipWithError ("no corpus: run bench/make_flac_corpus.py flac-corpus first");
            return;
        }
        juce::int64 wav = 0, flac = 0;
        for (auto _ : state)
        {
            wav = recordedBytes (Format::wav, audio);
            flac = recordedBytes (Format::flac, audio);
        }
        state.counters["seconds"] = audio.getNumSamples() / rate;
        state.counters["wavMB"] = (double) wav / 1.0e6;
        state.counters["flacMB"] = (double) flac / 1.0e6;
        state.counters["flacPercentOfWav"] = 100.0 * (double) flac / (double) wav;
    }

    void sizeOnSpeechAndMusic (benchmark::State& state) { sizeAgainstWav (state, corpus()); }

    void sizeOnWhiteNoise (benchmark::State& state)
    {
        static const auto noise = whiteNoise (60);
        sizeAgainstWav (state, noise);
    }

    double threadCpuSeconds (juce::Thread& thread)
    {
        clockid_t clock {};
        struct timespec t
        {
        };
        if (pthread_getcpuclockid ((pthread_t) thread.getThreadId(), &clock) != 0 || clock_gettime (clock, &t) != 0)
            return -1.0;
        return (double) t.tv_sec + (double) t.tv_nsec * 1.0e-9;
    }

    /** The WAV and the FLAC recorder's thread CPU, in points of a core, while
        both are fed the same audio side by side in real time: whatever else
        the machine is doing then weighs on both alike. */
    std::pair<double, double> recorderCpuPoints (const juce::AudioBuffer<float>& audio)
    {
        const auto wavDir = scratchFolder ("cpu-wav"), flacDir = scratchFolder ("cpu-flac");
        auto wav = makeRecorder (Format::wav, wavDir);
        auto flac = makeRecorder (Format::flac, flacDir);
        constexpr int block = 480; // 10 ms
        const auto frames = (juce::int64) rate * cpuSeconds;

        const double wavBefore = threadCpuSeconds (*wav), flacBefore = threadCpuSeconds (*flac);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        for (juce::int64 pushed = 0; pushed < frames; pushed += block)
        {
            const int at = (int) (pushed % (audio.getNumSamples() - block));
            for (auto* rec : { wav.get(), flac.get() })
                rec->push (audio.getReadPointer (0, at), audio.getReadPointer (1, at), block);
            const double wait = start + 1000.0 * (double) (pushed + block) / rate - juce::Time::getMillisecondCounterHiRes();
            if (wait > 0.0)
                juce::Thread::sleep ((int) wait);
        }
        while (wav->fifo.getNumReady() > 0 || flac->fifo.getNumReady() > 0)
            juce::Thread::sleep (1);
        const double wavUsed = threadCpuSeconds (*wav) - wavBefore, flacUsed = threadCpuSeconds (*flac) - flacBefore;
        wav.reset();
        flac.reset();
        wavDir.deleteRecursively();
        flacDir.deleteRecursively();
        return { 100.0 * wavUsed / cpuSeconds, 100.0 * flacUsed / cpuSeconds };
    }

    void recorderCpuAt48kStereo24 (benchmark::State& state)
    {
        const auto& audio = corpus().getNumSamples() > 0 ? corpus() : []() -> const juce::AudioBuffer<float>& {
            static const auto noise = whiteNoise (30);
            return noise;
        }();
        double wav = 0.0, flac = 0.0;
        for (auto _ : state)
            std::tie (wav, flac) = recorderCpuPoints (audio);
        state.counters["wavCpuPoints"] = wav;
        state.counters["flacCpuPoints"] = flac;
        state.counters["flacMinusWavPoints"] = flac - wav;
    }
}

BENCHMARK (sizeOnSpeechAndMusic)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (sizeOnWhiteNoise)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (recorderCpuAt48kStereo24)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1)->Repetitions (5);
BENCHMARK_MAIN();
