// A real recording read back: this instance's files in the folder, clips cut across the
// files and the ring (and how they fail), and the History preview playing them.
#include "history/HistoryClip.h"
#include "history/HistoryPreview.h"
#include "history/HistoryLayout.h"
#include "history/Timeline.h"
#include "files/DiskRecorder.h"
#include "ring/RingSpans.h"
#include "RecordedHistory.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace testing_helpers;
using namespace history_testing;
namespace history = retrograb::history;
namespace files = retrograb::files;
namespace ring = retrograb::ring;

namespace
{
    constexpr double rate = 1000.0; // as the recording's
}

namespace
{
    /** A short auto-save file named as if opened at openedAt, its first frame played at firstFrame. */
    void writeAutoSaveFile (const juce::File& folder, juce::Time openedAt, juce::Time firstFrame, const juce::String& instanceId)
    {
        const auto f = folder.getChildFile (files::autoSaveName (openedAt));
        int error = 0;
        auto writer = files::createAutoSaveWriter (std::make_unique<juce::FileOutputStream> (f),
                                                   { files::AutoSaveFormat::wav, rate, 32, firstFrame, instanceId, 10.0 }, error);
        ASSERT_NE (writer, nullptr);
        const auto block = signalBlock (0, 500);
        ASSERT_TRUE (writer->write (block.getArrayOfReadPointers(), 500));
        ASSERT_TRUE (writer->finish());
    }

    /** One the recorder never wrote: another instance's file in the same folder, marked long before. */
    void writeOtherInstanceFile (const juce::File& folder)
    {
        const juce::Time when (2020, 0, 1, 12, 0, 0);
        writeAutoSaveFile (folder, when, when, "another-instance");
    }
}

TEST (HistoryFolder, ThisInstancesFilesInCaptureOrderNotNameOrder)
{
    // A file opened later can hold audio played earlier (it was queued behind a slow disk).
    TempFolder temp;
    const juce::Time base (2025, 2, 14, 9, 30, 0);
    const auto at = [&base] (int seconds) { return base + juce::RelativeTime::seconds (seconds); };
    writeAutoSaveFile (temp.dir, at (100), at (40), "mine"); // opened last, played first
    writeAutoSaveFile (temp.dir, at (10), at (60), "mine");
    writeAutoSaveFile (temp.dir, at (50), at (80), "mine");
    writeAutoSaveFile (temp.dir, at (0), at (0), "theirs");

    const auto found = history::scanFolder (temp.dir, "mine");
    ASSERT_EQ (found.size(), 3u);
    const int opened[] { 100, 10, 50 };
    for (size_t i = 0; i < found.size(); ++i)
    {
        EXPECT_EQ (found[i].file.getFileName(), files::autoSaveName (at (opened[i])));
        EXPECT_EQ (found[i].instanceId, "mine");
    }
    EXPECT_NEAR (found[1].startSeconds - found[0].startSeconds, 20.0, 1.0e-6);
}

