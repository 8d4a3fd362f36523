// Audio that arrives faster than real time: an offline render, an unpaced
// device. Auto-save files still hold 30 s each, and the idle rule still
// tells a pause from a burst.
#include "capture/PluginProcessor.h"
#include "ring/ArrivalPace.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    constexpr double rate = 48000.0;
    constexpr juce::int64 framesPerFile = 1440000;
    constexpr juce::int64 twoMinutes = 4 * framesPerFile;

    /** Checks the files hold the test signal from frame 0 on without a hole, in files of framesPerFile. */
    void expectWholeFiles (const juce::File& dir, juce::int64 total)
    {
        const auto files = recordedFiles (dir);
        ASSERT_EQ ((juce::int64) files.size(), (total + framesPerFile - 1) / framesPerFile) << "files cut short";
        juce::int64 first = 0;
        for (const auto& f : files)
        {
            const auto wav = readWav (f);
            ASSERT_TRUE (wav.valid) << f.getFileName();
            EXPECT_EQ (wav.audio.getNumSamples(), juce::jmin (framesPerFile, total - first)) << f.getFileName();
            for (int i = 0; i < wav.audio.getNumSamples(); i += 4099)
                ASSERT_NEAR (wav.audio.getSample (1, i), signalValue (first + i, 1), 1.0e-6f) << f.getFileName() << " frame " << i;
            first += wav.audio.getNumSamples();
        }
        EXPECT_EQ (first, total);
    }
}

TEST (FastAudio, EveryFileHoldsThirtySecondsHoweverFastTheBlocksCome)
{
    struct Case
    {
        const char* name;
        bool nonRealtime;
        double clockStepMs; // per 512-frame block; 0 = the real clock
    };
    const Case cases[] = {
        { "offline render, real clock", true, 0.0 },
        { "unpaced device, ten times real time", false, 1.0 },
        { "unpaced device, real clock", false, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        {
            RetrograbProcessor proc;
            proc.diskRecorder.bitDepth = 32;
            proc.diskRecorder.setFolder (temp.dir.getFullPathName());
            proc.setNonRealtime (c.nonRealtime);
            double now = 1.0e6;
            if (c.clockStepMs > 0.0)
                proc.engine.audioClockMs = [&now] { return now; };
            proc.engine.settings.duration = 30.0;
            proc.prepareToPlay (rate, 512);

            // Two minutes as fast as the blocks can be made: no sleeping.
            juce::MidiBuffer midi;
            for (juce::int64 done = 0; done < twoMinutes; done += 512)
            {
                auto block = signalBlock (done, 512);
                proc.processBlock (block, midi);
                now += c.clockStepMs;
            }
            EXPECT_EQ (proc.diskRecorder.status.framesDropped.load(), 0);
            ASSERT_TRUE (runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 20000));
        }
        expectWholeFiles (temp.dir, twoMinutes);
    }
}

TEST (FastAudio, ABlockInRealTimeNeverWaitsForTheDisk)
{
    // A device that plays the audio cannot wait: its full queue drops as ever.
    TempFolder temp;
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    double now = 1.0e6;
    proc.engine.audioClockMs = [&now] { return now; };
    proc.engine.settings.duration = 30.0;
    proc.prepareToPlay (rate, 512);
    proc.diskRecorder.stopThread (1000); // the disk stands still; nothing drains the queue

    juce::MidiBuffer midi;
    const auto blocks = DiskRecorder::queueCapacity / 512 + 20;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (int b = 0; b < blocks; ++b)
    {
        auto block = signalBlock ((juce::int64) b * 512, 512);
        proc.processBlock (block, midi);
        now += 512 * 1000.0 / rate;
    }
    EXPECT_GT (proc.diskRecorder.status.framesDropped.load(), 0);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - start, (double) DiskRecorder::backlogWaitMs)
        << "a real-time block waited for the disk";
}

TEST (FastAudio, TheRecorderWaitsForRoomWhenTheCallerMay)
{
    TempFolder temp;
    {
        DiskRecorder rec;
        rec.sampleRate = rate;
        rec.bitDepth = 32;
        rec.setFolder (temp.dir.getFullPathName());

        for (juce::int64 frame = 0; frame < twoMinutes; frame += 4096)
        {
            const int n = (int) juce::jmin<juce::int64> (4096, twoMinutes - frame);
            auto block = signalBlock (frame, n);
            rec.push (block.getReadPointer (0), block.getReadPointer (1), n, frame, 0, false, true);
        }
        EXPECT_EQ (rec.status.framesDropped.load(), 0);
        ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 20000));
    }
    expectWholeFiles (temp.dir, twoMinutes);
}

TEST (FastAudio, TheIdleRuleCountsTimeWithoutAudioNotAudioTime)
{
    // A burst far longer than the idle time, then a quiet shorter than it:
    // one file goes on. Then a quiet longer than it: the file ends.
    constexpr double slowRate = 1000.0;
    TempFolder temp;
    {
        DiskRecorder rec;
        rec.sampleRate = slowRate;
        rec.setFolder (temp.dir.getFullPathName());
        pushSignal (rec, 0, 45000);
        ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 5000));
        juce::Thread::sleep ((int) DiskRecorder::idleCloseMs - 700);
        pushSignal (rec, 45000, 5000);
        ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 5000));
        juce::Thread::sleep ((int) DiskRecorder::idleCloseMs + 700);
        pushSignal (rec, 50000, 3000);
        ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 5000));
    }
    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 3);
    const int lengths[] = { 30000, 20000, 3000 };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (readWav (files[i]).audio.getNumSamples(), lengths[i]) << files[i].getFileName();
}

TEST (ArrivalPace, AheadOnlyWhileTheAudioOutrunsTheClock)
{
    struct Case
    {
        const char* name;
        double speed; // audio time per clock time
        double forMs; // of clock time
        bool ahead, sustained;
    };
    const Case cases[] = {
        { "real time", 1.0, 20000.0, false, false },
        { "a device clock 0.1 % fast, for an hour", 1.001, 3600000.0, false, false },
        { "ten times real time, briefly", 10.0, 1000.0, true, false },
        { "ten times real time, for seconds", 10.0, 3500.0, true, true },
        { "twice real time, for seconds", 2.0, 8000.0, true, true },
    };

    for (const auto& c : cases)
    {
        retrograb::ring::ArrivalPace pace;
        const double blockMs = 512 * 1000.0 / rate / c.speed;
        for (double t = 0.0; t < c.forMs; t += blockMs)
            pace.noteBlock (512, rate, 5000.0 + t);
        EXPECT_EQ (pace.isAhead(), c.ahead) << c.name;
        EXPECT_EQ (pace.isSustained(), c.sustained) << c.name;
    }

    // A device that stalls and then delivers what it held is not fast.
    retrograb::ring::ArrivalPace pace;
    for (double t = 0.0; t < 3000.0; t += 10.0)
        pace.noteBlock (480, rate, t);
    for (int i = 0; i < 20; ++i)
        pace.noteBlock (480, rate, 3400.0); // 200 ms of audio at once after a 400 ms stall
    EXPECT_FALSE (pace.isAhead());

    // Fast audio that slows to real time is no longer fast within a window or two.
    retrograb::ring::ArrivalPace slowing;
    double t = 0.0;
    for (; t < 5000.0; t += 1.0)
        slowing.noteBlock (480, rate, t);
    ASSERT_TRUE (slowing.isSustained());
    for (const double end = t + 2.0 * retrograb::ring::ArrivalPace::windowMs + 10.0; t < end; t += 10.0)
        slowing.noteBlock (480, rate, t);
    EXPECT_FALSE (slowing.isAhead());
}
