/*
 * Drives the processor directly, without a host or a device, and checks what a block leaves
 * behind: the output, the ring, the peak overview, the host positions and the counters. A typical
 * test sets the engine's settings, lets prepareToPlay or reallocate size the ring, runs blocks
 * whose samples depend on frame and channel, and reads the engine's fields. The duration matters
 * when the ring is allocated and so is set before that, while mute and pause act on the next
 * block. The beforeRingAllocation hook stands in for a lack of memory, and one test changes the
 * loop while another thread processes audio.
 */
#include "capture/PluginProcessor.h"
#include "TestHelpers.h"
#include "PlayHeads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

using namespace testing_helpers;

namespace
{
    /** A processor whose recorder writes nowhere unless a test asks for it. */
    struct ProcessorFixture : ::testing::Test
    {
        ProcessorFixture() { proc.diskRecorder.setFolder ({}); }

        // The duration has to be set first, since prepareToPlay sizes the ring from it: 1000 Hz
        // and 1.0 s give 1000 frames.
        void prepare (double rate, double seconds)
        {
            proc.engine.settings.duration = seconds;
            proc.prepareToPlay (rate, 512);
        }

        /** Processes a block in place and returns it. */
        juce::AudioBuffer<float> run (juce::AudioBuffer<float> block)
        {
            juce::MidiBuffer midi;
            proc.processBlock (block, midi);
            return block;
        }

        /** Feeds numFrames of the test signal starting at absolute frame first, in blocks. */
        void feed (juce::int64 first, int numFrames, int blockSize = 512)
        {
            // The last block is cut to what remains, so the write counter moves by exactly
            // numFrames: 3700 frames in blocks of 333 are 11 full blocks and one of 37.
            for (int done = 0; done < numFrames; done += blockSize)
                run (signalBlock (first + done, juce::jmin (blockSize, numFrames - done)));
        }

        // An overview block is four floats: minimum and maximum of the first ring channel, then
        // minimum and maximum of the second. ov (3, 1) is therefore element 13, the maximum of
        // channel 0 in block 3.
        float ov (int block, int index) const { return proc.engine.overview[(size_t) block * 4 + (size_t) index]; }

        RetrograbProcessor proc;
    };
}

TEST_F (ProcessorFixture, DefaultLoopAt44kSizesRingAndOverview)
{
    EXPECT_EQ (proc.getRingLength(), 0);
    proc.prepareToPlay (44100.0, 512);

    EXPECT_EQ (proc.engine.ring.getNumChannels(), 2);
    EXPECT_EQ (proc.getRingLength(), 1323000);
    // 1323000 / 256 rounds down to 5167, and two blocks are added; four floats for each of the
    // 5169 give the 20676 below.
    EXPECT_EQ (proc.engine.overviewBlocks, 5169);
    EXPECT_EQ (proc.engine.overview.size(), 20676u);
    EXPECT_EQ (proc.engine.writeCounter.load(), 0);
}

TEST_F (ProcessorFixture, WildSavedDurationsNeverBreakAllocation)
{
    // Without prepareToPlay the engine keeps its default 44100 Hz, where 1.0e-9 s is far less than
    // one frame. NaN is the awkward one, because every ordered comparison with it is false and a
    // simple range check can let it through.
    for (double seconds : { std::numeric_limits<double>::quiet_NaN(), -1.0, 1.0e-9, 0.0 })
    {
        proc.engine.settings.duration = seconds;
        proc.reallocate();
        EXPECT_GE (proc.getRingLength(), 1);
        EXPECT_EQ ((int) proc.engine.overview.size(), proc.engine.overviewBlocks * 4);
        // Capture and pass-through keep working on whatever ring came out.
        auto out = run (signalBlock (0, 512));
        EXPECT_EQ (out.getSample (0, 100), signalValue (100, 0));
    }
}