// Capture frames 0..42000 (a roll-over at 30000), 43000..45000 (1000 frames
// the queue never got), a pause, 45000..46000, then 47000..48000 (again 1000
// never queued). The ring holds 40000..48000 and knows capture began again at 45000.
TEST_F (RecordedHistory, RoundTripThroughFilesAndTheRingIsExact)
{
    push (0, 42000);
    push (43000, 2000);
    juce::Thread::sleep ((int) DiskRecorder::idleCloseMs + 700); // the pause: the recorder finishes its file
    push (45000, 1000);
    juce::Thread::sleep (50);
    push (47000, 1000);
    finishRecording();
    writeOtherInstanceFile (autoFolder());

    struct Held
    {
        juce::int64 first, frames;
    };
    const Held expectedFiles[] { { 0, 30000 }, { 30000, 12000 }, { 43000, 2000 }, { 45000, 1000 }, { 47000, 1000 } };
    ASSERT_EQ (written.size(), std::size (expectedFiles));
    for (size_t i = 0; i < written.size(); ++i)
    {
        EXPECT_EQ (written[i].generation, generation);
        EXPECT_EQ (written[i].firstFrame, expectedFiles[i].first);
        EXPECT_EQ (written[i].frames, expectedFiles[i].frames);
    }

    const auto scanned = history::scanFolder (autoFolder(), instance);
    ASSERT_EQ (scanned.size(), written.size()); // not the other instance's file
    for (size_t i = 0; i < scanned.size(); ++i)
    {
        EXPECT_EQ (scanned[i].file, written[i].file) << "in capture order";
        EXPECT_EQ (scanned[i].frames, written[i].frames);
    }
    EXPECT_TRUE (history::continues (scanned[0], scanned[1])) << "the roll-over";
    EXPECT_FALSE (history::continues (scanned[1], scanned[2])) << "frames never queued";

    fillRing (48000, 8000);
    const auto afterPause = scanned[3].startSeconds * 1000.0;
    const auto timeline = timelineNow ({ { 0, generation, scanned[0].startSeconds * 1000.0 }, { 45000, generation, afterPause } });

    ASSERT_EQ (timeline.runs.size(), 2u);
    const auto& before = timeline.runs[0];
    EXPECT_EQ (before.startSeconds, scanned[0].startSeconds);
    EXPECT_EQ (before.frames, 45000);
    ASSERT_EQ (before.pieces.size(), 3u);
    EXPECT_EQ (before.pieces[0].fileIndex, 0);
    EXPECT_EQ (before.pieces[1].fileIndex, 1);
    EXPECT_EQ (before.pieces[1].frames, 10000) << "cut where the ring begins";
    EXPECT_TRUE (before.pieces[2].inRing());
    EXPECT_EQ (before.pieces[2].from, 40000);
    const auto& after = timeline.runs[1];
    EXPECT_NEAR (after.startSeconds * 1000.0, afterPause, 1.0e-3);
    EXPECT_EQ (after.frames, 3000);

    // Ring frames a file also holds are read from the file; the rest from the ring.
    struct Source
    {
        juce::int64 fileFirst; // -1: the ring
        juce::int64 from, frames;
    };
    const auto expectSources = [&] (const history::Run& run, juce::int64 from, juce::int64 to, std::vector<Source> want) {
        const auto got = history::sourcesFor (timeline, run, from, to);
        ASSERT_EQ (got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i)
        {
            SCOPED_TRACE (i);
            EXPECT_EQ (got[i].fileIndex, want[i].fileFirst < 0 ? -1 : fileStarting (timeline, want[i].fileFirst));
            EXPECT_EQ (got[i].from, want[i].from);
            EXPECT_EQ (got[i].frames, want[i].frames);
        }
    };
    expectSources (before, 25000, 45000, { { 0, 25000, 5000 }, { 30000, 0, 10000 }, { 30000, 10000, 2000 }, { -1, 42000, 1000 }, { 43000, 0, 2000 } });
    expectSources (after, 0, 3000, { { 45000, 0, 1000 }, { -1, 46000, 1000 }, { 47000, 0, 1000 } });

    // Across the roll-over and on through the ring; and the run after the pause.
    juce::File first, second;
    ASSERT_EQ (clip (timeline, 0, 25000, 45000, {}, &first), files::Failure::none);
    expectFrames (first, 25000, 20000);
    ASSERT_EQ (clip (timeline, 1, 0, 3000, {}, &second), files::Failure::none);
    expectFrames (second, 45000, 3000);

    // The clip's time reference continues the file's it starts in.
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (first.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    const auto day = (juce::int64) (86400 * rate);
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavTimeReference].getLargeIntValue(),
               (scanned[0].timeReference + 25000) % day);

    // Save Last reaching back past the ring stops at the pause.
    const auto last = history::lastSecondsOf (timeline, 60.0);
    ASSERT_TRUE (last.has_value());
    EXPECT_EQ (*last, std::make_pair ((juce::int64) 0, (juce::int64) 3000));
}

