#include "files/DiskRecorder.h"
#include "files/DiskSpace.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

namespace files = retrograb::files;

using namespace testing_helpers;

TEST (DiskSpace, FloorsOfSmallAndHugeDisksKeepAutoSaveBelowTheClips)
{
    struct Case
    {
        const char* name;
        juce::int64 total, clip, autoSave;
    };
    const Case cases[] = {
        { "64 MiB tmpfs: half the clips' floor", 64ll << 20, 3355444, 1677722 },
        { "4 GB stick: at least 64 MiB", 4000000000, 200000000, 64ll << 20 },
        { "100 GB: 1 %", 100000000000, 5000000000, 1000000000 },
        { "2 TB: at most 4 GiB", 2000000000000, 100000000000, 4ll << 30 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (files::clipFloor (c.total), c.clip) << c.name;
        EXPECT_EQ (files::autoSaveFloor (c.total), c.autoSave) << c.name;
    }

    // Whatever the size, a flood of clips stops first and auto-save never fills the disk.
    for (juce::int64 total = 1 << 20; total < (1ll << 52); total = total * 3 / 2)
    {
        EXPECT_GT (files::autoSaveFloor (total), 0) << total;
        EXPECT_LE (files::autoSaveFloor (total), files::clipFloor (total) / 2) << total;
    }
}

TEST (DiskSpace, WritingStopsAtTheFloorAndUnknownSpaceStopsNothing)
{
    constexpr juce::int64 total = 1000000000; // floor 50 MB
    EXPECT_TRUE (files::leavesFree (files::DiskSpace { 50000100, total }, 100, files::clipFloor));
    EXPECT_FALSE (files::leavesFree (files::DiskSpace { 50000100, total }, 101, files::clipFloor));
    EXPECT_FALSE (files::leavesFree (files::DiskSpace { 0, total }, 0, files::clipFloor));
    EXPECT_TRUE (files::leavesFree (std::nullopt, 1ll << 40, files::clipFloor));
}

// The query asks the filesystem that holds the folder (its parent while it
// does not exist yet), as JUCE's own statfs-based calls see it.
TEST (DiskSpace, AskedOfTheFolderOrItsNearestParent)
{
    TempFolder temp;
    const auto here = files::diskSpaceAt (temp.dir);
    ASSERT_TRUE (here.has_value());
    EXPECT_EQ (here->total, temp.dir.getVolumeTotalSize());
    EXPECT_NEAR ((double) here->available, (double) temp.dir.getBytesFreeOnVolume(), 64.0e6);
    EXPECT_GT (here->available, 0);

    const auto later = files::diskSpaceAt (temp.dir.getChildFile ("not").getChildFile ("made"));
    ASSERT_TRUE (later.has_value());
    EXPECT_EQ (later->total, here->total);
}

namespace
{
    /** A disk of total bytes: filler takes what it says, and the folder's files the rest they hold. */
    struct SimulatedDisk
    {
        static constexpr juce::int64 total = 1000000000; // auto-save's floor: 25 MB

        explicit SimulatedDisk (const juce::File& folder) : dir (folder) {}

        juce::int64 used() const
        {
            juce::int64 bytes = 0;
            for (const auto& f : dir.findChildFiles (juce::File::findFiles, false))
                bytes += f.getSize();
            return bytes;
        }

        files::SpaceQuery query()
        {
            return [this] (const juce::File&) { return files::DiskSpace { total - filler.load() - used(), total }; };
        }

        juce::File dir;
        std::atomic<juce::int64> filler { 0 };
    };
}

// Auto-save stops before the disk is full, says so where auto-save failures
// are said, keeps what it wrote as valid files, and starts again by itself.
TEST (AutoSaveFloor, StopsAtItsFloorSaysSoAndStartsAgainWhenSpaceComesBack)
{
    TempFolder temp;
    SimulatedDisk disk (temp.dir);
    constexpr juce::int64 room = 600000; // about 3 s at 48 kHz, 16-bit stereo
    disk.filler = SimulatedDisk::total - files::autoSaveFloor (SimulatedDisk::total) - room;

    DiskRecorder rec;
    rec.spaceOf = disk.query();
    rec.sampleRate = 48000.0;
    rec.bitDepth = 16;
    rec.setFolder (temp.dir.getFullPathName());
    juce::Thread::sleep (DiskRecorder::idleWaitMs * 2);

    pushSignal (rec, 0, 48000 * 10);
    ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 10000));
    ASSERT_TRUE (runUntil ([&] { return rec.statusText (juce::Time::getMillisecondCounter()).isNotEmpty(); }, 3000));
    EXPECT_EQ (rec.statusText (juce::Time::getMillisecondCounter()), "Auto-save stopped: disk almost full");
    EXPECT_LE (disk.used(), room) << "wrote past its floor";
    EXPECT_GT (disk.used(), room / 2) << "stopped long before its floor";

    // What it wrote before it stopped is a valid file of the audio from the start.
    const auto written = recordedFiles (temp.dir);
    ASSERT_EQ (written.size(), 1);
    const auto wav = readWav (written[0]);
    ASSERT_TRUE (wav.valid);
    ASSERT_GT (wav.audio.getNumSamples(), 48000 * 2);
    for (int i = 0; i < wav.audio.getNumSamples(); i += 101)
        ASSERT_NEAR (wav.audio.getSample (0, i), signalValue (i, 0), 1.0e-4f) << "frame " << i;

    // Space comes back: the next audio is written without anyone asking, and the message goes.
    disk.filler = disk.filler.load() - 10000000;
    juce::int64 pushed = 48000 * 10;
    ASSERT_TRUE (runUntil ([&] {
        pushSignal (rec, pushed, 4800);
        pushed += 4800;
        juce::Thread::sleep (100);
        return rec.statusText (juce::Time::getMillisecondCounter()).isEmpty();
    },
                           10000));
    EXPECT_EQ (recordedFiles (temp.dir).size(), 2);
}
