#include "files/DiskRecorder.h"
#include "TestHelpers.h"
#include "FileTimes.h"
#include "SignalChecks.h"
#include "RecorderFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace files = retrograb::files;

using namespace testing_helpers;

namespace
{
    /** A short WAV with a bext chunk of the given description (none when empty). */
    void writeMarkedWav (const juce::File& f, const juce::String& description)
    {
        // FileOutputStream opens an existing file at its end, so a leftover would be appended to
        // rather than replaced.
        f.deleteFile();
        juce::WavAudioFormat wav;
        auto metadata = description.isEmpty() ? juce::StringPairArray()
                                              : files::markFor (description, juce::Time::getCurrentTime(), testRate);
        // The writer takes over the stream. When w goes out of scope at the end of the function
        // the header is completed and the file closed, so a caller that sets a modification time
        // must do so afterwards.
        std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (new juce::FileOutputStream (f), testRate, 2, 24, metadata, 0));
        ASSERT_NE (w, nullptr) << f.getFullPathName();
        auto block = signalBlock (0, 10);
        w->writeFromAudioSampleBuffer (block, 0, 10);
    }
}

TEST (DiskRecorderNames, LocalTimeStamp)
{
    const juce::Time t (2025, 2, 14, 9, 30, 5); // months count from 0
    EXPECT_EQ (DiskRecorder::fileNameFor (t), "Retrograb_20250314_093005.wav");
    EXPECT_EQ (DiskRecorder::fileNameFor (t, DiskRecorder::Format::flac), "Retrograb_20250314_093005.flac");
}

// Adds the bit depth as a test parameter, so the roll-over test runs once for each depth listed
// below.
class RecorderBitDepths : public RecorderFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P (RecorderBitDepths, FilesRollAtThirtySecondsWithTheOpeningFormat)
{
    const int bits = GetParam();
    rec->bitDepth = bits;
    // 70 seconds of audio: two full files of 30000 frames and a rest of 10000. Since 30000 is no
    // multiple of the 4096-frame piece, the boundary falls inside one: seven pieces make 28672,
    // and the eighth gives 1328 frames to the first file and the rest to the second.
    push (0, 70000);
    ASSERT_TRUE (drained());
    finish();

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 3);
    const int expectedLengths[] = { 30000, 30000, 10000 };
    juce::int64 first = 0;

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (files[i].getFileName());
        // The bracketed counter is optional because the stamp resolves to one second, and files
        // written faster than real time can share a stamp.
        EXPECT_TRUE (std::regex_match (files[i].getFileName().toStdString(), std::regex (R"(Retrograb_\d{8}_\d{6}(\(\d+\))?\.wav)")));
        const auto wav = readWav (files[i]);
        EXPECT_EQ (wav.audio.getNumSamples(), expectedLengths[i]);
        EXPECT_EQ (wav.sampleRate, testRate);
        EXPECT_EQ (wav.bitsPerSample, bits);
        // first runs on across the files (0, 30000, 60000), so this also proves that no frame is
        // lost or written twice at a roll-over.
        expectSignal (wav, first, toleranceFor (bits));
        first += expectedLengths[i];
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, RecorderBitDepths, ::testing::Values (16, 24, 32));

TEST_F (RecorderFixture, NewFolderClosesTheFileAndCreatesTheFolder)
{
    push (0, 500);
    // The first 500 frames must have left the queue before the folder changes, or the split into
    // 500 and 700 frames would depend on thread timing.
    ASSERT_TRUE (drained());

    // Neither level exists yet, so the recorder has to create both a and b.
    const auto second = temp.dir.getChildFile ("a").getChildFile ("b");
    rec->setFolder (second.getFullPathName());
    push (500, 700);
    ASSERT_TRUE (drained());
    finish();

    const auto firstFiles = recordedFiles (temp.dir);
    const auto secondFiles = recordedFiles (second);
    ASSERT_EQ (firstFiles.size(), 1);
    ASSERT_EQ (secondFiles.size(), 1);

    const auto a = readWav (firstFiles[0]);
    const auto b = readWav (secondFiles[0]);
    EXPECT_EQ (a.audio.getNumSamples(), 500);
    EXPECT_EQ (b.audio.getNumSamples(), 700);
    expectSignal (b, 500, toleranceFor (24));
}

