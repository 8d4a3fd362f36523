#include "editor/ColumnPeaks.h"
#include "EditorTestSupport.h"
#include "editor/ViewModel.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

TEST (ColumnPeaks, ReadRawSamplesBelow256FramesPerColumnAndTheOverviewFrom256)
{
    struct Case
    {
        double rate;
        bool raw;
    };
    // 100 columns over a one-second ring: 255 or 256 frames per column.
    for (const auto& c : { Case { 25500.0, true }, Case { 25600.0, false } })
    {
        CapturedProcessor rig (c.rate, 1.0);
        rig.feedConstant ((int) c.rate, 0.0f, 0.0f);
        rig.proc.engine.ring.setSample (0, 10, 0.5f); // in the samples, not in the overview

        retrograb::ColumnPeaks peaks;
        EXPECT_EQ (peaks.update (rig.proc.ringView(), 0.0, rig.proc.getRingLength(), 100, false), 100);
        EXPECT_EQ (peaks.colMaxA[0], c.raw ? 0.5f : 0.0f) << c.rate;
    }
}

// Peaks kept from call to call, rescanned only where audio arrived, must equal
// a fresh scan: through the first lap, across the ring's end, zoomed or not,
// one lane or two.
TEST (ColumnPeaks, IncrementalUpdatesEqualAFreshScan)
{
    struct Config
    {
        int width;
        double rate, viewSeconds, viewStartFraction;
        bool twoLanes;
    };
    const Config configs[] = {
        { 1000, 1000.0, 0.0, 0.0, false },  // one ring frame per column: raw samples
        { 100, 48000.0, 0.0, 0.0, true },   // 480 frames per column: the overview
        { 300, 48000.0, 0.25, 0.5, false }, // zoomed into the second half
    };

    for (const auto& config : configs)
    {
        CapturedProcessor rig (config.rate, 1.0);
        const int length = rig.proc.getRingLength();
        const double span = retrograb::view::visibleFrames (config.viewSeconds, config.rate, length);
        const double viewStart = config.viewStartFraction * length;
        retrograb::ColumnPeaks kept;
        juce::int64 frame = 0;
        juce::Random random (7);

        for (int step = 0; step < 60; ++step)
        {
            // Feeds of every size up to a third of the ring: two laps and more in all.
            const int frames = 1 + random.nextInt (length / 3);
            juce::AudioBuffer<float> block (2, frames);
            for (int i = 0; i < frames; ++i)
            {
                block.setSample (0, i, random.nextFloat() * 2.0f - 1.0f);
                block.setSample (1, i, 0.5f * (random.nextFloat() * 2.0f - 1.0f));
            }
            juce::MidiBuffer midi;
            rig.proc.processBlock (block, midi);
            frame += frames;

            const int keptCount = kept.update (rig.proc.ringView(), viewStart, span, config.width, config.twoLanes);
            retrograb::ColumnPeaks fresh;
            const int freshCount = fresh.update (rig.proc.ringView(), viewStart, span, config.width, config.twoLanes);

            ASSERT_EQ (keptCount, freshCount) << "step " << step;
            ASSERT_EQ (kept.colMaxA, fresh.colMaxA) << "step " << step << ", frame " << frame;
            ASSERT_EQ (kept.colMinA, fresh.colMinA) << "step " << step;
            if (config.twoLanes)
            {
                ASSERT_EQ (kept.colMaxB, fresh.colMaxB) << "step " << step;
                ASSERT_EQ (kept.colMinB, fresh.colMinB) << "step " << step;
            }
        }
        EXPECT_GT (frame, 2 * (juce::int64) length);
    }
}
