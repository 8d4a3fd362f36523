// Save Last off the message thread: frames fixed when asked, clips written by
// the worker, limits on how many and how big, and a clean stop.
#include "control/HandsFree.h"
#include "capture/PluginProcessor.h"
#include "EditorTestSupport.h"
#include "SignalChecks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

using retrograb::control::HandsFree;

using namespace testing_helpers;

namespace
{
    /** A processor at 1000 frames a second with a 10 s ring, writing 32-bit
        float clips (bit for bit what was captured) into a temporary folder. */
    struct SaveRig : CapturedProcessor
    {
        explicit SaveRig (double rate = 1000.0, double seconds = 10.0) : CapturedProcessor (rate, seconds)
        {
            proc.diskRecorder.bitDepth = 32;
            hands().clipsFolder = [this] { return folder.dir.getChildFile ("Clips"); };
        }

        HandsFree& hands() { return *proc.handsFree; }

        juce::Array<juce::File> clips() const
        {
            auto found = folder.dir.getChildFile ("Clips").findChildFiles (juce::File::findFiles, false, "*.wav");
            found.sort();
            return found;
        }

        /** Auto-save into the rig's folder; waits until what was fed is on disk. */
        void autoSave()
        {
            proc.diskRecorder.setFolder (folder.dir.getChildFile ("Auto").getFullPathName());
            juce::Thread::sleep (DiskRecorder::idleWaitMs * 2); // taken by the recorder before any audio
        }
        void settle()
        {
            EXPECT_TRUE (runUntil ([this] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
            juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);
        }

        bool waitForSaves (int count)
        {
            return runUntil ([&] { return hands().savesFinished() >= count; }, 10000);
        }

        TempFolder folder;
    };

    /** A clip stream that waits at its opening until released: the worker is held up there. */
    struct Gate
    {
        juce::WaitableEvent entered, release;
        std::atomic<bool> openedOnMessageThread { false };

        retrograb::clip::StreamOpener opener()
        {
            return [this] (const juce::File& file) -> std::unique_ptr<juce::OutputStream> {
                openedOnMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
                entered.signal();
                release.wait (5000);
                return std::make_unique<juce::FileOutputStream> (file);
            };
        }
    };

    /** A stream into memory that takes its time over every write of samples
        (the header's small writes go at once), and counts them. */
    struct SlowStream : juce::OutputStream
    {
        SlowStream (std::atomic<int>& count, int msPerWrite) : writes (count), ms (msPerWrite) {}
        void flush() override {}
        bool setPosition (juce::int64 p) override { return memory.setPosition (p); }
        juce::int64 getPosition() override { return memory.getPosition(); }
        bool write (const void* data, size_t bytes) override
        {
            if (bytes >= 4096)
            {
                ++writes;
                juce::Thread::sleep (ms);
            }
            return memory.write (data, bytes);
        }

        juce::MemoryOutputStream memory;
        std::atomic<int>& writes;
        int ms;
    };

    void expectFrames (const juce::File& file, juce::int64 first, juce::int64 count)
    {
        testing_helpers::expectSignal (file, { first, (int) count });
    }

    void feedWithMidi (RetrograbProcessor& proc, juce::int64 first, int frames, const juce::MidiBuffer& midi)
    {
        auto block = signalBlock (first, frames);
        auto events = midi;
        proc.processBlock (block, events);
    }