TEST_F (RecorderFixture, RateChangeRollsAndBitDepthWaitsForTheNextFile)
{
    push (0, 500);
    ASSERT_TRUE (drained());

    rec->bitDepth = 16; // the open file keeps 24 bits
    // 500 + 29500 fills the first file to exactly 30000 frames. The 100 that follow must therefore
    // open a new one, which is where the 16 bits first apply.
    push (500, 29500);
    ASSERT_TRUE (drained());
    push (30000, 100); // a new file: 16 bits
    ASSERT_TRUE (drained());

    rec->sampleRate = 2000.0;
    // Raised after the rate is stored, so whoever sees the flag finds 2000 already in place. The
    // queue was drained before, so no frame pushed at the old rate is left to be written at the
    // new one.
    rec->changed = true;
    push (30100, 300);
    ASSERT_TRUE (drained());
    finish();

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 3);
    const auto a = readWav (files[0]);
    const auto b = readWav (files[1]);
    const auto c = readWav (files[2]);
    EXPECT_EQ (a.audio.getNumSamples(), 30000);
    EXPECT_EQ (a.bitsPerSample, 24);
    EXPECT_EQ (b.audio.getNumSamples(), 100);
    EXPECT_EQ (b.bitsPerSample, 16);
    EXPECT_EQ (b.sampleRate, 1000.0);
    EXPECT_EQ (c.audio.getNumSamples(), 300);
    EXPECT_EQ (c.sampleRate, 2000.0);
    // bitDepth is still 16 from the earlier change, hence the coarser tolerance for the third file
    // as well.
    expectSignal (c, 30100, toleranceFor (16));
}

