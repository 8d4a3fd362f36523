#include "capture/PluginProcessor.h"
#include "ring/SafeMath.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

// How large the processor's ring is made, and how it is rebuilt when the loop or the rate changes.

TEST (RingSizing, FrameCountFromRateAndLoopLength)
{
    struct Case
    {
        double rate, seconds;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    const Case cases[] = {
        { 44100.0, 30.0, 1323000 },
        { 48000.0, 30.0, 1440000 },
        { 48000.0, 900.0, 43200000 },
        { 48000.0, 0.5 / 48000.0, 1 }, // tiny loops keep one frame
        { 48000.0, 2.0 / 48000.0, 2 },
        { 48000.0, -5.0, 1 },
        { 0.0, 30.0, 1 },
        { 48000.0, nan, 1440000 }, // non-finite lengths count as the 30 s default
        { 48000.0, inf, 1440000 },
        { 48000.0, -inf, 1440000 },
        { 48000.0, 1.0e12, 43200000 }, // at most the longest loop
        { 192000.0, 3600.0, retrograb::maxRingFrames },
        { 192000.0, 900.0, retrograb::maxRingFrames },
        { 1.0e12, 30.0, retrograb::maxRingFrames }, // never beyond what an int holds
        { nan, 30.0, 1 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (retrograb::ringLengthFor (c.rate, c.seconds), c.expected) << c.rate << " Hz, " << c.seconds << " s";
}

// A device that changes rate while a loop change builds its ring gets a ring
// for its new rate, built like the first: never while the audio thread waits.
TEST (ProcessorLoopChange, RateChangedDuringTheBuildRebuildsOutsideTheCallbackLock)
{
    struct Case
    {
        const char* name;
        int rateChanges; // builds during which the rate moves on
        int expectedLength;
        double expectedDuration;
    };
    const Case cases[] = {
        { "no change", 0, 60 * 1000, 60.0 },
        { "one change", 1, 60 * 2000, 60.0 },
        { "two changes", 2, 60 * 3000, 60.0 },
        // A rate that never settles: the ring its last restart built stays, with its loop.
        { "changing all the time", 1000, 30 * 1000, 30.0 },
    };

    for (const auto& c : cases)
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.engine.settings.duration = 30.0;
        proc.prepareToPlay (1000.0, 512);

        int builds = 0, buildsUnderLock = 0;
        proc.engine.beforeRingAllocation = [&] (int) {
            // The lock is recursive: only another thread can tell whether this one holds it.
            bool taken = false;
            std::thread probe ([&] {
                taken = proc.getCallbackLock().tryEnter();
                if (taken)
                    proc.getCallbackLock().exit();
            });
            probe.join();
            buildsUnderLock += taken ? 0 : 1;

            if (builds++ < c.rateChanges)
                proc.engine.sampleRate = proc.engine.sampleRate.load() + 1000.0;
        };

        proc.applyDuration (60.0);
        EXPECT_EQ (buildsUnderLock, 0) << c.name;
        EXPECT_EQ (proc.getRingLength(), c.expectedLength) << c.name;
        EXPECT_EQ (proc.engine.settings.duration.load(), c.expectedDuration) << c.name;
        EXPECT_LT (builds, 10) << c.name;
    }
}
