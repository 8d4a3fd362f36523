// How long a clip of a full loop takes from the ring to a closed 24-bit WAV
// file, against JUCE's writer alone on a ready buffer (the least any export
// through it can cost) and the former copy-then-write export. sox on the same
// samples is timed by bench/export_vs_sox.py.
#include "clip/ClipExport.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr double rate = 48000.0;

    juce::File scratch() { return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-export"); }

    /** A full ring of noise, and the counters of a capture that has just lapped it. */
    struct Loop
    {
        explicit Loop (int seconds) : ring (2, (int) rate * seconds)
        {
            juce::Random r (7);
            for (int ch = 0; ch < 2; ++ch)
            {
                auto* d = ring.getWritePointer (ch);
                for (int i = 0; i < ring.getNumSamples(); ++i)
                    d[i] = r.nextFloat() * 1.6f - 0.8f;
            }
            counter = limit = 3LL * ring.getNumSamples() + 123;
        }

        retrograb::clip::FrameRange whole() const { return { counter - ring.getNumSamples(), counter.load() }; }

        juce::AudioBuffer<float> ring;
        std::atomic<juce::int64> counter { 0 }, limit { 0 };
    };

    void exportFromRing (benchmark::State& state)
    {
        Loop loop ((int) state.range (0));
        const retrograb::clip::Source source { loop.ring, loop.counter, loop.limit, rate };
        for (auto _ : state)
        {
            scratch().deleteRecursively();
            const auto result = retrograb::clip::exportClip (source, loop.whole(), false, 24, scratch(), juce::Time::getCurrentTime());
            if (! result.written())
                state.SkipWithError ("export failed");
        }
        scratch().deleteRecursively();
    }

    void writerOnReadyBuffer (benchmark::State& state)
    {
        Loop loop ((int) state.range (0));
        for (auto _ : state)
        {
            scratch().deleteRecursively();
            scratch().createDirectory();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (scratch().getChildFile ("clip.wav"), 1 << 20),
                                                                                  rate, juce::AudioChannelSet::stereo(), 24, {}, 0));
            writer->writeFromFloatArrays (loop.ring.getArrayOfReadPointers(), 2, loop.ring.getNumSamples());
        }
        scratch().deleteRecursively();
    }

    void copyThenWrite (benchmark::State& state)
    {
        // The export as it was: a fresh copy of the selection, then the writer.
        Loop loop ((int) state.range (0));
        const int n = loop.ring.getNumSamples();
        for (auto _ : state)
        {
            scratch().deleteRecursively();
            scratch().createDirectory();
            juce::AudioBuffer<float> clip (2, n);
            const int s = (int) (loop.whole().from % n);
            for (int ch = 0; ch < 2; ++ch)
            {
                clip.copyFrom (ch, 0, loop.ring, ch, s, n - s);
                clip.copyFrom (ch, n - s, loop.ring, ch, 0, s);
            }
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (scratch().getChildFile ("clip.wav"), 32768),
                                                                                  rate, juce::AudioChannelSet::stereo(), 24, {}, 0));
            writer->writeFromFloatArrays (clip.getArrayOfReadPointers(), 2, n);
        }
        scratch().deleteRecursively();
    }
}

BENCHMARK (exportFromRing)->Arg (30)->Arg (300)->Arg (900)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (writerOnReadyBuffer)->Arg (30)->Arg (300)->Arg (900)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (copyThenWrite)->Arg (30)->Arg (300)->Arg (900)->Unit (benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