TEST_F (FailingClip, AFileGoneOrReplacedAfterTheTimelineWasBuiltFailsAndLeavesNothing)
{
    struct Case
    {
        const char* what;
        std::function<void (FailingClip&)> change;
        juce::int64 from, to;
    };
    // Each clip reads only what the cases before it left alone.
    const Case cases[] {
        { "the second file deleted: a clip across the boundary, after the first file was read",
          [] (FailingClip& t) { ASSERT_TRUE (t.timeline.files[1].file.deleteFile()); }, 20000, 35000 },
        { "the first file replaced by another of the same name",
          [] (FailingClip& t) { t.replaceFile (0); }, 0, 10000 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.what);
        testCase.change (*this);
        EXPECT_EQ (clip (timeline, 0, testCase.from, testCase.to), files::Failure::sourceGone);
        EXPECT_EQ (clipFolderContents().size(), 0);
    }
}

TEST_F (FailingClip, RingFramesOnlyTheRingHeldFailOnceOverwrittenAndFileFramesStillRead)
{
    // The capture moves on 2500 frames: ring frames 40000..42500 are gone.
    // 40000..42000 are in a file too; 42000..43000 were only in the ring.
    writeCounter = 47500;
    writeLimit = 47500;

    EXPECT_EQ (clip (timeline, 0, 39000, 43000), files::Failure::overtaken);
    EXPECT_EQ (clipFolderContents().size(), 0);

    juce::File fromFiles;
    ASSERT_EQ (clip (timeline, 0, 35000, 42000, {}, &fromFiles), files::Failure::none);
    expectFrames (fromFiles, 35000, 7000);
}

TEST_F (FailingClip, SaveAsLeavesTheOldTargetOnFailureAndReplacesItOnSuccess)
{
    ASSERT_TRUE (clipFolder().createDirectory());
    const auto target = clipFolder().getChildFile ("take.wav");
    ASSERT_TRUE (target.replaceWithText ("what was there"));

    ASSERT_TRUE (timeline.files[0].file.deleteFile());
    EXPECT_EQ (clip (timeline, 0, 29000, 31000, target), files::Failure::sourceGone);
    EXPECT_EQ (target.loadFileAsString(), "what was there");
    EXPECT_EQ (clipFolderContents().size(), 1) << "no part file left beside it";

    ASSERT_EQ (clip (timeline, 0, 30500, 44000, target), files::Failure::none);
    expectFrames (target, 30500, 13500);
    EXPECT_EQ (clipFolderContents().size(), 1);
}

// Auto Trim reads the ends of a selection from wherever they lie: silence
// in the first file, sound up to the ring's own frames.
TEST_F (RecordedHistory, TrimFindsTheSoundAcrossFilesAndTheRing)
{
    signal = [] (juce::int64 f, int ch) { return f >= 29000 && f < 43000 ? valueAt (generation, f, ch) : (ch == 0 ? 0.001f : -0.0005f); };
    push (0, 42000); // files 0..30000 and 30000..42000
    finishRecording();
    fillRing (45000, 5000); // 42000..45000 only in the ring

    struct Case
    {
        const char* what;
        std::function<void (RecordedHistory&, const history::Timeline&)> change;
        juce::int64 from, to;
        std::optional<retrograb::clip::FrameRange> expected;
        files::Failure failure;
    };
    const Case cases[] {
        { "silence at both ends", {}, 0, 45000, retrograb::clip::FrameRange { 29000, 43000 }, files::Failure::none },
        { "sound throughout", {}, 30000, 42500, retrograb::clip::FrameRange { 30000, 42500 }, files::Failure::none },
        { "all silence stays whole", {}, 100, 20000, retrograb::clip::FrameRange { 100, 20000 }, files::Failure::none },
        { "the ring overwrote its end", [] (RecordedHistory& t, const history::Timeline&) { t.writeCounter = 48000; t.writeLimit = 48000; },
          35000, 45000, std::nullopt, files::Failure::overtaken },
        { "the first file went away", [] (RecordedHistory&, const history::Timeline& t) { ASSERT_TRUE (t.files[0].file.deleteFile()); },
          0, 45000, std::nullopt, files::Failure::sourceGone },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        writeCounter = 45000;
        writeLimit = 45000;
        const auto timeline = timelineNow ({ { 0, generation, 0.0 } });
        ASSERT_EQ (timeline.runs.size(), 1u);
        if (c.change != nullptr)
            c.change (*this, timeline);
        const retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, rate };
        auto failure = files::Failure::none;
        const auto got = history::trimmedRange (timeline, 0, c.from, c.to, source, failure);
        EXPECT_EQ (failure, c.failure);
        ASSERT_EQ (got.has_value(), c.expected.has_value());
        if (got.has_value())
        {
            EXPECT_EQ (got->from, c.expected->from);
            EXPECT_EQ (got->to, c.expected->to);
        }
    }
}

