// The capture engine driven on its own, with no plug-in around it: what it
// takes from its host is what it is handed (the play head, the callback lock).
#include "capture/CaptureEngine.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace testing_helpers;
using retrograb::capture::CaptureEngine;

namespace
{
    /** A host transport standing at one place. */
    struct StillPlayHead : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (playing);
            info.setTimeInSamples (position);
            return info;
        }

        bool playing = true;
        juce::int64 position = 0;
    };

    /** An engine with what it feeds; the recorder writes nowhere. */
    struct EngineRig
    {
        EngineRig() { recorder.setFolder ({}); }

        // Declared before the engine because members are built in this order and destroyed in
        // reverse: the three things handed to the engine exist before it and outlive it.
        DiskRecorder recorder;
        retrograb::history::HistoryPreview preview;
        juce::CriticalSection callbackLock;
        CaptureEngine engine { recorder, preview, callbackLock };
    };
}

TEST (CaptureEngine, CapturesMutesAndPlacesBlocksFromWhatItIsHanded)
{
    enum class Head
    {
        // Here process() gets a null play head; the other two hand over the same object, differing
        // only in whether it plays.
        none,
        stopped,
        rollingAt5000
    };
    struct Case
    {
        const char* name;
        int inputMode;
        bool mute, paused;
        Head head;
    };
    const Case cases[] = {
        { "stereo, no play head", 0, false, false, Head::none },
        { "stereo, host stopped", 0, false, false, Head::stopped },
        { "stereo, host rolling", 0, false, false, Head::rollingAt5000 },
        { "left on both, muted", 2, true, false, Head::rollingAt5000 },
        { "right on both", 3, false, false, Head::none },
        { "paused and muted", 0, true, true, Head::rollingAt5000 },
    };
    // 1536 frames in all, far below the ring's 48000, so nothing wraps.
    constexpr int block = 512, blocks = 3;

    for (const auto& c : cases)
    {
        EngineRig rig;
        auto& e = rig.engine;
        e.settings.duration = 1.0;
        e.settings.inputMode = c.inputMode;
        e.settings.muteOutput = c.mute;
        e.paused = c.paused;
        e.prepare (48000.0);
        ASSERT_EQ (e.getRingLength(), 48000) << c.name;

        StillPlayHead head;
        head.playing = c.head == Head::rollingAt5000;
        // Set for the stopped head as well, so that case shows a position is ignored unless the
        // transport plays.
        head.position = 5000;
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            // A fresh block each time, since process() may have silenced the last one. Block 2
            // starts at signal frame 1024.
            auto buffer = signalBlock ((juce::int64) b * block, block);
            e.process (buffer, midi, c.head == Head::none ? nullptr : &head, false);
            // The input mode does not reach the output: with "right on both", channel 0 still
            // plays the left signal. Muting holds even while paused.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; i += 97)
                    EXPECT_EQ (buffer.getSample (ch, i), c.mute ? 0.0f : signalValue ((juce::int64) b * block + i, ch))
                        << c.name << ", output channel " << ch << ", frame " << b * block + i;
        }

        // Paused blocks count as arrived too, although writeCounter stays at 0.
        EXPECT_EQ (e.blocksArrived.load(), (juce::uint32) blocks) << c.name;
        if (c.paused)
        {
            EXPECT_EQ (e.writeCounter.load(), 0) << c.name;
            EXPECT_EQ (e.hostPositions[0], CaptureEngine::noHostPosition) << c.name;
            continue;
        }

        ASSERT_EQ (e.writeCounter.load(), blocks * block) << c.name;
        for (int f = 0; f < blocks * block; f += 61)
        {
            const float left = signalValue (f, 0), right = signalValue (f, 1);
            // Mode 3 puts the right channel in ring channel 0 and mode 2 puts the left in ring
            // channel 1; mode 0 keeps both in place.
            EXPECT_EQ (e.ring.getSample (0, f), c.inputMode == 3 ? right : left) << c.name << ", ring frame " << f;
            EXPECT_EQ (e.ring.getSample (1, f), c.inputMode == 2 ? left : right) << c.name << ", ring frame " << f;
        }

        // Every block the head rolled through starts where the host said it stood.
        const auto expected = c.head == Head::rollingAt5000 ? juce::int64 { 5000 } : CaptureEngine::noHostPosition;
        EXPECT_EQ (e.hostPositions[0], expected) << c.name;
        // The entry for frame 512, where the second block starts. The head never moves, so 5000 is
        // due here again, not 5512.
        EXPECT_EQ (e.hostPositions[(size_t) (block / CaptureEngine::overviewBlockFrames)], expected) << c.name;
    }
}