TEST_F (ProcessorFixture, InputModesShapeTheCapturedPairButNotTheOutput)
{
    // expectA and expectB are the two ring channels. Mode 1 stores the mean in both, (1.0 + 0.25)
    // / 2 = 0.625, mode 2 stores the first input in both and mode 3 the second.
    struct Case
    {
        int channels, mode;
        float expectA, expectB;
    };
    // Inputs: channel 0 = 1.0, channel 1 = 0.25, channel 2 = -0.5.
    const Case cases[] = {
        { 2, 0, 1.0f, 0.25f },
        { 2, 1, 0.625f, 0.625f },
        { 2, 2, 1.0f, 1.0f },
        { 2, 3, 0.25f, 0.25f },
        { 2, 7, 1.0f, 0.25f }, // unknown modes capture stereo
        { 2, -1, 1.0f, 0.25f },
        { 1, 0, 1.0f, 1.0f }, // a mono device feeds both ring channels
        { 1, 1, 1.0f, 1.0f },
        { 1, 3, 1.0f, 1.0f },
        { 3, 0, 1.0f, 0.25f }, // channels beyond the second are ignored
    };

    for (const auto& c : cases)
    {
        // A new processor for each case starts with an empty ring at slot 0, so slot 10 can hold
        // nothing but this case's block.
        RetrograbProcessor p;
        p.diskRecorder.setFolder ({});
        p.prepareToPlay (1000.0, 64);
        p.engine.settings.inputMode = c.mode;

        juce::AudioBuffer<float> block (c.channels, 64);
        const float values[] = { 1.0f, 0.25f, -0.5f };
        for (int ch = 0; ch < c.channels; ++ch)
            juce::FloatVectorOperations::fill (block.getWritePointer (ch), values[ch], 64);

        juce::MidiBuffer midi;
        p.processBlock (block, midi);

        SCOPED_TRACE (juce::String (c.channels) + " channels, mode " + juce::String (c.mode));
        EXPECT_FLOAT_EQ (p.engine.ring.getSample (0, 10), c.expectA);
        EXPECT_FLOAT_EQ (p.engine.ring.getSample (1, 10), c.expectB);
        // processBlock works in place, so a mode applied to the block itself instead of to the
        // captured pair would show up here.
        for (int ch = 0; ch < c.channels; ++ch)
            EXPECT_EQ (block.getSample (ch, 10), values[ch]) << "output channel " << ch;
    }
}

TEST_F (ProcessorFixture, FirstPartialBlockIsVisibleWithZeroAnchoredPeaks)
{
    prepare (1000.0, 1.0);
    juce::AudioBuffer<float> block (2, 100);
    for (int i = 0; i < 100; ++i)
    {
        block.setSample (0, i, 0.1f + 0.005f * (float) i);  // only positive
        block.setSample (1, i, -0.2f - 0.001f * (float) i); // only negative
    }
    // 100 frames do not fill overview block 0, which takes 256, so its peaks have to be written
    // out after each processBlock and not just when it is complete. The extremes are the last
    // samples: 0.595 and -0.299.
    run (block);

    EXPECT_EQ (proc.engine.writeCounter.load(), 100);
    EXPECT_EQ (ov (0, 0), 0.0f); // minimum of positive samples stays at 0
    EXPECT_FLOAT_EQ (ov (0, 1), 0.1f + 0.005f * 99.0f);
    EXPECT_FLOAT_EQ (ov (0, 2), -0.2f - 0.001f * 99.0f);
    EXPECT_EQ (ov (0, 3), 0.0f);
}

