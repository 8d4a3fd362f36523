// The input levels the meters take: measured on the audio thread from the
// input as it arrives, before the preview is mixed in or the output muted.
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    /** Feeds one block of constant left and right values. */
    void feedPair (RetrograbProcessor& proc, float l, float r, int frames = 256)
    {
        juce::AudioBuffer<float> block (2, frames);
        juce::FloatVectorOperations::fill (block.getWritePointer (0), l, frames);
        juce::FloatVectorOperations::fill (block.getWritePointer (1), r, frames);
        juce::MidiBuffer midi;
        proc.processBlock (block, midi);
    }
}

// Each input mode meters the pair the capture keeps; an over is a sample at
// or past full scale of either sign, and in the mono sum an over of either
// side, even where the sum stays below full scale.
TEST (InputLevels, EachInputModeMetersWhatItCapturesAndSeesOvers)
{
    struct Case
    {
        const char* name;
        int mode;
        float l, r;
        float peak0, peak1;
        bool over0, over1;
    };
    const Case cases[] = {
        { "stereo", 0, 0.5f, -0.25f, 0.5f, 0.25f, false, false },
        { "stereo, left at full scale", 0, 1.0f, 0.1f, 1.0f, 0.1f, true, false },
        { "stereo, right at negative full scale", 0, 0.1f, -1.0f, 0.1f, 1.0f, false, true },
        { "stereo, just below full scale", 0, 0.9999f, -0.9999f, 0.9999f, 0.9999f, false, false },
        { "stereo, past full scale", 0, 1.5f, 0.0f, 1.5f, 0.0f, true, false },
        { "mono sum", 1, 0.5f, 0.25f, 0.375f, 0.375f, false, false },
        { "mono sum of a clipped left", 1, 1.0f, -0.5f, 0.25f, 0.25f, true, true },
        { "left only", 2, 0.5f, 1.0f, 0.5f, 0.5f, false, false },
        { "right only", 3, 0.5f, -1.0f, 1.0f, 1.0f, true, true },
    };

    for (const auto& c : cases)
    {
        CapturedProcessor rig;
        rig.proc.engine.settings.inputMode = c.mode;
        feedPair (rig.proc, c.l, c.r);
        auto& levels = rig.proc.engine.inputLevels;
        EXPECT_FLOAT_EQ (levels.takePeak (0), c.peak0) << c.name;
        EXPECT_FLOAT_EQ (levels.takePeak (1), c.peak1) << c.name;
        EXPECT_EQ (levels.reachedFullScale (0), c.over0) << c.name;
        EXPECT_EQ (levels.reachedFullScale (1), c.over1) << c.name;
    }

    // A one-channel input feeds both captured channels.
    CapturedProcessor rig;
    juce::AudioBuffer<float> mono (1, 100);
    juce::FloatVectorOperations::fill (mono.getWritePointer (0), -0.4f, 100);
    juce::MidiBuffer midi;
    rig.proc.processBlock (mono, midi);
    EXPECT_FLOAT_EQ (rig.proc.engine.inputLevels.takePeak (0), 0.4f);
    EXPECT_FLOAT_EQ (rig.proc.engine.inputLevels.takePeak (1), 0.4f);
}

// A take gives the highest peak since the last one and leaves nothing; the
// over stays until it is cleared, however quiet the input is since.
TEST (InputLevels, APeakIsTakenOnceAndAnOverStaysUntilCleared)
{
    CapturedProcessor rig;
    auto& levels = rig.proc.engine.inputLevels;
    feedPair (rig.proc, 0.2f, 0.2f);
    feedPair (rig.proc, -1.0f, 0.7f);
    feedPair (rig.proc, 0.1f, 0.1f);
    EXPECT_FLOAT_EQ (levels.takePeak (0), 1.0f);
    EXPECT_FLOAT_EQ (levels.takePeak (1), 0.7f);
    EXPECT_EQ (levels.takePeak (0), 0.0f);

    for (int i = 0; i < 10; ++i)
        feedPair (rig.proc, 0.0f, 0.0f);
    EXPECT_TRUE (levels.reachedFullScale (0));
    EXPECT_FALSE (levels.reachedFullScale (1));
    levels.clearFullScale();
    EXPECT_FALSE (levels.anyFullScale());
}

// What the meters show is the input: not the preview played into the output
// (recorded or not), not silenced by Mute Output, and still there while
// paused or without a ring. Silence in (the wrapper's "Mute audio input")
// meters silence, whatever the preview adds.
TEST (InputLevels, TheInputIsMeteredBeforeThePreviewAndTheMute)
{
    struct Case
    {
        const char* name;
        bool capturePlayback, mute, paused;
        float input;
    };
    const Case cases[] = {
        { "a silent input with the preview heard", false, false, false, 0.0f },
        { "a silent input with the preview recorded", true, false, false, 0.0f },
        { "a quiet input, preview recorded, output muted", true, true, false, 0.05f },
        { "a quiet input while paused", false, false, true, 0.05f },
    };

    for (const auto& c : cases)
    {
        CapturedProcessor rig (1000.0, 2.0);
        rig.feedConstant (1500, 0.9f, 0.9f); // loud audio for the preview to play
        rig.proc.engine.inputLevels.takePeak (0);
        rig.proc.engine.inputLevels.takePeak (1);

        rig.proc.engine.settings.capturePlayback = c.capturePlayback;
        rig.proc.engine.settings.muteOutput = c.mute;
        rig.proc.engine.setPaused (c.paused);
        rig.proc.engine.startPreview (100, 1400);
        feedPair (rig.proc, c.input, c.input, 200);
        ASSERT_GT (rig.proc.engine.previewPos.load(), 100) << c.name << ": the preview played";
        EXPECT_FLOAT_EQ (rig.proc.engine.inputLevels.takePeak (0), c.input) << c.name;
        EXPECT_FLOAT_EQ (rig.proc.engine.inputLevels.takePeak (1), c.input) << c.name;
        EXPECT_FALSE (rig.proc.engine.inputLevels.anyFullScale()) << c.name;
    }

    // No memory for any ring: nothing is captured, the input is still metered.
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.engine.beforeRingAllocation = [] (int) { throw std::bad_alloc(); };
    proc.prepareToPlay (1000.0, 256);
    ASSERT_EQ (proc.getRingLength(), 0);
    feedPair (proc, 0.3f, -1.0f);
    EXPECT_FLOAT_EQ (proc.engine.inputLevels.takePeak (0), 0.3f);
    EXPECT_TRUE (proc.engine.inputLevels.reachedFullScale (1));
}
