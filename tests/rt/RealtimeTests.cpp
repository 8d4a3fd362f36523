#include "control/HandsFree.h"
#include "capture/PluginProcessor.h"
#include "RealtimeGuard.h"
#include "TestHelpers.h"
#include "PlayHeads.h"

#include <gtest/gtest.h>

#include <mutex>

#include <sys/resource.h>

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

// Every path of a block, preview, disk push and the input meters included
// (overs latched, paused), on a warmed-up processor.
TEST (RealtimeAudioPath, ProcessBlockNeitherAllocatesNorLocks)
{
    TempFolder temp;
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder (temp.dir.getFullPathName());
    proc.engine.settings.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);

    struct Setting
    {
        bool capturePlayback, mute;
        int inputMode;
        bool paused = false;
    };
    const Setting settings[] = { { false, false, 0 }, { false, true, 1 }, { true, false, 2 }, { true, true, 3 }, { false, false, 1, true } };

    auto block = signalBlock (0, 512);
    juce::AudioBuffer<float> mono (1, 700);
    juce::AudioBuffer<float> overs (2, 256);
    for (int i = 0; i < overs.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            overs.setSample (ch, i, i % 2 == 0 ? 1.0f : -1.5f);
    juce::MidiBuffer midi;

    for (const auto& s : settings)
    {
        proc.engine.settings.capturePlayback = s.capturePlayback;
        proc.engine.settings.muteOutput = s.mute;
        proc.engine.settings.inputMode = s.inputMode;
        proc.engine.setPaused (s.paused);
        proc.engine.startPreview (juce::jmax<juce::int64> (0, proc.engine.writeCounter.load() - 20000), proc.engine.writeCounter.load() + 100000);

        rtguard::ScopedWatch watch;
        for (int i = 0; i < 400; ++i)
        {
            proc.processBlock (block, midi); // wraps the 48000-frame ring several times
            if (i % 50 == 0)
                proc.processBlock (mono, midi);
            if (i % 50 == 25)
            {
                proc.processBlock (overs, midi);      // raises the peaks and latches the overs
                proc.engine.inputLevels.takePeak (0); // as the window's frames do meanwhile
                proc.engine.inputLevels.clearFullScale();
            }
        }
        const auto c = watch.counts();
        EXPECT_EQ (c.allocations, 0) << "capturePlayback " << s.capturePlayback << " mute " << s.mute;
        EXPECT_EQ (c.locks, 0) << "capturePlayback " << s.capturePlayback << " mute " << s.mute;
    }
    EXPECT_GT (proc.engine.inputLevels.takePeak (1), 0.0f) << "the meters were fed";
}

// Fresh memory is the allocator's until written: the audio thread must not be
// the one to fault it in, neither the ring's nor the disk queue's (a page
// every block of their first lap, 21 s for the queue).
TEST (RealtimeAudioPath, TheFirstLapTakesNoPageFaults)
{
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.engine.settings.duration = 120.0; // 46 MB of ring: past the 32 MB above which the allocator maps fresh pages
    proc.prepareToPlay (48000.0, 512);
    auto block = signalBlock (0, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 20; ++i)
        proc.processBlock (block, midi);
    ASSERT_EQ (proc.getRingLength(), 120 * 48000);

    const auto faults = [] {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };
    const auto before = faults();
    for (int i = 0; i < 2000; ++i) // a million frames: 8 MB of ring and of queue written for the first time
        proc.processBlock (block, midi);
    EXPECT_LT (faults() - before, 50);
}

// The host's transport is read every block, and a recorder that falls behind
// makes the audio thread drop blocks and then mark the hole once the queue
// takes audio again: both inside the guarded region.
TEST (RealtimeAudioPath, RollingTransportAndAFullDiskQueueNeitherAllocateNorLock)
{
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.diskRecorder.stopThread (3000); // nothing drains the queue now
    RollingPlayHead head;
    proc.setPlayHead (&head);
    proc.engine.settings.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);

    auto block = signalBlock (0, 512);
    juce::MidiBuffer midi;
    auto& fifo = proc.diskRecorder.fifo;

    while (fifo.getFreeSpace() >= 2048)
        proc.processBlock (block, midi);

    const auto droppedBefore = proc.diskRecorder.status.framesDropped.load();
    const auto headBefore = head.samples;
    int queuedAgain = 0;
    {
        rtguard::ScopedWatch watch;
        for (int i = 0; i < 20; ++i)
            proc.processBlock (block, midi); // fills the last of the queue, then drops

        fifo.finishedRead (fifo.getNumReady()); // as if the writer caught up at once

        const int readyBefore = fifo.getNumReady();
        for (int i = 0; i < 20; ++i)
            proc.processBlock (block, midi); // queues again after the hole
        queuedAgain = fifo.getNumReady() - readyBefore;

        const auto c = watch.counts();
        EXPECT_EQ (c.allocations, 0);
        EXPECT_EQ (c.locks, 0);
    }

    EXPECT_GT (proc.diskRecorder.status.framesDropped.load(), droppedBefore) << "no block was dropped";
    EXPECT_EQ (queuedAgain, 20 * 512) << "the queue did not take audio again";
    EXPECT_GE (head.samples, headBefore + 40 * 512) << "the transport was not read every block";
    EXPECT_NE (proc.engine.hostPositions[0], RetrograbProcessor::noHostPosition);
    proc.setPlayHead (nullptr);
}

// Learned triggers matched, learning itself, presses that match nothing, a
// long system-exclusive message: all inside the guarded region, and each
// trigger still queued at its frame.
TEST (RealtimeAudioPath, MidiInTheBlockNeitherAllocatesNorLocks)
{
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.engine.settings.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);
    proc.engine.settings.midiSaveTrigger = (2 << 16) | (1 << 8) | 64; // CC 64, channel 1
    proc.handsFree = nullptr;                                         // nothing drains the queue but this test

    auto block = signalBlock (0, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 90), 50);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 127), 100);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, 0), 200);
    std::vector<juce::uint8> sysex (300, 0x11);
    midi.addEvent (juce::MidiMessage::createSysExMessage (sysex.data(), (int) sysex.size()), 400);
    for (int i = 0; i < 20; ++i)
        proc.processBlock (block, midi); // warm up

    retrograb::control::TriggerEvent event;
    while (proc.engine.triggerQueue.pop (event))
    {
    }

    juce::int64 first = 0;
    {
        rtguard::ScopedWatch watch;
        proc.engine.midiTriggers.learn (retrograb::control::Action::mark); // takes the note on the first block
        first = proc.engine.writeCounter.load();
        for (int i = 0; i < 50; ++i)
            proc.processBlock (block, midi);

        const auto c = watch.counts();
        EXPECT_EQ (c.allocations, 0);
        EXPECT_EQ (c.locks, 0);
    }

    EXPECT_EQ (proc.engine.settings.midiMarkTrigger.load(), (1 << 16) | (1 << 8) | 60);
    for (int i = 0; i < 50; ++i)
    {
        if (i > 0) // the first note was learned, not fired
        {
            ASSERT_TRUE (proc.engine.triggerQueue.pop (event)) << i;
            EXPECT_EQ (event.action, retrograb::control::Action::mark);
            EXPECT_EQ (event.frame, first + i * 512 + 50);
        }
        ASSERT_TRUE (proc.engine.triggerQueue.pop (event)) << i;
        EXPECT_EQ (event.action, retrograb::control::Action::saveLast);
        EXPECT_EQ (event.frame, first + i * 512 + 100);
    }
    EXPECT_FALSE (proc.engine.triggerQueue.pop (event));
}
