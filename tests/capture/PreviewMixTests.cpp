/*
 * Checks how a preview of captured audio is mixed into the block that processBlock works on, and
 * what that block then leaves in the ring. The single-threaded tests fill the ring with a known
 * signal through feed, start a preview over a range of absolute frames, push constant blocks
 * through process and compare the result with signalValue. Frame numbers count on without
 * wrapping, so a frame's ring slot is its number modulo the ring length. previewPos is the next
 * frame to play, or -1 when nothing plays. The last test shares the engine with a second thread
 * that calls processBlock.
 */
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_helpers;

namespace
{
    juce::AudioBuffer<float> constantBlock (int channels, int frames, float value)
    {
        juce::AudioBuffer<float> b (channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, frames);
        return b;
    }

    // The block is taken by value because processBlock works in place: the caller's copy stays as
    // it was and the mixed output comes back.
    juce::AudioBuffer<float> process (RetrograbProcessor& proc, juce::AudioBuffer<float> block)
    {
        juce::MidiBuffer midi;
        proc.processBlock (block, midi);
        return block;
    }
}

TEST (PreviewMix, WhereThePreviewGoesForEachCaptureAndMuteSetting)
{
    // The two settings act independently. Mute takes the input out of the output but leaves the
    // preview in, while capturePlayback alone decides whether the ring receives the preview on top
    // of the input.
    struct Case
    {
        bool capturePlayback, mute;
        bool outHasInput, ringHasPreview;
    };
    const Case cases[] = {
        { false, false, true, false },
        { false, true, false, false },
        { true, false, true, true },
        { true, true, false, true },
    };
    constexpr float input = 0.25f;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("capturePlayback ") + (c.capturePlayback ? "on" : "off") + ", mute " + (c.mute ? "on" : "off"));
        CapturedProcessor rig (48000.0, 1.0);
        rig.feed (0, 1000);
        auto& proc = rig.proc;
        proc.engine.settings.capturePlayback = c.capturePlayback;
        proc.engine.settings.muteOutput = c.mute;
        proc.engine.startPreview (100, 1000);

        const auto out = process (proc, constantBlock (2, 512, input));

        for (int i = 0; i < 512; i += 31)
        {
            for (int ch = 0; ch < 2; ++ch)
            {
                const float preview = signalValue (100 + i, ch);
                EXPECT_FLOAT_EQ (out.getSample (ch, i), (c.outHasInput ? input : 0.0f) + preview) << i;
                // The 1000 frames fed first put this block at frame 1000, and a ring of 48000
                // slots has not wrapped yet, so the frame number serves as the slot.
                EXPECT_FLOAT_EQ (proc.engine.ring.getSample (ch, 1000 + i), input + (c.ringHasPreview ? preview : 0.0f)) << i;
            }
        }
        EXPECT_EQ (proc.engine.previewPos.load(), 612); // one block per block in every combination

        // From 612 the preview has 388 frames left, fewer than the 512 of this block, so the
        // position ends at -1 and not at 1124.
        process (proc, constantBlock (2, 512, input)); // reaches the end at frame 1000
        EXPECT_EQ (proc.engine.previewPos.load(), -1);
    }
}

TEST (PreviewMix, StartsAtTheOldestFrameButNotOneOlder)
{
    // After this 100-frame block is captured the ring holds frames 2100..3099.
    for (juce::int64 start : { (juce::int64) 2100, (juce::int64) 2099 })
    {
        CapturedProcessor rig; // 1000-frame ring
        rig.feed (0, 3000);
        // At this moment the ring still holds frames 2000 to 2999, so both starts exist. Capturing
        // the next 100 frames drops 2000 to 2099, which makes 2099 one frame too old; that preview
        // ends silently as a whole and is not moved up to 2100.
        rig.proc.engine.startPreview (start, 5000);

        const auto out = process (rig.proc, constantBlock (2, 100, 0.0f));
        if (start == 2100)
        {
            EXPECT_FLOAT_EQ (out.getSample (0, 0), signalValue (2100, 0));
            EXPECT_FLOAT_EQ (out.getSample (1, 99), signalValue (2199, 1));
            EXPECT_EQ (rig.proc.engine.previewPos.load(), 2200);
        }
        else
        {
            EXPECT_EQ (out.getMagnitude (0, 100), 0.0f);
            EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
        }
    }
}