TEST_F (RecorderFixture, EmptyFolderDrainsAndWritesNothing)
{
    rec->setFolder ({});
    push (0, 20000);
    // The queue has to be emptied even with nowhere to write; otherwise it would fill up and later
    // pushes would be dropped.
    ASSERT_TRUE (drained());
    finish();
    EXPECT_EQ (temp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST_F (RecorderFixture, PushThatDoesNotFitIsDroppedWhole)
{
    // A constant 0.5 differs from the test signal, so if part of this block got through, the file
    // would be longer than 100 frames and begin with the wrong values.
    std::vector<float> big ((size_t) DiskRecorder::queueCapacity, 0.5f);
    // A juce::AbstractFifo keeps one slot free to tell full from empty, so it holds at most its
    // capacity minus one.
    rec->push (big.data(), big.data(), DiskRecorder::queueCapacity); // one more than ever fits
    push (0, 100);
    ASSERT_TRUE (drained());
    finish();

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 1);
    const auto wav = readWav (files[0]);
    EXPECT_EQ (wav.audio.getNumSamples(), 100);
    expectSignal (wav, 0, toleranceFor (24));
}

TEST_F (RecorderFixture, HeaderIsUpToDateWhileTheFileIsStillOpen)
{
    push (0, 700);
    ASSERT_TRUE (drained());

    // Within about a second the open file's header covers what was written.
    juce::File file;
    const bool readable = runUntil ([&] {
        const auto files = recordedFiles (temp.dir);
        if (files.size() != 1)
            return false;
        file = files[0];
        return readWav (file).audio.getNumSamples() == 700;
    },
                                    3000);
    ASSERT_TRUE (readable);
    expectSignal (readWav (file), 0, toleranceFor (24));
}

TEST_F (RecorderFixture, RefusedBitDepthLeavesNoFilesAndRetriesCalmly)
{
    rec->bitDepth = 12; // the WAV writer has no 12-bit format
    for (int i = 0; i < 10; ++i)
    {
        push (i * 1000, 1000);
        juce::Thread::sleep (30);
    }
    ASSERT_TRUE (drained());
    EXPECT_TRUE (recordedFiles (temp.dir).isEmpty());

    rec->bitDepth = 24;
    // Within the slowed retry interval a file opens again.
    const bool resumed = runUntil ([&] {
        push (0, 100);
        juce::Thread::sleep (50);
        return ! recordedFiles (temp.dir).isEmpty();
    },
                                   3000);
    EXPECT_TRUE (resumed);
    ASSERT_TRUE (drained());
    finish();

    for (const auto& f : recordedFiles (temp.dir))
        EXPECT_GT (readWav (f).audio.getNumSamples(), 0) << f.getFileName();
}

TEST_F (RecorderFixture, PruningDeletesOnlyItsOwnClosedMarkedOldFiles)
{
    // Audio flows into a file that is then made to look old: it is being
    // written, so it stays.
    push (0, 500);
    ASSERT_TRUE (drained());
    ASSERT_EQ (recordedFiles (temp.dir).size(), 1);
    const auto openFile = recordedFiles (temp.dir)[0];

    const auto now = juce::Time::getCurrentTime();
    const auto old = now - juce::RelativeTime::minutes (20);
    const auto elsewhere = temp.dir.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    const auto markedTarget = elsewhere.getChildFile ("Retrograb_20200101_000000.wav");
    writeMarkedWav (markedTarget, files::autoSaveDescription);

    enum Kind
    {
        marked,
        clip,
        unmarked,
        text,
        symlinkToMarked,
        dangling,
        fifo,
        directory,
        otherUser
    };
    struct Entry
    {
        const char* name;
        Kind kind;
        bool isOld, survives;
    };
    const Entry entries[] = {
        { "Retrograb_20200101_000000.wav", marked, true, false },
        { "Retrograb_20200101_000000(2).wav", marked, true, false },
        { "Retrograb_20200101_000001.wav", marked, false, true },  // recent
        { "Retrograb_20200101_000002.wav", clip, true, true },     // a clip the user dropped here
        { "Retrograb_20200101_000003.wav", unmarked, true, true }, // from before files were marked
        { "Retrograb mix final.WAV", marked, true, true },
        { "Retrograb_x.wav", marked, true, true },
        { "retrograb_20200101_000000.wav", marked, true, true },
        { "Retrograb_20200101_000004.wav.bak", marked, true, true },
        { "Retrograb_20200101_000005.wav", symlinkToMarked, true, true },
        { "Retrograb_20200101_000006.wav", dangling, true, true },
        { "Retrograb_20200101_000007.wav", fifo, true, true },
        { "Retrograb_20200101_000008.wav", directory, true, true },
        { "Retrograb_20200101_000009.wav", otherUser, true, true },
        { "sub/Retrograb_20200101_000000.wav", marked, true, true }, // subfolders are never listed
    };

    bool handedToOtherUser = false;
    for (const auto& e : entries)
    {
        const auto f = temp.dir.getChildFile (e.name);
        f.getParentDirectory().createDirectory();
        switch (e.kind)
        {
            case marked: writeMarkedWav (f, files::autoSaveDescription); break;
            case clip: writeMarkedWav (f, files::clipDescription); break;
            case unmarked: writeMarkedWav (f, {}); break;
            case text: f.replaceWithText ("x"); break;
            case symlinkToMarked: ASSERT_TRUE (markedTarget.createSymbolicLink (f, false)); break;
            case dangling: ASSERT_TRUE (temp.dir.getChildFile ("gone.wav").createSymbolicLink (f, false)); break;
            case fifo: ASSERT_EQ (::mkfifo (f.getFullPathName().toRawUTF8(), 0644), 0); break;
            case directory: ASSERT_TRUE (f.createDirectory()); break;
            case otherUser:
                writeMarkedWav (f, files::autoSaveDescription);
                // Only root can hand a file to someone else.
                handedToOtherUser = ::geteuid() == 0 && ::chown (f.getFullPathName().toRawUTF8(), 65534, 65534) == 0;
                if (! handedToOtherUser)
                    f.deleteFile();
                break;
        }
        setModified (f, e.isOld ? old : now);
    }
    setModified (markedTarget, old);
    setModified (openFile, old);

    // Audio keeps flowing, so the file stays open through the pruning pass.
    rec->keepMinutes = 10.0;
    juce::int64 pushed = 500;
    ASSERT_TRUE (runUntil ([&] {
        push (pushed, 20);
        pushed += 20;
        juce::Thread::sleep (20);
        return ! temp.dir.getChildFile ("Retrograb_20200101_000000.wav").exists();
    },
                           8000));
    juce::Thread::sleep (100);

    for (const auto& e : entries)
    {
        const auto f = temp.dir.getChildFile (e.name);
        if (e.kind == otherUser && ! handedToOtherUser)
        {
            std::cout << "note: not root, so another user's file was not tried\n";
            continue;
        }
        struct stat info
        {
        };
        EXPECT_EQ (::lstat (f.getFullPathName().toRawUTF8(), &info) == 0, e.survives) << e.name;
    }
    EXPECT_TRUE (markedTarget.existsAsFile()) << "a link's target outside is never reached";
    EXPECT_TRUE (openFile.existsAsFile()) << "the file being written";

    push (pushed, 500);
    ASSERT_TRUE (drained());
    finish();
    const auto wav = readWav (openFile);
    EXPECT_EQ (wav.audio.getNumSamples(), pushed + 500);
    expectSignal (wav, 0, toleranceFor (24));
}

TEST_F (RecorderFixture, ShorterRetentionReachesMarkedFilesAtTheNextPass)
{
    const auto now = juce::Time::getCurrentTime();
    rec->keepMinutes = 5.0;
    const auto sixMinutes = temp.dir.getChildFile ("Retrograb_20200101_000006.wav");
    const auto fourMinutes = temp.dir.getChildFile ("Retrograb_20200101_000004.wav");
    writeMarkedWav (sixMinutes, files::autoSaveDescription);
    writeMarkedWav (fourMinutes, files::autoSaveDescription);
    setModified (sixMinutes, now - juce::RelativeTime::minutes (6));
    setModified (fourMinutes, now - juce::RelativeTime::minutes (4));

    // No audio is pushed in this test, so pruning must also run while the recorder is idle. The
    // limit of five minutes leaves a minute on either side, far more than the seven seconds this
    // may wait.
    EXPECT_TRUE (runUntil ([&] { return ! sixMinutes.exists(); }, 7000));
    EXPECT_TRUE (fourMinutes.exists());
}

TEST_F (RecorderFixture, WildRetentionNeverDeletesTheFileBeingWritten)
{
    // Taken literally, a negative age puts the cutoff far in the future, so that every file counts
    // as old. NaN, set below, makes every ordered comparison false. Neither may cost the open
    // file.
    rec->keepMinutes = -1.0e300;
    push (0, 500);
    ASSERT_TRUE (drained());
    rec->keepMinutes = std::numeric_limits<double>::quiet_NaN();
    juce::Thread::sleep (200);
    push (500, 500);
    ASSERT_TRUE (drained());
    finish();

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 1);
    // One file with both halves shows that it was not deleted and started afresh between the
    // pushes.
    EXPECT_EQ (readWav (files[0]).audio.getNumSamples(), 1000);
}