TEST_F (ProcessorFixture, BlockAcrossTheRingEndClosesLastBlockAndRestartsBlockZero)
{
    prepare (1000.0, 1.0); // 1000 frames: blocks 0..3, the last holding frames 768..999
    ASSERT_EQ (proc.engine.overviewBlocks, 5);

    juce::AudioBuffer<float> loud (2, 900);
    loud.clear();
    loud.setSample (0, 10, 0.9f);   // block 0
    loud.setSample (0, 800, -0.8f); // block 3
    // These 900 frames end inside block 3, which leaves it open with -0.8 as its minimum so far.
    run (loud);

    juce::AudioBuffer<float> wrap (2, 200);
    wrap.clear();
    wrap.setSample (0, 50, 0.6f);   // frame 950, block 3
    wrap.setSample (1, 150, -0.3f); // frame 1050 = ring index 50, block 0 of the new lap
    // Frames 900 to 999 finish the lap and 1000 to 1099 begin the next one, so one call has to
    // write the ring in two pieces.
    run (wrap);

    EXPECT_EQ (proc.engine.writeCounter.load(), 1100);
    // The minimum came with the first call and the maximum with the second, so the running peaks
    // of an open block must survive from one processBlock to the next.
    EXPECT_FLOAT_EQ (ov (3, 0), -0.8f);
    EXPECT_FLOAT_EQ (ov (3, 1), 0.6f);
    // Block 0 shows only the new lap so far: the 0.9 of the first lap is gone.
    EXPECT_EQ (ov (0, 1), 0.0f);
    EXPECT_FLOAT_EQ (ov (0, 2), -0.3f);
    EXPECT_FLOAT_EQ (proc.engine.ring.getSample (1, 50), -0.3f);
    // Frame 1010, which is silent, has taken the slot that held 0.9.
    EXPECT_EQ (proc.engine.ring.getSample (0, 10), 0.0f);
    // The last one or two overview blocks are never reached.
    EXPECT_EQ (ov (4, 0), 0.0f);
    EXPECT_EQ (ov (4, 1), 0.0f);
}

TEST_F (ProcessorFixture, RingHoldsTheLatestLoopAfterManyLaps)
{
    prepare (1000.0, 1.0);
    feed (0, 3700, 333);

    EXPECT_EQ (proc.engine.writeCounter.load(), 3700);
    // 27 steps of 37 make 999, so the check reaches both the oldest frame, 2700 in slot 700, and
    // the newest, 3699 in slot 699.
    for (juce::int64 f = 2700; f < 3700; f += 37)
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (proc.engine.ring.getSample (ch, (int) (f % 1000)), signalValue (f, ch)) << "frame " << f;
}

TEST_F (ProcessorFixture, PassThroughMuteAndNoRingYet)
{
    // Before the first prepareToPlay there is no ring: audio passes untouched, even muted.
    proc.engine.settings.muteOutput = true;
    auto untouched = run (signalBlock (0, 256));
    EXPECT_EQ (untouched.getSample (1, 7), signalValue (7, 1));
    EXPECT_EQ (proc.engine.writeCounter.load(), 0);

    prepare (48000.0, 1.0);
    proc.engine.settings.muteOutput = false;
    auto out = run (signalBlock (0, 256));
    for (int i = 0; i < 256; i += 17)
        EXPECT_EQ (out.getSample (0, i), signalValue (i, 0));

    proc.engine.settings.muteOutput = true;
    auto muted = run (signalBlock (256, 256));
    EXPECT_EQ (muted.getMagnitude (0, 256), 0.0f);
    // The capture still received the muted block.
    EXPECT_EQ (proc.engine.writeCounter.load(), 512);
    // Frame 300 is sample 44 of the muted block. It is only in the ring because the input is
    // captured before the output is cleared.
    EXPECT_EQ (proc.engine.ring.getSample (0, 300), signalValue (300, 0));

    juce::AudioBuffer<float> empty (2, 0);
    run (empty);
    EXPECT_EQ (proc.engine.writeCounter.load(), 512);
}

TEST_F (ProcessorFixture, PrepareToPlayKeepsOrResetsTheRing)
{
    prepare (1000.0, 1.0);
    feed (0, 300);
    proc.engine.startPreview (10, 300);

    proc.prepareToPlay (1000.0, 128); // same rate: a device restart keeps everything
    EXPECT_EQ (proc.engine.writeCounter.load(), 300);
    EXPECT_EQ (proc.engine.ring.getSample (0, 5), signalValue (5, 0));
    EXPECT_EQ (proc.engine.previewPos.load(), 10);

    proc.diskRecorder.changed = false;
    // A new rate builds a new ring of 2000 Hz * 1.0 s. The counter, the contents and the preview
    // start over with it, since a position kept from the old ring would point at frames that are
    // gone.
    proc.prepareToPlay (2000.0, 128);
    EXPECT_EQ (proc.getRingLength(), 2000);
    EXPECT_EQ (proc.engine.writeCounter.load(), 0);
    EXPECT_EQ (proc.engine.ring.getSample (0, 5), 0.0f);
    EXPECT_EQ (proc.engine.previewPos.load(), -1);
    EXPECT_EQ (proc.diskRecorder.sampleRate.load(), 2000.0);
    EXPECT_TRUE (proc.diskRecorder.changed.load());

    // The recorder is told only of real rates that differ.
    proc.diskRecorder.changed = false;
    // The flag was cleared just before, so it would be true here only if this call had set it.
    proc.prepareToPlay (2000.0, 128);
    EXPECT_FALSE (proc.diskRecorder.changed.load());
}