TEST (CaptureEngine, ANewLoopLengthIsSwappedInOnlyUnderTheCallbackLockItWasGiven)
{
    EngineRig rig;
    auto& e = rig.engine;
    e.settings.duration = 1.0;
    e.prepare (48000.0);
    // Read after prepare(), so only the swap made by setLoopLength() is counted below.
    const int generationBefore = e.ringGeneration.load();

    std::atomic<bool> holding { false }, released { false };
    std::thread host ([&] {
        const juce::ScopedLock sl (rig.callbackLock);
        holding = true;
        // Long enough for the rebuild to reach the lock many times over.
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        // Set while the lock is still held, as sl is destroyed only when the lambda ends. Whoever
        // gets the lock next must therefore see true.
        released = true;
    });
    // Without this wait setLoopLength() could take the lock before the host thread does, and the
    // test would fail for no reason.
    while (! holding.load())
        std::this_thread::yield();

    e.setLoopLength (2.0);
    // Must be read before join(): after it the flag is true whether or not the swap waited.
    const bool waitedForTheHost = released.load();
    host.join();

    EXPECT_TRUE (waitedForTheHost) << "the ring was swapped while the host's audio callback held its lock";
    EXPECT_EQ (e.getRingLength(), 96000);
    EXPECT_EQ (e.settings.duration.load(), 2.0);
    EXPECT_EQ (e.ringGeneration.load(), generationBefore + 1);
}

TEST (CaptureEngine, CommandsChangeWhatTheNextBlockDoes)
{
    // Each case: 4096 frames captured, a command, then one block of 512 frames
    // from frame 4096 on. Checked: what the block puts out and what it captured.
    struct Case
    {
        const char* name;
        std::function<void (CaptureEngine&)> command;
        bool silent;             // the output is muted
        juce::int64 previewFrom; // the ring frame mixed into output frame 0, or -1
        int previewFrames;       // how many frames of it
        bool captured;           // the block went into the ring
        bool leftOnBoth;         // the ring holds the left channel twice
    };
    // A preview's end is exclusive: 1000 to 1200 gives 200 frames and the rest of the block is
    // input alone, while 1000 to 4096 has 3096 frames and fills all 512.
    const Case cases[] = {
        { "nothing", [] (CaptureEngine&) {}, false, -1, 0, true, false },
        { "mute", [] (CaptureEngine& e) { e.setMuteOutput (true); }, true, -1, 0, true, false },
        { "mute, then unmute", [] (CaptureEngine& e) { e.setMuteOutput (true); e.setMuteOutput (false); }, false, -1, 0, true, false },
        { "pause", [] (CaptureEngine& e) { e.setPaused (true); }, false, -1, 0, false, false },
        { "left only", [] (CaptureEngine& e) { e.setInputMode (2); }, false, -1, 0, true, true },
        { "preview from 1000", [] (CaptureEngine& e) { e.startPreview (1000, 4096); }, false, 1000, 512, true, false },
        { "preview ending at 1200", [] (CaptureEngine& e) { e.startPreview (1000, 1200); }, false, 1000, 200, true, false },
        { "preview stopped", [] (CaptureEngine& e) { e.startPreview (1000, 4096); e.stopPreview(); }, false, -1, 0, true, false },
        { "muted preview, captured", [] (CaptureEngine& e) { e.setMuteOutput (true); e.setCapturePlayback (true); e.startPreview (1000, 4096); },
          true, 1000, 512, true, false },
    };

    for (const auto& c : cases)
    {
        EngineRig rig;
        auto& e = rig.engine;
        e.settings.duration = 1.0;
        e.prepare (48000.0);
        juce::MidiBuffer midi;
        for (int f = 0; f < 4096; f += 512)
        {
            auto b = signalBlock (f, 512);
            e.process (b, midi, nullptr, false);
        }

        c.command (e);
        auto block = signalBlock (4096, 512);
        // A copy taken first, because process() mutes and mixes in the block itself.
        const auto input = block;
        e.process (block, midi, nullptr, false);

        // Keeps the first mismatch only, so a broken case gives one message instead of up to 1024.
        juce::String firstWrong;
        for (int ch = 0; ch < 2 && firstWrong.isEmpty(); ++ch)
            for (int i = 0; i < 512 && firstWrong.isEmpty(); ++i)
            {
                // Muting removes the input but not the preview: in the muted preview case frame 0
                // is 0 plus signal frame 1000.
                float expected = c.silent ? 0.0f : input.getSample (ch, i);
                if (c.previewFrom >= 0 && i < c.previewFrames)
                    expected += signalValue (c.previewFrom + i, ch);
                if (std::abs (block.getSample (ch, i) - expected) > 1.0e-6f)
                    firstWrong << "channel " << ch << ", frame " << i << ": " << block.getSample (ch, i) << " where " << expected << " was due";
            }
        EXPECT_TRUE (firstWrong.isEmpty()) << c.name << ", output " << firstWrong;

        // A preview captured with the playback is in the ring with the input.
        const bool previewCaptured = c.previewFrom >= 0 && e.settings.capturePlayback.load();
        // 4096 + 512 = 4608, or unchanged when paused.
        EXPECT_EQ (e.writeCounter.load(), c.captured ? 4608 : 4096) << c.name;
        for (int i = 0; c.captured && i < 512; i += 37)
            for (int ch = 0; ch < 2; ++ch)
            {
                // The ring takes the input even when the output is muted, so with captured
                // playback frame 4096 holds the input plus signal frame 1000.
                const float added = previewCaptured ? signalValue (c.previewFrom + i, ch) : 0.0f;
                EXPECT_FLOAT_EQ (e.ring.getSample (ch, 4096 + i), input.getSample (c.leftOnBoth ? 0 : ch, i) + added)
                    << c.name << ", ring channel " << ch << ", frame " << 4096 + i;
            }
    }
}