TEST (PreviewMix, EndInsideTheBlockPlaysOnlyUpToIt)
{
    CapturedProcessor rig (48000.0, 1.0);
    rig.feed (0, 2000);
    rig.proc.engine.startPreview (500, 600);

    // The end frame is exclusive: 600 - 500 leaves 100 frames, so samples 0 to 99 carry the
    // preview and the rest is input alone.
    const auto out = process (rig.proc, constantBlock (2, 512, 0.5f));
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 0.5f + signalValue (500, 0));
    EXPECT_FLOAT_EQ (out.getSample (1, 99), 0.5f + signalValue (599, 1));
    for (int i = 100; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), 0.5f) << i;
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
}

TEST (PreviewMix, PreviewNeverPlaysBeyondTheRecordLine)
{
    CapturedProcessor rig (48000.0, 1.0);
    rig.feed (0, 1000);
    rig.proc.engine.settings.capturePlayback = true; // mixed before the capture: the line is at 1000
    rig.proc.engine.startPreview (900, 100000);

    const auto out = process (rig.proc, constantBlock (2, 512, 0.0f));
    EXPECT_FLOAT_EQ (out.getSample (0, 99), signalValue (999, 0));
    EXPECT_EQ (out.getSample (0, 100), 0.0f);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);
}

TEST (PreviewMix, OneChannelDeviceHearsTheLeftRingChannel)
{
    CapturedProcessor rig (48000.0, 1.0);
    rig.feed (0, 1000);
    rig.proc.engine.startPreview (10, 1000);

    // A single output channel gets ring channel 0 and not a mix of both: sample 5 is frame 10 + 5.
    const auto out = process (rig.proc, constantBlock (1, 64, 0.0f));
    EXPECT_FLOAT_EQ (out.getSample (0, 5), signalValue (15, 0));
}

TEST (PreviewMix, MutedCapturedPreviewReplaysTheSameFramesEvenWhereTheCaptureOverwritesThem)
{
    // Playing from the oldest frame: the block's capture lands in the very slots
    // the preview read from, so the replay must not read the ring again.
    CapturedProcessor rig; // 1000-frame ring
    rig.feed (0, 3000);
    rig.proc.engine.settings.capturePlayback = true;
    rig.proc.engine.settings.muteOutput = true;
    rig.proc.engine.startPreview (2000, 3000);

    const auto out = process (rig.proc, constantBlock (2, 100, 0.25f));
    for (int i = 0; i < 100; i += 9)
    {
        EXPECT_FLOAT_EQ (out.getSample (0, i), signalValue (2000 + i, 0));
        // Frame 3000 + i goes into slot i, where frame 2000 + i was. Read again after the capture,
        // that slot would make the output 0.25 too high.
        EXPECT_FLOAT_EQ (rig.proc.engine.ring.getSample (0, i), 0.25f + signalValue (2000 + i, 0));
    }
    EXPECT_EQ (rig.proc.engine.previewPos.load(), 2100);
}

TEST (PreviewMix, StopFromTheEditorAlwaysWinsOverTheAudioThread)
{
    CapturedProcessor rig (48000.0, 1.0);
    rig.feed (0, 48000);
    auto& proc = rig.proc;

    std::atomic<bool> running { true };
    std::atomic<int> revived { 0 };
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (2, 64);
        juce::MidiBuffer midi;
        while (running)
        {
            block.clear();
            proc.processBlock (block, midi);
        }
    });

    for (int i = 0; i < 3000; ++i)
    {
        const auto wc = proc.engine.writeCounter.load();
        // The start lies 8000 frames inside the 48000-frame ring, which gives the audio thread 125
        // blocks of 64 before it becomes too old. The end is far ahead, so it does not stop the
        // preview either.
        proc.engine.startPreview (wc - 40000, wc + 100000);
        std::this_thread::yield();
        proc.engine.stopPreview(); // the editor stops it

        // Several reads in a row give a block that was under way during the stop time to finish;
        // if it stored its advanced position over the -1, it would be counted here.
        for (int k = 0; k < 20; ++k)
            if (proc.engine.previewPos.load() != -1)
                ++revived;
    }

    running = false;
    audio.join();
    EXPECT_EQ (revived.load(), 0);
}
