#include "capture/PluginProcessor.h"
#include "TestHelpers.h"
#include "SignalChecks.h"

#include <gtest/gtest.h>

// What the processor hands its recorder, and the recorder's part of the processor's state.

using namespace testing_helpers;

namespace
{
    constexpr double testRate = 1000.0; // 30 000 frames per file
}

// The processor hands the recorder exactly what it captured, split where the ring wraps.
TEST (ProcessorToDisk, CapturedAudioReachesTheFilesAcrossRingWraps)
{
    TempFolder temp;
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder (temp.dir.getFullPathName());
        proc.engine.settings.duration = 1.0;
        proc.prepareToPlay (testRate, 333); // a 1000-frame ring, 30 000-frame files

        juce::MidiBuffer midi;
        for (int first = 0; first < 3330; first += 333)
        {
            auto block = signalBlock (first, 333);
            proc.processBlock (block, midi);
        }
        ASSERT_TRUE (runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
    }

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 1);
    const auto wav = readWav (files[0]);
    ASSERT_EQ (wav.audio.getNumSamples(), 3330);
    for (int i = 0; i < 3330; ++i)
        ASSERT_NEAR (wav.audio.getSample (1, i), signalValue (i, 1), toleranceFor (24)) << i;
}

TEST (ProcessorToDisk, BlockLongerThanTheRingPushesOnlyWhatTheRingKept)
{
    TempFolder temp;
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder (temp.dir.getFullPathName());
        proc.engine.settings.duration = 1.0;
        proc.prepareToPlay (testRate, 2500);

        juce::MidiBuffer midi;
        auto first = signalBlock (0, 300);
        proc.processBlock (first, midi);
        auto longBlock = signalBlock (300, 2500);
        proc.processBlock (longBlock, midi);

        EXPECT_EQ (proc.engine.writeCounter.load(), 2800);
        for (juce::int64 f = 1800; f < 2800; f += 50)
            EXPECT_EQ (proc.engine.ring.getSample (0, (int) (f % 1000)), signalValue (f, 0));
        ASSERT_TRUE (runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
    }

    // 300 frames, then the last 1000 of the long block: the 1500 between
    // were never held, so the second part starts a file of its own.
    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 2);
    const auto before = readWav (files[0]);
    const auto after = readWav (files[1]);
    ASSERT_EQ (before.audio.getNumSamples(), 300);
    ASSERT_EQ (after.audio.getNumSamples(), 1000);
    EXPECT_NEAR (before.audio.getSample (0, 299), signalValue (299, 0), toleranceFor (24));
    for (int i = 0; i < 1000; i += 7)
        ASSERT_NEAR (after.audio.getSample (0, i), signalValue (1800 + i, 0), toleranceFor (24)) << i;
}

// However short the pause, the audio after it is not spliced onto the audio
// before it: the recorder's own idle close needs two seconds of quiet.
TEST (ProcessorToDisk, APauseEndsTheFileHoweverShort)
{
    TempFolder temp;
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder (temp.dir.getFullPathName());
        proc.engine.settings.duration = 30.0;
        proc.prepareToPlay (testRate, 100);

        juce::MidiBuffer midi;
        for (juce::int64 first = 0; first < 1500; first += 100)
        {
            if (first == 1000)
            {
                proc.engine.setPaused (true);
                auto ignored = signalBlock (50000, 100);
                proc.processBlock (ignored, midi);
                proc.engine.setPaused (false);
            }
            auto block = signalBlock (first, 100);
            proc.processBlock (block, midi);
        }
        ASSERT_TRUE (runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
        EXPECT_EQ (proc.diskRecorder.statusText (juce::Time::getMillisecondCounter()), juce::String()) << "a pause loses nothing";
    }

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 2);
    const auto before = readWav (files[0]);
    const auto after = readWav (files[1]);
    EXPECT_EQ (before.audio.getNumSamples(), 1000);
    ASSERT_EQ (after.audio.getNumSamples(), 500);
    for (int i = 0; i < 500; i += 7)
        ASSERT_NEAR (after.audio.getSample (0, i), signalValue (1000 + i, 0), toleranceFor (24)) << i;
}

TEST (FileRules, InstanceIdsAreOwnAndSurviveTheState)
{
    RetrograbProcessor a, b;
    const auto idA = a.diskRecorder.getInstanceId();
    EXPECT_FALSE (idA.isEmpty());
    EXPECT_NE (idA, b.diskRecorder.getInstanceId());

    juce::MemoryBlock state;
    a.getStateInformation (state);
    RetrograbProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (restored.diskRecorder.getInstanceId(), idA);

    // A state from before ids, or one holding text no file should carry,
    // leaves the instance its own id.
    struct Case
    {
        const char* name;
        juce::var value;
    };
    for (const auto& c : { Case { "missing", juce::var() }, Case { "too long", juce::String::repeatedString ("a", 32) },
                           Case { "not plain", "a\"b" }, Case { "a number", 42 } })
    {
        SCOPED_TRACE (c.name);
        juce::ValueTree tree ("Retrograb");
        if (! c.value.isVoid())
            tree.setProperty ("instanceId", c.value, nullptr);
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        RetrograbProcessor p;
        const auto own = p.diskRecorder.getInstanceId();
        p.setStateInformation (out.getData(), (int) out.getDataSize());
        EXPECT_EQ (p.diskRecorder.getInstanceId(), own);
    }
}