TEST_F (ProcessorFixture, PausedCaptureStandsStillWhileMuteStillActs)
{
    prepare (1000.0, 1.0);
    feed (0, 100);
    const auto overviewBefore = proc.engine.overview;

    proc.engine.setPaused (true);
    auto out = run (signalBlock (100, 200));
    EXPECT_EQ (out.getSample (0, 3), signalValue (103, 0)); // still passes through
    EXPECT_EQ (proc.engine.writeCounter.load(), 100);
    EXPECT_EQ (proc.engine.ring.getSample (0, 150), 0.0f);
    EXPECT_EQ (proc.engine.overview, overviewBefore);

    proc.engine.settings.muteOutput = true;
    auto muted = run (signalBlock (300, 200));
    EXPECT_EQ (muted.getMagnitude (0, 200), 0.0f);

    proc.engine.setPaused (false);
    proc.engine.settings.muteOutput = false;
    run (signalBlock (500, 10));
    EXPECT_EQ (proc.engine.writeCounter.load(), 110);
    // The 400 frames that arrived during the pause leave no gap: the next one goes into slot 100,
    // right after the last captured frame. Frame numbers therefore count captured audio and not
    // elapsed time.
    EXPECT_EQ (proc.engine.ring.getSample (0, 100), signalValue (500, 0));
}

TEST (ProcessorBuses, StereoOrMonoWithMatchingInput)
{
    using Set = juce::AudioChannelSet;
    // A layout is accepted when input and output are the same and that is mono or stereo; matching
    // 5.1 or matching disabled buses are still refused.
    struct Case
    {
        Set in, out;
        bool supported;
    };
    const Case cases[] = {
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::disabled(), Set::disabled(), false },
    };

    RetrograbProcessor proc;
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (proc.isBusesLayoutSupported (layout), c.supported) << c.in.getDescription() << " -> " << c.out.getDescription();
    }

    // Having no input bus at all is a different layout from having a disabled one, and has to be
    // refused as well.
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add (Set::stereo());
    EXPECT_FALSE (proc.isBusesLayoutSupported (noInput));
}

