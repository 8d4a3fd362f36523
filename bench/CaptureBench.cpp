// processBlock at 48 kHz in 512-frame stereo blocks against a baseline that only
// copies the same frames into a ring of the same size.
#include "capture/PluginProcessor.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;

    juce::AudioBuffer<float> makeInput()
    {
        juce::AudioBuffer<float> b (2, blockSize);
        juce::Random r (7);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                b.setSample (ch, i, r.nextFloat() * 2.0f - 1.0f);
        return b;
    }

    void baselineCopy (benchmark::State& state)
    {
        const auto input = makeInput();
        juce::AudioBuffer<float> ring (2, (int) (rate * 30.0));
        ring.clear();
        const int length = ring.getNumSamples();
        int w = 0;

        for (auto _ : state)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                const int first = juce::jmin (blockSize, length - w);
                ring.copyFrom (ch, w, input, ch, 0, first);
                if (first < blockSize)
                    ring.copyFrom (ch, 0, input, ch, first, blockSize - first);
            }
            w = (w + blockSize) % length;
            benchmark::DoNotOptimize (ring.getReadPointer (0));
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed (state.iterations() * blockSize);
    }

    // The block is processed in place; it passes through unchanged, so every
    // iteration captures the same audio.
    void processBlockInPlace (benchmark::State& state)
    {
        auto block = makeInput();
        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.engine.settings.inputMode = (int) state.range (0);
        proc.prepareToPlay (rate, blockSize);
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            proc.processBlock (block, midi);
            benchmark::DoNotOptimize (block.getReadPointer (0));
        }
        state.SetItemsProcessed (state.iterations() * blockSize);
    }
}

BENCHMARK (baselineCopy);
BENCHMARK (processBlockInPlace)->Arg (0)->Arg (1)->ArgName ("inputMode");
BENCHMARK_MAIN();