    constexpr int noteOnSave = (1 << 16) | (1 << 8) | 60; // note 60 on channel 1
}

// The message thread only fixes the frames; scans and writes are the worker's,
// and the window goes on (marks, the loop) while a clip is being written.
TEST (SaveWorker, ClipsAreWrittenOffTheMessageThreadWhileItGoesOn)
{
    SaveRig rig;
    rig.feed (0, 5000);
    Gate gate;
    rig.hands().openClipStream = gate.opener();
    rig.proc.clips.saveLastSeconds = 2.0;

    ASSERT_TRUE (rig.hands().saveLastNow());
    ASSERT_TRUE (gate.entered.wait (5000));
    EXPECT_FALSE (gate.openedOnMessageThread.load()) << "the clip was written on the message thread";
    EXPECT_EQ (rig.hands().savesFinished(), 0);

    rig.hands().markNow(); // 5000: the clip's end, taken while it is being written
    rig.feed (5000, 1000);
    gate.release.signal();
    ASSERT_TRUE (rig.waitForSaves (1));

    const auto result = rig.hands().lastSave();
    ASSERT_TRUE (result.written()) << rig.hands().notice;
    EXPECT_EQ (rig.hands().notice, "Saved last 2 s: " + result.file.getFileName());
    expectFrames (result.file, 3000, 2000);
}

// A MIDI save ends at its event's sample, however long the worker takes to get
// to it: what the loop overwrote meanwhile comes from the copy made when the
// trigger was taken or from the auto-saved files, or is said on the strip.
TEST (SaveWorker, FramesAreFixedWhenTheTriggerFiresWhileTheWorkerIsHeldUp)
{
    struct Case
    {
        const char* name;
        double seconds;  // asked; 0 the whole loop
        int laterFrames; // captured while the worker is held up
        bool autoSave;
        int framesBack; // the clip's first frame, back from the event
        const char* notice;
    };
    // 10 s ring at 1000 Hz; the event sits 123 frames into a 500-frame block,
    // and the frames the capture overwrites within 5 s are copied at once.
    const Case cases[] = {
        { "held up less than the copy covers", 9.0, 3000, false, 9000, "Saved last 9 s: " },
        { "held up beyond it, no auto-save", 9.0, 7000, false, 2623, "Saved last 2.62 s (the loop overwrote the 6.38 s before it): " },
        { "held up beyond it, from the files", 9.0, 7000, true, 9000, "Saved last 9 s: " },
        { "the whole loop, no auto-save", 0.0, 0, false, 9623, "Saved the whole loop (9.62 s; the loop overwrote the 377 ms before it): " },
        { "the whole loop, from the files", 0.0, 0, true, 10000, "Saved the whole loop (10 s): " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SaveRig rig;
        if (c.autoSave)
            rig.autoSave();
        rig.proc.engine.settings.midiSaveTrigger = noteOnSave;
        rig.feed (0, 20000);

        // A first save holds the worker up at its stream's opening.
        Gate gate;
        rig.hands().openClipStream = gate.opener();
        rig.proc.clips.saveLastSeconds = 1.0;
        ASSERT_TRUE (rig.hands().saveLastNow());
        ASSERT_TRUE (gate.entered.wait (5000));
        rig.hands().openClipStream = {};

        rig.proc.clips.saveLastSeconds = c.seconds;
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 123);
        feedWithMidi (rig.proc, 20000, 500, midi);
        const juce::int64 event = 20123;
        rig.hands().drainTriggers();
        ASSERT_EQ (rig.hands().savesPending(), 2) << rig.hands().notice;

        rig.feed (20500, c.laterFrames);
        if (c.autoSave)
            rig.settle();
        gate.release.signal();
        ASSERT_TRUE (rig.waitForSaves (2));

        const auto result = rig.hands().lastSave();
        ASSERT_TRUE (result.written()) << rig.hands().notice;
        EXPECT_EQ (rig.hands().notice, c.notice + result.file.getFileName());
        EXPECT_EQ (rig.hands().noticeFailed, juce::String (c.notice).contains ("overwrote")) << "a clip cut short is said as a failure";
        expectFrames (result.file, event - c.framesBack, c.framesBack);
    }
}

// The loop rebuilt (a new length) while a save waits or reads: the worker
// never reads a freed ring nor takes the new ring's audio for the old, and
// says the audio is gone.
TEST (SaveWorker, ALoopRebuiltMeanwhileFailsTheClipSafely)
{
    for (const bool midWrite : { false, true })
    {
        SCOPED_TRACE (midWrite ? "rebuilt while it writes" : "rebuilt while it waits");
        SaveRig rig (48000.0, 30.0);
        rig.feed (0, 48000 * 30, 4096);
        Gate gate;
        std::atomic<int> writes { 0 };
        if (midWrite)
            rig.hands().openClipStream = [&writes] (const juce::File&) { return std::make_unique<SlowStream> (writes, 5); };
        else
            rig.hands().openClipStream = gate.opener();
        rig.proc.clips.saveLastSeconds = 20.0;

        ASSERT_TRUE (rig.hands().saveLastNow());
        if (midWrite)
            ASSERT_TRUE (runUntil ([&] { return writes.load() >= 3; }, 5000)) << "the worker never started writing";
        else
            ASSERT_TRUE (gate.entered.wait (5000));
        rig.proc.applyDuration (60.0);
        rig.proc.applyDuration (30.0);
        // The new ring's frame numbers run past the old ones, over other audio.
        if (! midWrite)
            rig.feedConstant (48000 * 31, 0.25f, -0.25f, 4096);
        gate.release.signal();

        ASSERT_TRUE (rig.waitForSaves (1));
        EXPECT_FALSE (rig.hands().lastSave().written());
        EXPECT_EQ (rig.hands().notice, "Clip not written: the loop was reset");
        EXPECT_TRUE (rig.clips().isEmpty());
    }
}

// Closing while a long clip is written waits for one piece of it, not for the
// clip, and leaves no part of it behind.
TEST (SaveWorker, ClosingStopsALongWriteAtOnceAndRemovesThePart)
{
    TempFolder clipsHere;
    auto rig = std::make_unique<CapturedProcessor> (48000.0, 60.0);
    rig->feed (0, 48000 * 60, 4096);
    std::atomic<int> writes { 0 };
    auto& hands = *rig->proc.handsFree;
    hands.clipsFolder = [&clipsHere] { return clipsHere.dir; };
    hands.openClipStream = [&writes] (const juce::File&) { return std::make_unique<SlowStream> (writes, 20); };
    rig->proc.clips.saveLastSeconds = 0.0; // 352 writes of 8192 frames: 7 s at 20 ms a write

    ASSERT_TRUE (hands.saveLastNow());
    ASSERT_TRUE (runUntil ([&] { return writes.load() >= 2; }, 5000));
    const auto before = writes.load();
    rig = nullptr;
    EXPECT_LE (writes.load() - before, 2) << "the worker wrote on after it was told to stop";
    EXPECT_EQ (clipsHere.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

// Likewise for a Save Last reaching back into the auto-saved files: closing
// stops it at the next piece, and no part of it is left.
TEST (SaveWorker, ClosingStopsALongWriteFromTheFilesAtOnce)
{
    TempFolder clipsHere;
    auto rig = std::make_unique<SaveRig> (192000.0, 1.0);
    rig->autoSave();
    // In real time, so the files say no device stalled and History sees one run.
    for (juce::int64 done = 0; done < 192000 * 6; done += 19200)
    {
        juce::Thread::sleep (100);
        rig->feed (done, 19200, 4800);
    }
    rig->settle();

    std::atomic<int> writes { 0 };
    auto& hands = rig->hands();
    hands.clipsFolder = [&clipsHere] { return clipsHere.dir; };
    hands.openClipStream = [&writes] (const juce::File&) { return std::make_unique<SlowStream> (writes, 50); };
    // Read from the files and written a piece at a time: some 15 writes, 50 ms each.
    ASSERT_TRUE (hands.saveLast (rig->proc.engine.writeCounter.load(), 5.0));
    ASSERT_TRUE (runUntil ([&] { return writes.load() >= 2; }, 5000));
    const auto before = writes.load();
    rig = nullptr;
    EXPECT_LE (writes.load() - before, 2) << "the worker wrote on after it was told to stop";
    EXPECT_EQ (clipsHere.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

// Every trigger counts alike: at most 4 clips in any 10 s, whatever asks, and
// each refusal says why. A flood of OSC datagrams over the real socket.
TEST (SaveLimits, AnOscFloodWritesFourClipsAndSaysWhyTheRestWereNot)
{
    SaveRig rig;
    rig.feed (0, 10000);
    const int port = rig.hands().oscStatus().fromLastOccurrenceOf (":", false, false).getIntValue();
    ASSERT_GT (port, 0) << rig.hands().oscStatus();

    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE (sender.send ("/retrograb/save", 3600.0f));
    // Each save the OSC thread let through (10 a second) said something: 4 what they wrote, 6 why not.
    ASSERT_TRUE (runUntil ([&] { return rig.hands().noticeCount >= 10 && rig.hands().savesPending() == 0; }, 10000))
        << rig.hands().noticeCount;
    pumpMessages (300);

    ASSERT_EQ (rig.clips().size(), 4);
    for (const auto& clip : rig.clips())
        expectFrames (clip, 0, 10000);
    EXPECT_EQ (rig.hands().savesFinished(), 4);
    EXPECT_EQ (rig.hands().noticeCount, 10);

    // One more inside the 10 s (past the OSC thread's own second) is refused at once, and says why.
    pumpMessages (1000);
    ASSERT_TRUE (sender.send ("/retrograb/save"));
    ASSERT_TRUE (runUntil ([&] { return rig.hands().noticeCount == 11; }, 3000));
    EXPECT_EQ (rig.hands().notice, "Clip not written: at most 4 saves in 10 s");
    EXPECT_EQ (rig.clips().size(), 4);

    // Marks are not saves: they still go in.
    ASSERT_TRUE (sender.send ("/retrograb/mark", juce::String ("After")));
    ASSERT_TRUE (runUntil ([&] { return ! rig.hands().currentMarks().empty(); }, 3000));
}

// 40 note-ons in one block: the first 4 are written, each ending exactly at
// its own note's sample.
TEST (SaveLimits, FortyNotesInOneBlockWriteFourExactClips)
{
    SaveRig rig;
    rig.proc.engine.settings.midiSaveTrigger = noteOnSave;
    rig.proc.clips.saveLastSeconds = 1.0;
    rig.feed (0, 5000);

    juce::MidiBuffer midi;
    for (int i = 0; i < 40; ++i)
    {
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), i * 10);
        midi.addEvent (juce::MidiMessage::noteOff (1, 60), i * 10 + 5);
    }
    feedWithMidi (rig.proc, 5000, 512, midi);
    rig.hands().drainTriggers();
    EXPECT_EQ (rig.hands().notice, "Clip not written: at most 4 saves in 10 s");
    EXPECT_EQ (rig.hands().noticeCount, 36);
    ASSERT_TRUE (rig.waitForSaves (4));
    pumpMessages (300);

    const auto clips = rig.clips();
    ASSERT_EQ (clips.size(), 4);
    std::set<juce::int64> ends;
    for (const auto& clip : clips)
    {
        const auto wav = readWav (clip);
        ASSERT_EQ (wav.audio.getNumSamples(), 1000);
        juce::int64 end = -1;
        for (juce::int64 e : { 5000, 5010, 5020, 5030 })
            if (wav.audio.getSample (0, 0) == signalValue (e - 1000, 0))
                end = e;
        ASSERT_GE (end, 0) << clip.getFileName() << " ends at no note of the first four";
        ends.insert (end);
        expectFrames (clip, end - 1000, 1000);
    }
    EXPECT_EQ (ends, (std::set<juce::int64> { 5000, 5010, 5020, 5030 }));
}

// A clip that would leave less than 5 % of its filesystem free is refused,
// and the strip says so.
TEST (SaveLimits, AClipNeverLeavesLessThanFivePercentFree)
{
    struct Case
    {
        const char* name;
        juce::int64 available;
        bool written;
    };
    constexpr juce::int64 total = 1000000000, floor = total / 20;
    // The clip is 1 s: 8000 bytes of samples, and a header.
    const Case cases[] = {
        { "plenty of room", total / 2, true },
        { "room for it and its header", floor + 8000 + 65536, true },
        { "it would cross the floor", floor + 8000, false },
        { "below the floor already", floor / 2, false },
    };
    for (const auto& c : cases)
    {
        SaveRig rig;
        rig.feed (0, 3000);
        rig.proc.clips.saveLastSeconds = 1.0;
        juce::File asked;
        rig.hands().spaceOf = [&c, &asked] (const juce::File& f) { asked = f; return retrograb::files::DiskSpace { c.available, total }; };
        ASSERT_TRUE (rig.hands().saveLastNow());
        ASSERT_TRUE (rig.waitForSaves (1));
        EXPECT_EQ (asked, rig.folder.dir.getChildFile ("Clips")) << c.name;
        EXPECT_EQ (rig.hands().lastSave().written(), c.written) << c.name;
        EXPECT_EQ (rig.clips().size(), c.written ? 1 : 0) << c.name;
        EXPECT_EQ (rig.hands().notice.startsWith ("Saved last 1 s: "), c.written) << c.name;
        if (! c.written)
        {
            EXPECT_EQ (rig.hands().notice, "Clip not written: disk almost full") << c.name;
        }
    }
}

namespace
{
    /** A tmpfs of its own, mounted for one test and gone with it; needs root. */
    struct SmallFilesystem
    {
        explicit SmallFilesystem (juce::int64 bytes)
        {
            dir.createDirectory();
            const auto options = "size=" + juce::String (bytes);
            mounted = ::geteuid() == 0 && ::mount ("tmpfs", dir.getFullPathName().toRawUTF8(), "tmpfs", 0, options.toRawUTF8()) == 0;
        }

        ~SmallFilesystem()
        {
            if (mounted)
                ::umount2 (dir.getFullPathName().toRawUTF8(), MNT_DETACH);
            dir.deleteRecursively();
        }

        juce::int64 available() const { return retrograb::files::diskSpaceAt (dir)->available; }
        juce::int64 total() const { return retrograb::files::diskSpaceAt (dir)->total; }

        /** Takes all but bytes of what is free. */
        bool leaveFree (juce::int64 bytes) const
        {
            const auto fd = ::open (dir.getChildFile ("filler").getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY, 0600);
            const bool ok = fd >= 0 && ::posix_fallocate (fd, 0, (off_t) (available() - bytes)) == 0;
            if (fd >= 0)
                ::close (fd);
            return ok;
        }

        juce::File dir { juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-tmpfs-" + juce::Uuid().toString()) };
        bool mounted = false;
    };

    juce::int64 bytesIn (const juce::File& folder)
    {
        juce::int64 bytes = 0;
        for (const auto& f : folder.findChildFiles (juce::File::findFiles, false))
            bytes += f.getSize();
        return bytes;
    }
}

// On a real 64 MiB filesystem holding both: a flood of OSC saves stops at 5 %
// free, auto-save writes on during and after it, stops at its own floor
// before the disk is full, and starts again once a clip is deleted.
TEST (DiskLimits, OnARealSmallFilesystemClipsStopFirstAndAutoSaveGoesOn)
{
    SmallFilesystem fs (64ll << 20);
    if (! fs.mounted)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_TRUE (fs.leaveFree (8ll << 20));
    const auto clipFloor = retrograb::files::clipFloor (fs.total());
    const auto autoSaveFloor = retrograb::files::autoSaveFloor (fs.total());

    CapturedProcessor rig (48000.0, 10.0); // a whole-loop clip: 1.92 MB at 16 bits
    auto& hands = *rig.proc.handsFree;
    const auto clips = fs.dir.getChildFile ("Clips"), autoSaved = fs.dir.getChildFile ("Auto");
    hands.clipsFolder = [clips] { return clips; };
    rig.proc.diskRecorder.bitDepth = 16;
    rig.proc.diskRecorder.setFolder (autoSaved.getFullPathName());
    juce::Thread::sleep (DiskRecorder::idleWaitMs * 2);
    auto& rec = rig.proc.diskRecorder;
    const auto status = [&rec] { return rec.statusText (juce::Time::getMillisecondCounter()); };
    juce::int64 fed = 0;
    const auto play = [&] (int seconds) {
        for (int s = 0; s < seconds; ++s, fed += 48000)
        {
            rig.feed (fed, 48000, 4800);
            EXPECT_TRUE (runUntil ([&rec] { return rec.fifo.getNumReady() == 0; }, 5000));
        }
        juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);
    };

    play (10);
    const int port = hands.oscStatus().fromLastOccurrenceOf (":", false, false).getIntValue();
    ASSERT_GT (port, 0) << hands.oscStatus();
    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    rig.proc.clips.saveLastSeconds = 0.0;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE (sender.send ("/retrograb/save"));
    ASSERT_TRUE (runUntil ([&] { return hands.noticeCount >= 10 && hands.savesPending() == 0; }, 10000)) << hands.notice;

    EXPECT_EQ (clips.findChildFiles (juce::File::findFiles, false).size(), 1) << "room for one whole loop above 5 %";
    EXPECT_GE (fs.available(), clipFloor);
    EXPECT_EQ (hands.lastSave().failure, retrograb::files::Failure::lowDiskSpace);
    EXPECT_TRUE (status().isEmpty()) << status();

    // Auto-save goes on after the flood...
    const auto before = bytesIn (autoSaved);
    play (4);
    EXPECT_GE (bytesIn (autoSaved) - before, 4 * 48000 * 4) << "auto-save stopped with the clips";
    EXPECT_TRUE (status().isEmpty()) << status();

    // ...up to its own floor, never to a full disk...
    play (20);
    EXPECT_EQ (status(), "Auto-save stopped: disk almost full");
    EXPECT_GE (fs.available(), autoSaveFloor);
    for (const auto& f : autoSaved.findChildFiles (juce::File::findFiles, false, "*.wav"))
        EXPECT_TRUE (readWav (f).valid) << f.getFileName();

    // ...and writes again by itself once there is room.
    for (const auto& f : clips.findChildFiles (juce::File::findFiles, false))
        f.deleteFile();
    const auto stopped = bytesIn (autoSaved);
    play (3);
    EXPECT_TRUE (status().isEmpty()) << status();
    EXPECT_GT (bytesIn (autoSaved), stopped);
}