TEST (ProcessorBasics, FixedAnswersAndDefaults)
{
    // The recorder's folder is left as constructed, unlike in the other tests here, because the
    // default path is one of the values checked. No audio is processed in this test.
    RetrograbProcessor proc;
    EXPECT_EQ (proc.getName(), "Retrograb");
    EXPECT_TRUE (proc.acceptsMidi()); // triggers
    EXPECT_FALSE (proc.producesMidi());
    EXPECT_EQ (proc.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (proc.hasEditor());
    EXPECT_EQ (proc.getNumPrograms(), 1);
    EXPECT_EQ (proc.getCurrentProgram(), 0);
    EXPECT_TRUE (proc.getProgramName (0).isEmpty());
    EXPECT_EQ (proc.getTotalNumInputChannels(), 2);
    EXPECT_EQ (proc.getTotalNumOutputChannels(), 2);

    EXPECT_EQ (proc.diskRecorder.getFolder(),
               juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Retrograb").getFullPathName());
    EXPECT_EQ (proc.diskRecorder.bitDepth.load(), 24);
    EXPECT_EQ (proc.diskRecorder.keepMinutes.load(), 10.0);
    EXPECT_EQ (proc.engine.settings.duration.load(), 30.0);
    EXPECT_EQ (proc.engine.sampleRate.load(), 44100.0);
    EXPECT_EQ (proc.view.uiW.load(), 1600);
    EXPECT_EQ (proc.view.uiH.load(), 120);
    EXPECT_EQ (proc.view.fps.load(), 30);
    EXPECT_EQ (proc.view.visualMode.load(), 1);
    EXPECT_TRUE (proc.clips.autoTrim.load());
    EXPECT_FALSE (proc.engine.paused.load());
    EXPECT_EQ (proc.engine.previewPos.load(), -1);
    EXPECT_EQ (proc.engine.previewEnd.load(), 0);
}

// The vectorised peak fold must match folding frame by frame bit for bit,
// NaN and signed zeros included, for every input mode (7 is unknown: stereo).
TEST (ProcessorOverview, MatchesTheFrameByFrameFoldInEveryInputMode)
{
    for (const int mode : { 0, 1, 2, 3, 7 })
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.engine.settings.duration = 3.0;
        proc.engine.settings.inputMode = mode;
        proc.prepareToPlay (1000.0, 512); // 3000 frames: blocks of 256 with a partial last one
        // The seed is fixed for each mode, so a failure comes back with the same blocks.
        juce::Random random (99 + mode);
        const float specials[] = { std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, 1.0f, -1.0f };

        // 3000 frames give 3000 / 256 + 2 = 13 overview blocks, of which 0 to 11 are used. The
        // zeros here match the one that is never written.
        std::vector<float> reference ((size_t) proc.engine.overviewBlocks * 4, 0.0f);
        int refBlock = 0;
        float acc[4] = { 0, 0, 0, 0 };
        juce::int64 frame = 0;
        juce::MidiBuffer midi;

        for (int b = 0; b < 40; ++b)
        {
            // The upper bound is exclusive, so lengths run from 1 to 699: some blocks stay inside
            // one overview block and others cross several. At about 350 frames on average, 40 of
            // them go round the ring several times.
            const int n = random.nextInt ({ 1, 700 });
            juce::AudioBuffer<float> block (2, n);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample (ch, i, random.nextInt (10) == 0 ? specials[random.nextInt (5)] : random.nextFloat() * 2.0f - 1.0f);

            for (int i = 0; i < n; ++i, ++frame)
            {
                const int k = (int) (frame % 3000) / 256;
                // The test is for a different block and not a higher one, because the ring end
                // leads from block 11, which holds just slots 2816 to 2999, back to block 0.
                if (k != refBlock)
                {
                    std::copy (acc, acc + 4, reference.begin() + refBlock * 4);
                    std::fill (acc, acc + 4, 0.0f);
                    refBlock = k;
                }
                const float l = block.getSample (0, i), r = block.getSample (1, i);
                const float a = mode == 1 ? (l + r) * 0.5f : (mode == 3 ? r : l);
                const float c = mode == 1 ? a : (mode == 2 ? l : r);
                // The argument order matters for the exact bits. std::min and std::max return
                // their first argument unless the second is strictly beyond it, so NaN is skipped
                // and -0.0 does not replace 0.0; swapped, both would get in.
                acc[0] = std::min (acc[0], a);
                acc[1] = std::max (acc[1], a);
                acc[2] = std::min (acc[2], c);
                acc[3] = std::max (acc[3], c);
            }
            // The open block is copied too, without resetting acc, because the processor's
            // overview is compared after every call and not just at block ends.
            std::copy (acc, acc + 4, reference.begin() + refBlock * 4);

            proc.processBlock (block, midi);
            ASSERT_EQ (std::memcmp (reference.data(), proc.engine.overview.data(), reference.size() * sizeof (float)), 0)
                << "mode " << mode << " after block " << b;
        }
    }
}

TEST_F (ProcessorFixture, LoopThatCannotBeAllocatedFallsBackToThirtySecondsThatCapture)
{
    prepare (1000.0, 30.0);
    feed (0, 2000);

    // Memory for anything longer than 30 s runs out, as if the machine were full.
    proc.engine.beforeRingAllocation = [] (int frames) {
        if (frames > 30 * 1000)
            throw std::bad_alloc();
    };

    struct Case
    {
        const char* name;
        std::function<void()> change;
    };
    // The two ways lead to the same allocation: applyDuration does it in one call, while the
    // restart changes the setting behind the processor's back and then asks for a new ring.
    const Case cases[] = {
        { "menu", [this] { proc.applyDuration (900.0); } },
        { "device restart", [this] { proc.engine.settings.duration = 600.0; proc.prepareToPlay (1000.0, 512); proc.reallocate(); } },
    };

    for (const auto& c : cases)
    {
        c.change();
        EXPECT_EQ (proc.getRingLength(), 30 * 1000) << c.name;
        EXPECT_EQ (proc.engine.settings.duration.load(), 30.0) << c.name;
        // The value stays above 30 while the fallback loop stands in for a longer one, and returns
        // to 0 at the end of this test once an allocation succeeds.
        EXPECT_GT (proc.engine.loopAllocationFailed.load(), 30.0) << c.name;
        EXPECT_EQ ((int) proc.engine.overview.size(), proc.engine.overviewBlocks * 4) << c.name;

        // The fallback loop captures and passes audio through.
        const auto before = proc.engine.writeCounter.load();
        auto out = run (signalBlock (0, 512));
        EXPECT_EQ (out.getSample (1, 100), signalValue (100, 1)) << c.name;
        EXPECT_EQ (proc.engine.writeCounter.load(), before + 512) << c.name;
        EXPECT_EQ (proc.engine.ring.getSample (1, (int) ((before + 100) % proc.getRingLength())), signalValue (100, 1)) << c.name;
    }

    // Even the fallback failing leaves a processor that passes audio and never throws.
    proc.engine.beforeRingAllocation = [] (int) { throw std::bad_alloc(); };
    proc.applyDuration (120.0);
    EXPECT_EQ (proc.getRingLength(), 0);
    auto out = run (signalBlock (0, 512));
    EXPECT_EQ (out.getSample (0, 7), signalValue (7, 0));

    // Once memory is there again the message clears.
    proc.engine.beforeRingAllocation = nullptr;
    proc.applyDuration (60.0);
    EXPECT_EQ (proc.getRingLength(), 60 * 1000);
    EXPECT_EQ (proc.engine.loopAllocationFailed.load(), 0.0);
}

TEST_F (ProcessorFixture, LoopChangesWhileTheAudioThreadRunsLoseNoPassThroughFrame)
{
    prepare (1000.0, 30.0);
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, mismatches { 0 };

    std::thread audio ([&] {
        juce::MidiBuffer midi;
        for (juce::int64 f = 0; ! stop.load(); f += 256)
        {
            auto block = signalBlock (f, 256);
            // The input is kept as a copy because processBlock overwrites the block; comparing the
            // bytes then finds even a single changed sample.
            const auto input = block;
            {
                const juce::ScopedLock sl (proc.getCallbackLock()); // as a host holds it
                proc.processBlock (block, midi);
            }
            for (int ch = 0; ch < 2; ++ch)
                if (std::memcmp (block.getReadPointer (ch), input.getReadPointer (ch), sizeof (float) * 256) != 0)
                    ++mismatches;
            ++blocks;
        }
    });

    for (double seconds : { 900.0, 60.0, 300.0, 30.0, 900.0, 120.0 })
    {
        // The count is taken before the change, so waiting for more than 20 further blocks lets
        // the audio thread run across the change and go on with the new ring.
        const int before = blocks.load();
        proc.applyDuration (seconds);
        ASSERT_TRUE (runUntil ([&] { return blocks.load() > before + 20; }, 5000));

        // Read under the lock, as the audio thread would see it.
        const juce::ScopedLock sl (proc.getCallbackLock());
        EXPECT_EQ (proc.getRingLength(), (int) (seconds * 1000.0));
        EXPECT_EQ ((int) proc.engine.overview.size(), proc.engine.overviewBlocks * 4);
        // For 900 s this is 900000 / 256 = 3515, plus 2. Ring and overview have to be exchanged
        // together, or the audio thread would write peaks for a ring of another length.
        EXPECT_EQ (proc.engine.overviewBlocks, proc.getRingLength() / RetrograbProcessor::overviewBlockFrames + 2);
        // The lock keeps blocks out, so none is half written and the two counters have to agree.
        EXPECT_EQ (proc.engine.writeCounter.load(), proc.engine.writeLimit.load());
        // The new ring cannot hold more frames than were handed in since the count was taken. The
        // extra 256 cover a block that has been processed but not yet counted, as the count goes
        // up after the lock is released.
        EXPECT_LE (proc.engine.writeCounter.load(), (juce::int64) (blocks.load() - before) * 256 + 256);
    }

    stop = true;
    audio.join();
    EXPECT_EQ (mismatches.load(), 0);
}

TEST_F (ProcessorFixture, HostPositionsNearTheEndOfTheTimelineCountAsNone)
{
    constexpr auto maxPosition = std::numeric_limits<juce::int64>::max();
    struct Case
    {
        const char* name;
        juce::int64 samples;
        bool playing;
    };
    // Ten frames before the end, overview block 0 still gets its position, but block 1 would need
    // 256 more, which no longer fits in 64 bits and so counts as no position.
    const Case cases[] = {
        { "rolling from zero", 0, true },
        { "rolling far out", 1000000000000, true },
        { "ten frames before the end", maxPosition - 10, true },
        { "at the end", maxPosition, true },
        { "stopped", 5000, false },
    };

    FixedPlayHead head;
    proc.setPlayHead (&head);
    prepare (1000.0, 1.0);
    constexpr int frames = RetrograbProcessor::overviewBlockFrames;

    for (const auto& c : cases)
    {
        head.samples = c.samples;
        head.playing = c.playing;
        // One block from ring slot 0 that begins three overview blocks.
        proc.reallocate();
        // 758 frames begin overview blocks at 0, 256 and 512. The third stays ten frames short of
        // full, yet must have its position already, since that belongs to its first frame.
        run (signalBlock (0, 3 * frames - 10));

        for (int block = 0; block < 3; ++block)
        {
            const auto offset = (juce::int64) block * frames;
            // Subtracting the offset from the maximum keeps this check itself from overflowing,
            // which adding it to c.samples would not.
            const auto expected = c.playing && c.samples <= maxPosition - offset ? c.samples + offset
                                                                                 : RetrograbProcessor::noHostPosition;
            EXPECT_EQ (proc.engine.hostPositions[(size_t) block], expected) << c.name << ", overview block " << block;
        }
    }

    // The processor keeps a plain pointer and outlives head, which is local to this test, so it
    // must be detached first.
    proc.setPlayHead (nullptr);
}

TEST_F (ProcessorFixture, MuteSilencesTheOutputWhenNoRingCouldBeHad)
{
    // The hook is in place before the first allocation and refuses every size, so the 30 s
    // fallback fails as well and the ring stays empty.
    proc.engine.beforeRingAllocation = [] (int) { throw std::bad_alloc(); };
    prepare (1000.0, 30.0);
    ASSERT_EQ (proc.getRingLength(), 0);

    proc.engine.settings.muteOutput = true;
    // This differs from a processor that was never prepared, which lets audio through even when
    // muted: once prepared, mute has to work without a ring too.
    auto muted = run (signalBlock (0, 256));
    EXPECT_EQ (muted.getMagnitude (0, 256), 0.0f);

    proc.engine.settings.muteOutput = false;
    auto out = run (signalBlock (256, 256));
    EXPECT_EQ (out.getSample (1, 7), signalValue (263, 1));
}

// The editor tells missing audio by this count standing still, so every block
// that arrives counts, whether or not it could be captured.
TEST (ProcessorBlockCount, EveryArrivingBlockCountsCapturedOrNot)
{
    struct Case
    {
        const char* name;
        bool prepared, paused;
        int frames;
        juce::uint32 counted;
    };
    const Case cases[] = {
        { "capturing", true, false, 64, 1 },
        { "paused", true, true, 64, 1 },
        { "no ring yet", false, false, 64, 1 },
        { "an empty block", true, false, 0, 0 },
    };

    for (const auto& c : cases)
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        if (c.prepared)
        {
            proc.engine.settings.duration = 1.0;
            proc.prepareToPlay (1000.0, 512);
        }
        proc.engine.setPaused (c.paused);

        // Only the difference is compared, so it does not matter what the counter held before:
        // three blocks with frames add 3, three empty ones add 0.
        const auto before = proc.engine.blocksArrived.load();
        juce::MidiBuffer midi;
        for (int i = 0; i < 3; ++i)
        {
            juce::AudioBuffer<float> block (2, c.frames);
            block.clear();
            proc.processBlock (block, midi);
        }
        EXPECT_EQ (proc.engine.blocksArrived.load() - before, 3 * c.counted) << c.name;
    }
}
