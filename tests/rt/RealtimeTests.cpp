#include "PluginProcessor.h"
#include "RealtimeGuard.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace testing_helpers;

TEST (RealtimeGuard, SeesAllocationsAndLocks)
{
    std::mutex m;
    rtguard::ScopedWatch watch;
    int* volatile p = new int (3); // volatile: the allocation cannot be elided
    delete p;
    {
        const std::lock_guard<std::mutex> held (m);
    }
    juce::CriticalSection cs;
    {
        const juce::ScopedLock held (cs);
    }
    const auto c = watch.counts();
    EXPECT_GE (c.allocations, 1);
    EXPECT_GE (c.locks, 2);
}

// Every path of a block, preview and disk push included, on a warmed-up processor.
TEST (RealtimeAudioPath, ProcessBlockNeitherAllocatesNorLocks)
{
    TempFolder temp;
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder (temp.dir.getFullPathName());
    proc.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);

    struct Setting
    {
        bool capturePlayback, mute;
        int inputMode;
    };
    const Setting settings[] = { { false, false, 0 }, { false, true, 1 }, { true, false, 2 }, { true, true, 3 } };

    auto block = signalBlock (0, 512);
    juce::AudioBuffer<float> mono (1, 700);
    juce::MidiBuffer midi;

    for (const auto& s : settings)
    {
        proc.capturePlayback = s.capturePlayback;
        proc.muteOutput = s.mute;
        proc.inputMode = s.inputMode;
        proc.previewEnd = proc.writeCounter.load() + 100000;
        proc.previewPos = juce::jmax<juce::int64> (0, proc.writeCounter.load() - 20000);

        rtguard::ScopedWatch watch;
        for (int i = 0; i < 400; ++i)
        {
            proc.processBlock (block, midi); // wraps the 48000-frame ring several times
            if (i % 50 == 0)
                proc.processBlock (mono, midi);
        }
        const auto c = watch.counts();
        EXPECT_EQ (c.allocations, 0) << "capturePlayback " << s.capturePlayback << " mute " << s.mute;
        EXPECT_EQ (c.locks, 0) << "capturePlayback " << s.capturePlayback << " mute " << s.mute;
    }
}