// ---------------------------------------------------------------- preview from the files

namespace
{
    const juce::AudioBuffer<float> noRingBuffer;
    const history::HistoryPreview::RingTap noRing { noRingBuffer, 0, 0 };

    /** Runs the audio side of a preview in blocks until it has played out
        (or timeoutMs passed); returns the left channel of what it added,
        without the silence of blocks it found nothing queued for. */
    std::vector<float> playOut (history::HistoryPreview& preview, int timeoutMs = 10000, int maxBlocks = -1,
                                const history::HistoryPreview::RingTap& tap = noRing)
    {
        std::vector<float> out;
        juce::AudioBuffer<float> block (2, 512);
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        for (int blocks = 0; blocks != maxBlocks && juce::Time::getMillisecondCounter() < until; ++blocks)
        {
            block.clear();
            preview.mix (block, tap);
            for (int i = 0; i < block.getNumSamples(); ++i)
                if (block.getSample (0, i) != 0.0f)
                    out.push_back (block.getSample (0, i));
            if (maxBlocks < 0 && ! preview.isPlaying())
                break;
            juce::Thread::sleep (1);
        }
        return out;
    }

    /** Plays until something of the preview was heard (the reader thread
        may take a while on a loaded machine), then a few blocks more. */
    std::vector<float> playSome (history::HistoryPreview& preview)
    {
        std::vector<float> heard;
        const auto until = juce::Time::getMillisecondCounter() + 10000;
        while (heard.empty() && juce::Time::getMillisecondCounter() < until)
        {
            const auto got = playOut (preview, 1000, 8);
            heard.insert (heard.end(), got.begin(), got.end());
        }
        return heard;
    }
}

// Frames 10000..42000 are in files (the ring's part of them too); 42000..43000
// only in the ring, where the preview plays on without a break, in the same
// block; 43000.. are in a file again, where it ends.
TEST_F (FailingClip, PreviewPlaysTheFilesFrameForFrameAndOnIntoTheRing)
{
    history::HistoryPreview preview;
    preview.play (timeline, history::sourcesFor (timeline, timeline.runs[0], 10000, 44000));
    EXPECT_TRUE (preview.isPlaying());
    expectSequence (playOut (preview, 10000, -1, { ringBuffer, writeCounter.load(), generation }), 10000, 33000);
    EXPECT_FALSE (preview.isPlaying());
    EXPECT_FALSE (preview.failed());
}

