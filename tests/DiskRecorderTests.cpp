/*
 * Feeds a recorder a test signal whose value is known at each absolute frame, then reads the WAV
 * files back and compares length, format and samples. The fixture tests push straight into the
 * recorder's queue, wait until it is empty and usually destroy the recorder, which closes the last
 * file, before they read. The processor tests send audio through processBlock instead, so the
 * split at the ring's end is covered too. The last test kills a separate process while it is
 * recording and checks what is left on disk.
 */
#include "DiskRecorder.h"
#include "PluginProcessor.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <regex>

using namespace testing_helpers;

namespace
{
    constexpr double testRate = 1000.0; // 30 000 frames per file

    // GoogleTest builds a new fixture for each test, so no test sees another's folder or queue.
    struct RecorderFixture : ::testing::Test
    {
        RecorderFixture()
        {
            rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = testRate;
            rec->setFolder (temp.dir.getFullPathName());
        }

        /** Queues frames of the test signal from absolute frame first, in pieces the queue takes. */
        void push (juce::int64 first, int numFrames, int piece = 4096)
        {
            // With the default piece, 70000 frames go in as 17 pieces of 4096 and one of 368.
            // Nothing waits for room between pieces, and a piece that does not fit is dropped, so
            // a test's pushes must fit beside what is still queued.
            for (int done = 0; done < numFrames; done += piece)
            {
                const int n = juce::jmin (piece, numFrames - done);
                // The signal depends on the absolute frame only, so pieces join without a seam and
                // the piece size does not show in the files.
                auto block = signalBlock (first + done, n);
                rec->push (block.getReadPointer (0), block.getReadPointer (1), n);
            }
        }

        // An empty queue only says that the samples were taken out, not that a reader of the file
        // can see them. Tests therefore check lengths after finish() or by polling the file.
        bool drained() { return runUntil ([this] { return rec->fifo.getNumReady() == 0; }, 5000); }

        /** Stops the recorder, which closes its file. */
        void finish() { rec.reset(); }

        // Compares every 97th frame with the signal at its absolute position, so audio lost or
        // doubled earlier shows up as a shift. A file without samples would pass the loop, so
        // callers check the length themselves. A failed ASSERT here leaves this helper only, not
        // the calling test.
        static void expectSignal (const WavContent& wav, juce::int64 firstFrame, float tolerance)
        {
            ASSERT_TRUE (wav.valid);
            ASSERT_EQ (wav.audio.getNumChannels(), 2);
            for (int i = 0; i < wav.audio.getNumSamples(); i += 97)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_NEAR (wav.audio.getSample (ch, i), signalValue (firstFrame + i, ch), tolerance) << "frame " << i << " ch " << ch;
        }

        // Declared before rec and so destroyed after it: the recorder is gone before its folder
        // object is.
        TempFolder temp;
        std::unique_ptr<DiskRecorder> rec;
    };

    // Allows one and a half quantisation steps: 1.5 / 32768 at 16 bits, 1.5 / 8388608 at 24. At 32
    // bits samples must come back exactly, and that case also keeps the shift from reaching the
    // sign bit.
    float toleranceFor (int bits) { return bits == 32 ? 0.0f : 1.5f / (float) (1 << (bits - 1)); }
}

TEST (DiskRecorderNames, LocalTimeStamp)
{
    // Month 2 is March, hence the 03 in the expected name.
    const juce::Time t (2025, 2, 14, 9, 30, 5); // months count from 0
    EXPECT_EQ (DiskRecorder::fileNameFor (t), "Retrograb_20250314_093005.wav");
}

class RecorderBitDepths : public RecorderFixture, public ::testing::WithParamInterface<int>
{
};

TEST_P (RecorderBitDepths, FilesRollAtThirtySecondsWithTheOpeningFormat)
{
    const int bits = GetParam();
    // Set before the first push, because a file keeps the depth it was opened with.
    rec->bitDepth = bits;
    push (0, 70000);
    ASSERT_TRUE (drained());
    finish();

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 3);
    // 70000 frames at 1000 Hz fill two files of 30 s and leave 10 s for a third.
    const int expectedLengths[] = { 30000, 30000, 10000 };
    juce::int64 first = 0;

    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (files[i].getFileName());
        // The three files are made in quick succession and may share a time stamp down to the
        // second, so a number in brackets is accepted after it.
        EXPECT_TRUE (std::regex_match (files[i].getFileName().toStdString(), std::regex (R"(Retrograb_\d{8}_\d{6}(\(\d+\))?\.wav)")));
        const auto wav = readWav (files[i]);
        EXPECT_EQ (wav.audio.getNumSamples(), expectedLengths[i]);
        EXPECT_EQ (wav.sampleRate, testRate);
        EXPECT_EQ (wav.bitsPerSample, bits);
        expectSignal (wav, first, toleranceFor (bits));
        // Carries the position on into the next file, so a frame lost or repeated where the files
        // roll fails the comparison. This relies on the list being in recording order.
        first += expectedLengths[i];
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, RecorderBitDepths, ::testing::Values (16, 24, 32));