// A SIGKILL leaves every auto-saved file a valid WAV holding all but about the last second.
TEST (RecorderCrashSafety, KilledProcessLeavesReadableFiles)
{
    // A WAV header is refreshed every second; FLAC frames reach the disk as
    // they are encoded, pushed at least every half second.
    for (const juce::String format : { "wav", "flac" })
    {
        SCOPED_TRACE (format);
        TempFolder temp;
        const auto progress = temp.dir.getChildFile ("progress");
        const auto out = temp.dir.getChildFile ("files");

        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { RECORDER_KILL_HELPER, out.getFullPathName(), progress.getFullPathName(), format }));

        constexpr juce::int64 rate = 48000;
        juce::int64 pushed = 0;
        const bool ran = runUntil ([&] {
            pushed = progress.loadFileAsString().getLargeIntValue();
            return pushed >= rate * 5 / 2;
        },
                                   20000);
        ASSERT_TRUE (ran);
        ASSERT_TRUE (child.kill()); // SIGKILL: no destructor, no closing of the file
        child.waitForProcessToFinish (5000);

        juce::int64 total = 0;
        const auto found = recordedFiles (out, format);
        ASSERT_FALSE (found.isEmpty());
        for (const auto& f : found)
        {
            juce::AudioBuffer<float> audio;
            if (format == "wav")
            {
                const auto wav = readWav (f);
                ASSERT_TRUE (wav.valid) << f.getFileName();
                audio = wav.audio;
            }
            else
            {
                // Every complete frame decodes; the one the kill cut short is
                // simply where the stream ends.
                const auto flac = readFlac (f);
                ASSERT_TRUE (flac.valid) << f.getFileName() << ": " << flac.errors << " bad frames";
                audio = flac.audio;
                // STREAMINFO counts the frames of the last push, for readers that go by it.
                EXPECT_LE (flac.totalFrames, audio.getNumSamples());
                EXPECT_GE (flac.totalFrames, audio.getNumSamples() - rate / 2);
            }
            for (int i = 0; i < audio.getNumSamples(); i += 101)
                ASSERT_NEAR (audio.getSample (0, i), signalValue (total + i, 0), 1.0e-6f) << f.getFileName() << " frame " << i;
            total += audio.getNumSamples();
        }

        EXPECT_GE (total, pushed - rate * 13 / 10); // the file is at most about a second behind
        EXPECT_LE (total, pushed + rate / 5);
    }
}