// The ring part is played only while the ring still holds it, in the ring it was
// made in; the preview catches up with the capture and ends there.
TEST_F (FailingClip, PreviewIntoTheRingStopsWhereTheRingNoLongerHoldsIt)
{
    struct Case
    {
        const char* what;
        juce::int64 writeCounter;
        int generation;
        size_t heard;
    };
    const Case cases[] {
        { "the ring as it was", 45000, generation, 33000 },
        { "the capture just past its start", 42000 + 512, generation, 32512 },
        { "overwritten by the capture", 47500, generation, 32000 },
        { "a new ring", 45000, generation + 1, 32000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        history::HistoryPreview preview;
        preview.play (timeline, history::sourcesFor (timeline, timeline.runs[0], 10000, 44000));
        expectSequence (playOut (preview, 10000, -1, { ringBuffer, c.writeCounter, c.generation }), 10000, c.heard);
        EXPECT_FALSE (preview.isPlaying());
    }
}

TEST_F (FailingClip, ANewPreviewOrAStopDropsWhatWasQueuedForTheOldOne)
{
    history::HistoryPreview preview;
    const auto& run = timeline.runs[0];
    preview.play (timeline, history::sourcesFor (timeline, run, 0, 30000));
    ASSERT_FALSE (playSome (preview).empty());

    // Whatever the reader had queued of the first, the second starts at its own first frame.
    preview.play (timeline, history::sourcesFor (timeline, run, 20000, 21000));
    expectSequence (playOut (preview), 20000, 1000);

    preview.play (timeline, history::sourcesFor (timeline, run, 0, 30000));
    ASSERT_FALSE (playSome (preview).empty());
    preview.stop();
    EXPECT_FALSE (preview.isPlaying());
    EXPECT_TRUE (playOut (preview, 300, 100).empty());
}

TEST_F (FailingClip, APreviewWhoseFileGoesAwayEndsWithWhatItRead)
{
    history::HistoryPreview preview;
    ASSERT_TRUE (timeline.files[1].file.deleteFile()); // frames 30000..42000
    preview.play (timeline, history::sourcesFor (timeline, timeline.runs[0], 25000, 44000));
    expectSequence (playOut (preview, 10000, -1, { ringBuffer, writeCounter.load(), generation }), 25000, 5000);
    EXPECT_FALSE (preview.isPlaying());
    EXPECT_TRUE (preview.failed()) << "the strip says why it stopped";
}

// Marks in the ring become the clip's cue points at their offsets, wherever
// the clip's frames are read from; marks outside the clip are left out.
TEST_F (FailingClip, MarksInTheRingBecomeTheClipsCuePoints)
{
    retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, rate };
    source.cues = { { 40500, "before" }, { 44000, "" }, { 44999, "last" } };
    const auto result = history::writeHistoryClip (timeline, 0, 41000, 45000, source, 32, clipFolder(), {}, juce::Time::getCurrentTime());
    ASSERT_TRUE (result.written());

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (result.file.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    const auto& meta = reader->metadataValues;
    ASSERT_EQ (meta.getValue ("NumCuePoints", "0"), "2");
    EXPECT_EQ (meta.getValue ("Cue0Offset", ""), "3000");
    EXPECT_EQ (meta.getValue ("CueLabel0Text", ""), "Mark 1");
    EXPECT_EQ (meta.getValue ("Cue1Offset", ""), "3999");
    EXPECT_EQ (meta.getValue ("CueLabel1Text", ""), "last");
}

// A disk that holds a read up for longer than a close would ever allow: the
// reader is never killed (which aborts the process, and a host with it), and
// stops after that read.
TEST_F (FailingClip, ClosingWhileTheReaderIsHeldUpWaitsForItAndKillsNothing)
{
    std::atomic<int> reads { 0 };
    auto preview = std::make_unique<history::HistoryPreview>();
    preview->beforeRead = [&reads] {
        if (++reads == 3)
            juce::Thread::sleep (6000);
    };
    preview->play (timeline, history::sourcesFor (timeline, timeline.runs[0], 10000, 44000));
    // The audio thread's first block lets the reader start.
    ASSERT_TRUE (testing_helpers::runUntil ([&] { playOut (*preview, 50, 2); return reads.load() >= 3; }, 10000)) << "the reader never read";

    const auto start = juce::Time::getMillisecondCounterHiRes();
    preview.reset();
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    EXPECT_GT (waited, 4000.0) << "the held-up read was not waited for";
    EXPECT_EQ (reads.load(), 3) << "the reader went on reading after it was told to stop";
}