TEST_F (RecorderFixture, NewFolderClosesTheFileAndCreatesTheFolder)
{
    push (0, 500);
    // Without this wait, frames still queued when the folder changes could end up in the second
    // folder.
    ASSERT_TRUE (drained());

    // Neither a nor b exists yet, so the recorder has to create both levels.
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
    // 500 + 29500 frames fill the first file exactly, so the next frame pushed has to open
    // another.
    push (500, 29500);
    ASSERT_TRUE (drained());
    push (30000, 100); // a new file: 16 bits
    ASSERT_TRUE (drained());

    // The 100 frames before this have been drained, so they belong to the old rate. The new rate
    // is stored before the flag is raised, so that whoever reacts to the flag finds it in place.
    rec->sampleRate = 2000.0;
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
    expectSignal (c, 30100, toleranceFor (16));
}

TEST_F (RecorderFixture, EmptyFolderDrainsAndWritesNothing)
{
    rec->setFolder ({});
    push (0, 20000);
    // The queue must empty even with nowhere to write, or it would fill up and later pushes would
    // be dropped.
    ASSERT_TRUE (drained());
    finish();
    EXPECT_EQ (temp.dir.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST_F (RecorderFixture, PushThatDoesNotFitIsDroppedWhole)
{
    // A constant unlike the test signal: if part of this push got in, the file would be longer
    // than 100 frames and start with the wrong values.
    std::vector<float> big ((size_t) DiskRecorder::queueCapacity, 0.5f);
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
    // The recorder is left running on purpose, as closing the file would complete the header
    // anyway. A missing file or a shorter length just means another try.
    const bool readable = runUntil ([&]
                                    {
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
        // Spreads the ten pushes over about 300 ms, so the recorder meets the refused format while
        // frames keep coming.
        juce::Thread::sleep (30);
    }
    ASSERT_TRUE (drained());
    EXPECT_TRUE (recordedFiles (temp.dir).isEmpty());

    rec->bitDepth = 24;
    // Within the slowed retry interval a file opens again.
    const bool resumed = runUntil ([&]
                                   {
                                       // The queue was drained above, so every try supplies new
                                       // frames for a file to be opened with.
                                       push (0, 100);
                                       juce::Thread::sleep (50);
                                       return ! recordedFiles (temp.dir).isEmpty();
                                   },
                                   3000);
    EXPECT_TRUE (resumed);
    ASSERT_TRUE (drained());
    finish();

    // The pushes all restart at frame 0 and their number varies, so only the length is checked: no
    // file may be left with a header and no audio.
    for (const auto& f : recordedFiles (temp.dir))
        EXPECT_GT (readWav (f).audio.getNumSamples(), 0) << f.getFileName();
}

TEST_F (RecorderFixture, PruningDeletesOnlyOwnOldFilesInTheFolderItself)
{
    // Removes the fixture's recorder first, so it cannot prune while the files are being laid out.
    finish();
    const auto now = juce::Time::getCurrentTime();
    const auto old = now - juce::RelativeTime::minutes (20);

    struct Entry
    {
        const char* name;
        bool isOld, survives;
    };
    // Each survivor misses one condition: age, exact case of the prefix, the prefix itself,
    // extension or place. Retrograb_x.wav shows that the name needs no time stamp to count as the
    // recorder's own.
    const Entry entries[] = {
        { "Retrograb_20200101_000000.wav", true, false },
        { "Retrograb_x.wav", true, false },
        { "Retrograb_recent.wav", false, true },
        { "retrograb_old.wav", true, true }, // other case
        { "notes.wav", true, true },
        { "Retrograb_old.txt", true, true },
        { "sub/Retrograb_old.wav", true, true }, // subfolders are never listed
    };

    for (const auto& e : entries)
    {
        const auto f = temp.dir.getChildFile (e.name);
        f.getParentDirectory().createDirectory();
        f.replaceWithText ("x");
        // Comes after the write, which would set the time to the present again.
        f.setLastModificationTime (e.isOld ? old : now);
    }

    rec = std::make_unique<DiskRecorder>();
    rec->setFolder (temp.dir.getFullPathName()); // the first turn prunes
    ASSERT_TRUE (runUntil ([&] { return ! temp.dir.getChildFile ("Retrograb_x.wav").exists(); }, 3000));
    // Survivors give nothing to wait for, so the pass gets a moment to finish before they are
    // checked.
    juce::Thread::sleep (100);

    for (const auto& e : entries)
        EXPECT_EQ (temp.dir.getChildFile (e.name).exists(), e.survives) << e.name;

    // A shorter retention reaches files at the next pass, about five seconds on.
    rec->keepMinutes = 5.0;
    const auto sixMinutes = temp.dir.getChildFile ("Retrograb_six.wav");
    const auto fourMinutes = temp.dir.getChildFile ("Retrograb_four.wav");
    sixMinutes.replaceWithText ("x");
    fourMinutes.replaceWithText ("x");
    // Six and four minutes lie on either side of the new limit of five. The ages grow while the
    // test runs, but a few seconds cannot carry the younger file past it.
    sixMinutes.setLastModificationTime (now - juce::RelativeTime::minutes (6));
    fourMinutes.setLastModificationTime (now - juce::RelativeTime::minutes (4));

    EXPECT_TRUE (runUntil ([&] { return ! sixMinutes.exists(); }, 7000));
    EXPECT_TRUE (fourMinutes.exists());
}

TEST_F (RecorderFixture, WildRetentionNeverDeletesTheFileBeingWritten)
{
    // usableKeepMinutes() turns this into 1 minute and the NaN below into 10; the file being
    // written is seconds old and younger than both.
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
    // Both halves in one file show that neither value made the recorder lose or replace it.
    EXPECT_EQ (readWav (files[0]).audio.getNumSamples(), 1000);
}

// The processor hands the recorder exactly what it captured, split where the ring wraps.
TEST (ProcessorToDisk, CapturedAudioReachesTheFilesAcrossRingWraps)
{
    TempFolder temp;
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder (temp.dir.getFullPathName());
        // Set before prepareToPlay so the ring is sized from it: 1000 Hz times 1 s gives 1000
        // frames.
        proc.duration = 1.0;
        proc.prepareToPlay (testRate, 333); // a 1000-frame ring, 30 000-frame files

        juce::MidiBuffer midi;
        // Ten blocks cross the ring's end three times. The fourth, frames 999 to 1331, puts one
        // frame in the last slot and 332 at the start.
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
    // Checks every frame, since a slip at a wrap may be a single sample.
    for (int i = 0; i < 3330; ++i)
        ASSERT_NEAR (wav.audio.getSample (1, i), signalValue (i, 1), toleranceFor (24)) << i;
}

TEST (ProcessorToDisk, BlockLongerThanTheRingPushesOnlyWhatTheRingKept)
{
    TempFolder temp;
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder (temp.dir.getFullPathName());
        proc.duration = 1.0;
        proc.prepareToPlay (testRate, 2500);

        juce::MidiBuffer midi;
        auto first = signalBlock (0, 300);
        proc.processBlock (first, midi);
        auto longBlock = signalBlock (300, 2500);
        proc.processBlock (longBlock, midi);

        EXPECT_EQ (proc.writeCounter.load(), 2800);
        // The counter includes all 2800 frames, but the ring holds only 1800 to 2799: frame 1800
        // sits in slot 800, frame 2000 in slot 0.
        for (juce::int64 f = 1800; f < 2800; f += 50)
            EXPECT_EQ (proc.ring.getSample (0, (int) (f % 1000)), signalValue (f, 0));
        ASSERT_TRUE (runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
    }

    const auto files = recordedFiles (temp.dir);
    ASSERT_EQ (files.size(), 1);
    const auto wav = readWav (files[0]);
    ASSERT_EQ (wav.audio.getNumSamples(), 1300); // 300, then the last 1000 of the long block
    EXPECT_NEAR (wav.audio.getSample (0, 299), signalValue (299, 0), toleranceFor (24));
    // File frame 300 holds signal frame 1800; frames 300 to 1799 were overwritten within the block
    // and reach neither ring nor file.
    for (int i = 300; i < 1300; i += 7)
        ASSERT_NEAR (wav.audio.getSample (0, i), signalValue (1800 + (i - 300), 0), toleranceFor (24)) << i;
}

// A SIGKILL leaves every auto-saved file a valid WAV holding all but about the last second.
TEST (RecorderCrashSafety, KilledProcessLeavesReadableFiles)
{
    TempFolder temp;
    const auto progress = temp.dir.getChildFile ("progress");
    const auto out = temp.dir.getChildFile ("wav");

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { RECORDER_KILL_HELPER, out.getFullPathName(), progress.getFullPathName() }));

    constexpr juce::int64 rate = 48000;
    juce::int64 pushed = 0;
    const bool ran = runUntil ([&]
                               {
                                   // Until the helper has written its count, the text is empty and
                                   // reads as 0, so polling simply goes on.
                                   pushed = progress.loadFileAsString().getLargeIntValue();
                                   // 2.5 s of audio, 120000 frames, is well beyond the second or
                                   // so that may be lost.
                                   return pushed >= rate * 5 / 2;
                               },
                               20000);
    ASSERT_TRUE (ran);
    ASSERT_TRUE (child.kill()); // SIGKILL: no destructor, no closing of the file
    child.waitForProcessToFinish (5000);

    juce::int64 total = 0;
    for (const auto& f : recordedFiles (out))
    {
        const auto wav = readWav (f);
        ASSERT_TRUE (wav.valid) << f.getFileName();
        for (int i = 0; i < wav.audio.getNumSamples(); i += 101)
            ASSERT_NEAR (wav.audio.getSample (0, i), signalValue (total + i, 0), 1.0e-6f) << f.getFileName() << " frame " << i;
        // The signal runs on from file to file, so the next one is compared from here.
        total += wav.audio.getNumSamples();
    }

    // With 120000 frames reported, at least 57600 must be readable. The upper bound, 129600,
    // leaves room for frames the helper pushed between the last reading of its count and the kill.
    EXPECT_GE (total, pushed - rate * 13 / 10); // the header is at most about a second behind
    EXPECT_LE (total, pushed + rate / 5);
}
