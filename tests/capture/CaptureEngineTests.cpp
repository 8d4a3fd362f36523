// The capture engine driven on its own, with no plug-in around it: what it
// takes from its host is what it is handed (the play head, the callback lock).
#include "capture/CaptureEngine.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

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
        head.position = 5000;
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            auto buffer = signalBlock ((juce::int64) b * block, block);
            e.process (buffer, midi, c.head == Head::none ? nullptr : &head, false);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; i += 97)
                    EXPECT_EQ (buffer.getSample (ch, i), c.mute ? 0.0f : signalValue ((juce::int64) b * block + i, ch))
                        << c.name << ", output channel " << ch << ", frame " << b * block + i;
        }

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
            EXPECT_EQ (e.ring.getSample (0, f), c.inputMode == 3 ? right : left) << c.name << ", ring frame " << f;
            EXPECT_EQ (e.ring.getSample (1, f), c.inputMode == 2 ? left : right) << c.name << ", ring frame " << f;
        }

        // Every block the head rolled through starts where the host said it stood.
        const auto expected = c.head == Head::rollingAt5000 ? juce::int64 { 5000 } : CaptureEngine::noHostPosition;
        EXPECT_EQ (e.hostPositions[0], expected) << c.name;
        EXPECT_EQ (e.hostPositions[(size_t) (block / CaptureEngine::overviewBlockFrames)], expected) << c.name;
    }
}

TEST (CaptureEngine, ANewLoopLengthIsSwappedInOnlyUnderTheCallbackLockItWasGiven)
{
    EngineRig rig;
    auto& e = rig.engine;
    e.settings.duration = 1.0;
    e.prepare (48000.0);
    const int generationBefore = e.ringGeneration.load();

    std::atomic<bool> holding { false }, released { false };
    std::thread host ([&]
                      {
                          const juce::ScopedLock sl (rig.callbackLock);
                          holding = true;
                          // Long enough for the rebuild to reach the lock many times over.
                          std::this_thread::sleep_for (std::chrono::milliseconds (300));
                          released = true;
                      });
    while (! holding.load())
        std::this_thread::yield();

    e.setLoopLength (2.0);
    const bool waitedForTheHost = released.load();
    host.join();

    EXPECT_TRUE (waitedForTheHost) << "the ring was swapped while the host's audio callback held its lock";
    EXPECT_EQ (e.getRingLength(), 96000);
    EXPECT_EQ (e.settings.duration.load(), 2.0);
    EXPECT_EQ (e.ringGeneration.load(), generationBefore + 1);
}
