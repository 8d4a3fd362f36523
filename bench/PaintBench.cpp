// Paint time of the whole editor over a full ring, by window size, loop length,
// zoom and programme, in five ways: "running" is the steady state while
// capturing (1600 new frames, one 30 fps frame at 48 kHz, between paints, so
// only the lane columns under the record line are drawn again); "cold" redraws
// every lane layer (as after a zoom, a resize or a new theme); "direct" is the
// baseline: the lanes drawn straight onto the window with no layers kept.
// "frame" is one timer tick as the window runs it: the tick asks for the
// areas that changed and the paint draws only those, with the sweep band's
// clock moving 33 ms a frame through its run and its pause; "full frame" is
// the same tick followed by a paint of the whole window, as every frame was
// drawn before the ticks asked for areas: the baseline of "frame"; "frame
// after eviction" is "frame" with the caches emptied first, as a window
// running at 30 fps among other programs finds them. Path rendering costs grow with how far the waveform's
// edge jumps from column to column, so two programmes are measured: music-like
// notes with smooth envelopes, and the worst case, noise bursts that jump
// between quiet and loud every 0.1 s. Each paint goes into a cleared ARGB
// image, as on JUCE's Linux window; the clearing itself is not timed.
#include "editor/PluginEditor.h"
#include "ReferenceStrip.h"
#include "editor/ViewModel.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
    constexpr double rate = 48000.0;

    void paint (benchmark::State& state)
    {
        const int width = (int) state.range (0);
        const int height = (int) state.range (1);
        const double loopSeconds = (double) state.range (2);
        const bool zoomed = state.range (3) != 0;
        const bool noise = state.range (4) != 0;
        const int way = (int) state.range (5); // 0 running, 1 cold, 2 direct, 3 frame, 4 full frame, 5 frame after eviction

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.engine.settings.duration = loopSeconds;
        proc.prepareToPlay (rate, 512);
        proc.view.viewSeconds = zoomed ? 1.0 : 0.0;
        proc.view.uiW = width;
        proc.view.uiH = height;

        // Fill the whole ring once, plus a little, so the record line is mid-loop.
        juce::AudioBuffer<float> block (2, 4800);
        juce::Random r (3);
        juce::MidiBuffer midi;
        const auto total = (juce::int64) proc.getRingLength() + 24000;
        for (juce::int64 done = 0; done < total; done += block.getNumSamples())
        {
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                const auto t = (double) (done + i) / rate;
                float v;
                if (noise)
                {
                    v = (r.nextFloat() * 2.0f - 1.0f) * (((done / 4800) % 2) != 0 ? 1.0f : 0.2f);
                }
                else
                {
                    const double sinceNote = std::fmod (t, 0.5);
                    const double pitch = 110.0 * std::pow (2.0, (double) ((int) (t / 0.5) % 12) / 12.0);
                    v = (float) (0.8 * std::exp (-4.0 * sinceNote) * std::sin (2.0 * juce::MathConstants<double>::pi * pitch * t));
                }
                block.setSample (0, i, v);
                block.setSample (1, i, v * 0.7f);
            }
            proc.processBlock (block, midi);
        }

        RetrograbEditor editor (proc);
        editor.stopTimer();
        constexpr double sweepAtMs = 1200.0; // the sweep band mid-strip: its most costly moment
        double clockMs = sweepAtMs;
        editor.sweepClockMs = [&clockMs] { return clockMs; };
        juce::RectangleList<int> asked;
        editor.repaintArea = [&asked] (juce::Rectangle<int> area) { asked.add (area); };
        editor.viewStart = zoomed ? proc.getRingLength() / 2.0 : 0.0;
        {
            // The running paints start from layers a first paint made.
            juce::Image warmUp (juce::Image::ARGB, width, height, true);
            juce::Graphics g (warmUp);
            editor.paint (g);
        }

        // Direct drawing reads column peaks computed once, as a paint would.
        retrograb::ColumnPeaks peaks;
        const double visible = retrograb::view::visibleFrames (proc.view.viewSeconds.load(), rate, proc.getRingLength());
        const int count = peaks.update (proc.ringView(), editor.viewStart, visible, width, false);
        const auto sweep = retrograb::SweepBand::at (sweepAtMs, width, juce::Colour (themeAt (0).wave));
        // An ARGB target, as the Linux window's backing image is.
        juce::Image image (juce::Image::ARGB, width, height, true);

        juce::AudioBuffer<float> frameOfAudio (2, 1600);
        frameOfAudio.makeCopyOf (block, true);
        frameOfAudio.setSize (2, 1600, true);

        // Between two frames of a running window the machine runs the audio,
        // the X server and other programs: the editor's memory is no longer in
        // the caches. "frame after eviction" walks this much memory first.
        std::vector<char> evictor (way == 5 ? (size_t) 32 << 20 : 0);

        double areasAsked = 0.0, pixelsAsked = 0.0;
        for (auto _ : state)
        {
            // The window's own clear before a repaint is JUCE's cost, not the editor's.
            state.PauseTiming();
            for (size_t i = 0; i < evictor.size(); i += 64)
                evictor[i] = (char) (evictor[i] + 1);
            image.clear (image.getBounds());
            if (way == 0 || way >= 3)
                proc.processBlock (frameOfAudio, midi);
            if (way >= 3)
                clockMs += 1000.0 / 30.0;
            state.ResumeTiming();

            if (way == 1)
                proc.view.theme = 1 - proc.view.theme.load();

            juce::Graphics g (image);
            if (way >= 3)
            {
                asked.clear();
                editor.timerCallback();
                areasAsked += asked.getNumRectangles();
                for (const auto& area : asked)
                    pixelsAsked += (double) area.getWidth() * area.getHeight();
                if (way != 4 && ! g.reduceClipRegion (asked))
                    continue;
                editor.paint (g);
            }
            else if (way == 2)
            {
                g.fillAll (juce::Colours::black);
                reference::drawLane (g, peaks.colMaxA, peaks.colMinA, 0.0f, (float) height, count, 0, 0.0f, sweep);
            }
            else
            {
                editor.paint (g);
            }
            benchmark::ClobberMemory();
        }

        // What a frame asks the window to draw: each area is a blit of its own.
        if (way >= 3)
        {
            const auto frames = (double) state.iterations();
            state.counters["areas"] = areasAsked / frames;
            state.counters["pixels"] = pixelsAsked / frames;
        }
    }
}

BENCHMARK (paint)
    ->ArgNames ({ "w", "h", "loopS", "zoomed", "noise", "way" })
    ->ArgsProduct ({ { 1600 }, { 120 }, { 30, 900 }, { 0, 1 }, { 0, 1 }, { 0, 1, 2, 3, 4, 5 } })
    ->ArgsProduct ({ { 6000 }, { 800 }, { 30, 900 }, { 0, 1 }, { 0 }, { 0, 1, 2, 3, 4 } })
    ->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
