// Paint time of the whole editor over a full ring, by window size, loop length
// and zoom. The overview keeps the cost independent of the loop length.
#include "PluginEditor.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr double rate = 48000.0;

    void paint (benchmark::State& state)
    {
        const int width = (int) state.range (0);
        const int height = (int) state.range (1);
        const double loopSeconds = (double) state.range (2);
        const bool zoomed = state.range (3) != 0;

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.duration = loopSeconds;
        proc.prepareToPlay (rate, 512);
        proc.viewSeconds = zoomed ? 1.0 : 0.0;
        proc.uiW = width;
        proc.uiH = height;

        // Fill the whole ring once, plus a little, so the record line is mid-loop.
        juce::AudioBuffer<float> block (2, 48000);
        juce::Random r (3);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample (ch, i, (r.nextFloat() * 2.0f - 1.0f) * (0.2f + 0.8f * (float) ((i / 4800) % 2)));
        juce::MidiBuffer midi;
        const auto total = (juce::int64) proc.getRingLength() + 24000;
        for (juce::int64 done = 0; done < total; done += block.getNumSamples())
            proc.processBlock (block, midi);

        RetrograbEditor editor (proc);
        editor.stopTimer();
        editor.viewStart = zoomed ? proc.getRingLength() / 2.0 : 0.0;
        juce::Image image (juce::Image::RGB, width, height, true);

        for (auto _ : state)
        {
            juce::Graphics g (image);
            editor.paint (g);
            benchmark::ClobberMemory();
        }
    }
}

BENCHMARK (paint)
    ->ArgNames ({ "w", "h", "loopS", "zoomed" })
    ->ArgsProduct ({ { 1600 }, { 120 }, { 30, 900 }, { 0, 1 } })
    ->Args ({ 6000, 800, 30, 0 })
    ->Args ({ 6000, 800, 900, 0 })
    ->Args ({ 6000, 800, 30, 1 })
    ->Args ({ 6000, 800, 900, 1 })
    ->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
