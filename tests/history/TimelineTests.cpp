// The history as one chronology: auto-save files and the ring put into runs
// continuous in time, clips cut across them, and how the view lays them out.
#include "capture/PluginProcessor.h"
#include "history/HistoryClip.h"
#include "history/HistoryPreview.h"
#include "history/HistoryLayout.h"
#include "history/Timeline.h"
#include "files/DiskRecorder.h"
#include "ring/RingSpans.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace testing_helpers;
namespace history = retrograb::history;
namespace files = retrograb::files;
namespace ring = retrograb::ring;

namespace
{
    constexpr double rate = 1000.0;
    constexpr double t0 = 1.75e9;            // seconds since 1970
    constexpr juce::int64 tr0 = 36000000;    // 10:00 at 1000 Hz

    // ---------------------------------------------------------------- timeline table

    struct FileSpec
    {
        const char* name;
        double start;
        juce::int64 frames;
        juce::int64 timeReference;
    };

    /** A file that follows on from prev exactly, as a roll-over stamps it. */
    FileSpec continuing (const FileSpec& prev, const char* name, juce::int64 frames)
    {
        return { name, prev.start + (double) prev.frames / rate, frames, prev.timeReference + prev.frames };
    }

    struct WrittenSpec
    {
        const char* name;
        int generation;
        juce::int64 firstFrame, frames, fileOffset = 0;
    };

    struct RunStartSpec
    {
        juce::int64 frame;
        int generation;
        double seconds;
    };

    struct RingSpec
    {
        int generation = 0;
        juce::int64 writeCounter = 0;
        int length = 0;
        double nowSeconds = 0.0;
    };

    struct PieceSpec
    {
        int file; // -1 for the ring
        juce::int64 from, frames;
    };

    struct RunSpec
    {
        double start;
        std::vector<PieceSpec> pieces;
    };

    struct TimelineCase
    {
        const char* what;
        std::vector<FileSpec> files;
        std::vector<WrittenSpec> written;
        RingSpec ring;
        std::vector<RunStartSpec> runStarts;
        std::vector<RunSpec> runs;
    };

    juce::File fileNamed (const char* name) { return juce::File ("/history-test").getChildFile (name); }

    history::Timeline build (const TimelineCase& c)
    {
        std::vector<history::FileEntry> entries;
        for (const auto& f : c.files)
        {
            history::FileEntry e;
            e.file = fileNamed (f.name);
            e.rate = rate;
            e.frames = f.frames;
            e.startSeconds = f.start;
            e.timeReference = f.timeReference;
            entries.push_back (e);
        }

        std::vector<DiskRecorder::WrittenFile> written;
        for (const auto& w : c.written)
            written.push_back ({ fileNamed (w.name), w.generation, w.firstFrame, w.frames, w.fileOffset });

        history::RingState state;
        state.generation = c.ring.generation;
        state.writeCounter = c.ring.writeCounter;
        state.length = c.ring.length;
        state.rate = c.ring.length > 0 ? rate : 0.0;
        state.nowMs = c.ring.nowSeconds * 1000.0;
        for (const auto& r : c.runStarts)
            state.runStarts.push_back ({ r.frame, r.generation, r.seconds * 1000.0 });

        return history::buildTimeline (std::move (entries), written, state);
    }

    void expectRuns (const history::Timeline& timeline, const std::vector<RunSpec>& expected)
    {
        ASSERT_EQ (timeline.runs.size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r)
        {
            SCOPED_TRACE ("run " + std::to_string (r));
            const auto& run = timeline.runs[r];
            EXPECT_NEAR (run.startSeconds, expected[r].start, 1.0e-6);
            EXPECT_EQ (run.rate, rate);
            ASSERT_EQ (run.pieces.size(), expected[r].pieces.size());
            juce::int64 offset = 0;
            for (size_t p = 0; p < run.pieces.size(); ++p)
            {
                SCOPED_TRACE ("piece " + std::to_string (p));
                EXPECT_EQ (run.pieces[p].fileIndex, expected[r].pieces[p].file);
                EXPECT_EQ (run.pieces[p].from, expected[r].pieces[p].from);
                EXPECT_EQ (run.pieces[p].frames, expected[r].pieces[p].frames);
                EXPECT_EQ (run.pieces[p].runOffset, offset);
                offset += expected[r].pieces[p].frames;
            }
            EXPECT_EQ (run.frames, offset);
        }
    }

    // Three files of one take: a and b continue each other, c follows a 10-s gap.
    const FileSpec a { "Retrograb_20250314_100000.wav", t0, 30000, tr0 };
    const FileSpec b = continuing (a, "Retrograb_20250314_100030.wav", 20000);
    const FileSpec c { "Retrograb_20250314_100100.wav", t0 + 60.0, 10000, tr0 + 60000 };

    std::vector<TimelineCase> timelineCases()
    {
        return {
            { "files alone: continuous ones join, a gap starts a run",
              { a, b, c }, {}, {}, {},
              { { t0, { { 0, 0, 30000 }, { 1, 0, 20000 } } }, { t0 + 60.0, { { 2, 0, 10000 } } } } },

            { "the ring holds the newest file's end: the file is cut there and joins the ring, nothing twice",
              { a, b }, { { a.name, 1, 0, 30000 }, { b.name, 1, 30000, 20000 } },
              { 1, 60000, 25000, 0.0 }, { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { 1, 0, 5000 }, { -1, 35000, 25000 } } } } },

            { "the ring holds the newest file whole: it is left out",
              { a, b, continuing (b, "Retrograb_20250314_100050.wav", 5000) },
              { { a.name, 1, 0, 30000 }, { b.name, 1, 30000, 20000 }, { "Retrograb_20250314_100050.wav", 1, 50000, 5000 } },
              { 1, 60000, 25000, 0.0 }, { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { 1, 0, 5000 }, { -1, 35000, 25000 } } } } },

            { "a file ending right at the ring's oldest frame joins it",
              { a }, { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 }, { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { -1, 30000, 10000 } } } } },

            { "capture began again right at the ring's oldest frame: no join",
              { a }, { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 }, { { 0, 1, t0 }, { 30000, 1, t0 + 45.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 45.0, { { -1, 30000, 10000 } } } } },

            { "a pause inside the ring splits it, each part dated from its own run start",
              { a }, { { a.name, 1, 0, 30000 } },
              { 1, 50000, 30000, 0.0 }, { { 0, 1, t0 }, { 40000, 1, t0 + 45.0 } },
              { { t0, { { 0, 0, 20000 }, { -1, 20000, 20000 } } }, { t0 + 45.0, { { -1, 40000, 10000 } } } } },

            { "files of an older ring are never cut by the new ring's frame numbers",
              { a }, { { a.name, 1, 0, 30000 } },
              { 2, 20000, 20000, 0.0 }, { { 0, 1, t0 }, { 0, 2, t0 + 100.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 100.0, { { -1, 0, 20000 } } } } },

            { "a file that went on across a new ring is cut by the new numbers, from where they start in it",
              { a }, { { a.name, 1, 0, 10000 }, { a.name, 2, 0, 20000, 10000 } },
              { 2, 25000, 15000, 0.0 }, { { 0, 1, t0 }, { 0, 2, t0 + 10.0 } },
              { { t0, { { 0, 0, 20000 }, { -1, 10000, 15000 } } } } },

            { "a file another session wrote is not cut by this ring",
              { a }, {},
              { 1, 20000, 20000, 0.0 }, { { 0, 1, t0 + 100.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 100.0, { { -1, 0, 20000 } } } } },

            { "a truncated file leaves a hole before the ring",
              { { a.name, a.start, 25000, a.timeReference } }, { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 }, { { 0, 1, t0 } },
              { { t0, { { 0, 0, 25000 } } }, { t0 + 30.0, { { -1, 30000, 10000 } } } } },

            { "a truncated file is not joined to the file stamped as its continuation",
              { { a.name, a.start, 25000, a.timeReference }, b }, {}, {}, {},
              { { t0, { { 0, 0, 25000 } } }, { b.start, { { 1, 0, 20000 } } } } },

            { "a ring with no run start left is dated back from now",
              {}, {},
              { 3, 90000, 20000, t0 + 500.0 }, {},
              { { t0 + 480.0, { { -1, 70000, 20000 } } } } },
        };
    }
}

TEST (HistoryTimeline, FilesAndTheRingMakeRunsContinuousInTime)
{
    for (const auto& testCase : timelineCases())
    {
        SCOPED_TRACE (testCase.what);
        expectRuns (build (testCase), testCase.runs);
    }
}

TEST (HistoryTimeline, FindsTimesAndRingFramesAcrossARunStart)
{
    // The pause case: run 0 is t0 .. t0 + 40 (file, then ring), run 1 is t0 + 45 .. t0 + 55 (ring).
    const auto timeline = build (timelineCases()[5]);
    ASSERT_EQ (timeline.runs.size(), 2u);

    struct Find
    {
        double seconds;
        int run;
        juce::int64 frame;
    };
    const Find finds[] { { t0, 0, 0 }, { t0 + 12.5, 0, 12500 }, { t0 + 40.0, 0, 40000 }, { t0 + 42.0, -1, 0 },
                         { t0 + 45.0, 1, 0 }, { t0 + 55.0, 1, 10000 }, { t0 + 55.5, -1, 0 }, { t0 - 1.0, -1, 0 } };
    for (const auto& f : finds)
    {
        SCOPED_TRACE (f.seconds - t0);
        const auto hit = timeline.find (f.seconds);
        ASSERT_EQ (hit.has_value(), f.run >= 0);
        if (hit)
        {
            EXPECT_EQ (*hit, std::make_pair (f.run, f.frame));
        }
    }

    // The frame where capture began again belongs to the run it begins.
    EXPECT_EQ (timeline.findRingFrame (40000), std::make_optional (std::make_pair (1, (juce::int64) 0)));
    EXPECT_EQ (timeline.findRingFrame (39999), std::make_optional (std::make_pair (0, (juce::int64) 39999)));
    EXPECT_EQ (timeline.findRingFrame (50000), std::make_optional (std::make_pair (1, (juce::int64) 10000)));
    EXPECT_FALSE (timeline.findRingFrame (19999).has_value()); // held by the file only

    // A stretch across the file and the ring, clipped to the run.
    const auto spans = history::spansOf (timeline.runs[0], 15000, 90000);
    ASSERT_EQ (spans.size(), 2u);
    EXPECT_EQ (spans[0].fileIndex, 0);
    EXPECT_EQ (spans[0].from, 15000);
    EXPECT_EQ (spans[0].frames, 5000);
    EXPECT_EQ (spans[1].fileIndex, -1);
    EXPECT_EQ (spans[1].from, 20000);
    EXPECT_EQ (spans[1].frames, 20000);
}

TEST (HistoryTimeline, RingFramesAreReadFromFilesOfTheSameRingOnly)
{
    // A file of the older ring holds frames numbered 0..30000 too: other audio.
    const auto older = build (timelineCases()[6]);
    ASSERT_EQ (older.runs.size(), 2u);
    const auto fromOlder = history::sourcesFor (older, older.runs[1], 0, 20000);
    ASSERT_EQ (fromOlder.size(), 1u);
    EXPECT_EQ (fromOlder[0].fileIndex, -1);
    EXPECT_EQ (fromOlder[0].from, 0);
    EXPECT_EQ (fromOlder[0].frames, 20000);

    // The same ring's files hold its frames up to 50000, the second one although
    // the ring holds all of it and the timeline leaves it out; past them, only the ring.
    auto same = timelineCases()[1];
    same.ring.writeCounter = 60000;
    same.ring.length = 40000;
    const auto timeline = build (same);
    ASSERT_EQ (timeline.runs.size(), 1u);
    const auto spans = history::sourcesFor (timeline, timeline.runs[0], 28000, 52000);
    const std::vector<std::tuple<int, juce::int64, juce::int64>> expected { { 0, 28000, 2000 }, { 1, 0, 20000 }, { -1, 50000, 2000 } };
    ASSERT_EQ (spans.size(), expected.size());
    for (size_t i = 0; i < spans.size(); ++i)
        EXPECT_EQ (std::make_tuple (spans[i].fileIndex, spans[i].from, spans[i].frames), expected[i]) << i;
}

namespace
{
    // ---------------------------------------------------------------- a real recording

    /** A value per capture frame and ring generation, never repeated within a
        test, exact in a 32-bit float file. */
    float valueAt (int generation, juce::int64 frame, int ch)
    {
        const auto v = (float) (((juce::int64) generation * 300007 + frame) % (1 << 20) + 1) / (float) (1 << 21);
        return ch == 0 ? v : -v;
    }

    /** A recorder writing 32-bit float files into a temporary folder, fed
        frames numbered as the capture numbers them; and a ring of our own
        holding the newest frames. */
    struct RecordedHistory : ::testing::Test
    {
        static constexpr int generation = 1;
        static inline const juce::String instance = "history-test-instance";

        RecordedHistory()
        {
            rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = rate;
            rec->bitDepth = 32;
            rec->setInstanceId (instance);
            rec->setFolder (temp.dir.getChildFile ("auto").getFullPathName());
        }

        /** Queues the frames in one go, so the recorder finds them all at
            once and dates its file back by all of them. */
        void push (juce::int64 first, int numFrames)
        {
            std::vector<float> l ((size_t) numFrames), r ((size_t) numFrames);
            for (int i = 0; i < numFrames; ++i)
            {
                l[(size_t) i] = signal (first + i, 0);
                r[(size_t) i] = signal (first + i, 1);
            }
            rec->push (l.data(), r.data(), numFrames, first, generation);
            EXPECT_TRUE (runUntil ([this] { return rec->fifo.getNumReady() == 0; }, 5000));
        }

        /** Stops the recorder (its last file is finished) and keeps what it says it wrote. */
        void finishRecording()
        {
            written = rec->writtenFiles();
            rec.reset();
        }

        /** The ring holds frames [writeCounter - length, writeCounter). */
        void fillRing (juce::int64 counter, int length)
        {
            ringBuffer.setSize (2, length);
            for (auto f = counter - length; f < counter; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    ringBuffer.setSample (ch, ring::slotOf (f, length), signal (f, ch));
            writeCounter = counter;
            writeLimit = counter;
        }

        history::RingState ringState (std::vector<ring::RunStart> runStarts) const
        {
            history::RingState s;
            s.generation = generation;
            s.writeCounter = writeCounter.load();
            s.length = ringBuffer.getNumSamples();
            s.rate = rate;
            s.runStarts = std::move (runStarts);
            s.nowMs = (double) juce::Time::currentTimeMillis();
            return s;
        }

        history::Timeline timelineNow (std::vector<ring::RunStart> runStarts) const
        {
            return history::buildTimeline (history::scanFolder (autoFolder(), instance), written, ringState (std::move (runStarts)));
        }

        juce::File autoFolder() const { return temp.dir.getChildFile ("auto"); }
        juce::File clipFolder() const { return temp.dir.getChildFile ("clips"); }

        files::Failure clip (const history::Timeline& timeline, int run, juce::int64 from, juce::int64 to,
                             const juce::File& target = {}, juce::File* out = nullptr)
        {
            const retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, rate };
            const auto result = history::writeHistoryClip (timeline, run, from, to, source, 32, clipFolder(), target, juce::Time::getCurrentTime());
            if (out != nullptr)
                *out = result.file;
            if (result.written())
            {
                EXPECT_EQ (result.failure, files::Failure::none);
            }
            return result.written() ? files::Failure::none : result.failure;
        }

        /** Index of the recorded file whose record says it starts at capture frame first. */
        int fileStarting (const history::Timeline& timeline, juce::int64 first) const
        {
            for (const auto& w : written)
                if (w.firstFrame == first)
                    for (int i = 0; i < (int) timeline.files.size(); ++i)
                        if (timeline.files[(size_t) i].file == w.file)
                            return i;
            return -1;
        }

        /** Checks a clip holds capture frames [first, first + frames) exactly. */
        static void expectFrames (const juce::File& clipFile, juce::int64 first, juce::int64 frames)
        {
            const auto wav = readWav (clipFile);
            ASSERT_TRUE (wav.valid) << clipFile.getFullPathName();
            ASSERT_EQ (wav.audio.getNumChannels(), 2);
            ASSERT_EQ ((juce::int64) wav.audio.getNumSamples(), frames);
            for (int i = 0; i < wav.audio.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ (wav.audio.getSample (ch, i), valueAt (generation, first + i, ch)) << "frame " << first + i << " ch " << ch;
        }

        /** Everything in the clips folder, hidden part files included. */
        juce::Array<juce::File> clipFolderContents() const
        {
            return clipFolder().findChildFiles (juce::File::findFilesAndDirectories, false);
        }

        /** What the capture played at each frame. */
        std::function<float (juce::int64, int)> signal = [] (juce::int64 f, int ch) { return valueAt (generation, f, ch); };

        TempFolder temp;
        std::unique_ptr<DiskRecorder> rec;
        std::vector<DiskRecorder::WrittenFile> written;
        juce::AudioBuffer<float> ringBuffer;
        std::atomic<juce::int64> writeCounter { 0 }, writeLimit { 0 };
    };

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
    writeAutoSaveFile (temp.dir, at (100), at (40), "mine");  // opened last, played first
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
    const auto expectSources = [&] (const history::Run& run, juce::int64 from, juce::int64 to, std::vector<Source> want)
    {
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

namespace
{
    /** Capture frames 0..42000 (a roll-over at 30000) and 43000..45000 after
        1000 the queue never got; the ring holds 40000..45000, all one run. */
    struct FailingClip : RecordedHistory
    {
        void SetUp() override
        {
            push (0, 42000);
            push (43000, 2000);
            finishRecording();
            fillRing (45000, 5000);
            timeline = timelineNow ({ { 0, generation, 0.0 } });
            ASSERT_EQ (timeline.runs.size(), 1u);
            ASSERT_EQ (timeline.runs[0].frames, 45000);
            ASSERT_EQ (timeline.files.size(), 3u);
        }

        /** Puts other audio under the name of file i: a new file, renamed over it. */
        void replaceFile (int i)
        {
            const auto f = timeline.files[(size_t) i].file;
            const auto other = f.getSiblingFile ("replacement.tmp");
            ASSERT_TRUE (f.copyFileTo (other));
            ASSERT_TRUE (other.moveFileTo (f));
        }

        history::Timeline timeline;
    };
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

// ---------------------------------------------------------------- capture runs

TEST (CaptureRuns, BreaksInTimeStartRunsAndContinuousBlocksDoNot)
{
    struct Block
    {
        const char* what;
        juce::int64 frame;
        int generation;
        double wallMs;
        bool pausedBefore;
        bool startsRun;
    };
    // 100-frame blocks at 1000 Hz: 100 ms each.
    const Block blocks[] {
        { "the first block", 0, 1, 10000.0, false, true },
        { "the next block", 100, 1, 10100.0, false, false },
        { "a late but live block", 200, 1, 10750.0, false, false },
        { "an early block", 300, 1, 9400.0, false, false },
        { "after a pause, the same frame numbers", 400, 1, 20000.0, true, true },
        { "continues the new run", 500, 1, 20100.0, false, false },
        { "the device stalled over a second", 600, 1, 21300.0, false, true },
        { "blocks faster than real time (an offline bounce)", 700, 1, 20000.0, false, false },
        { "a new ring from frame 0", 0, 2, 20100.0, false, true },
        { "frames skipped", 300, 2, 20200.0, false, true },
        { "continues", 400, 2, 20300.0, false, false },
    };

    ring::CaptureRuns runs;
    std::vector<ring::RunStart> expected;
    for (const auto& block : blocks)
    {
        if (block.pausedBefore)
            runs.breakRun();
        runs.noteBlock (block.frame, block.generation, block.wallMs, rate);
        runs.advance (100);
        if (block.startsRun)
            expected.push_back ({ block.frame, block.generation, block.wallMs });

        SCOPED_TRACE (block.what);
        const auto got = runs.read();
        ASSERT_EQ (got.size(), expected.size());
        EXPECT_EQ (got.back().frame, expected.back().frame);
        EXPECT_EQ (got.back().generation, expected.back().generation);
        EXPECT_EQ (got.back().wallMs, expected.back().wallMs);
    }
}

TEST (CaptureRuns, KeepsTheNewestWhenFull)
{
    ring::CaptureRuns runs;
    const int total = ring::CaptureRuns::capacity + 6;
    for (int i = 0; i < total; ++i)
    {
        runs.breakRun();
        runs.noteBlock (i * 10, 1, (double) i, rate);
        runs.advance (10);
    }

    const auto got = runs.read();
    ASSERT_EQ ((int) got.size(), ring::CaptureRuns::capacity);
    for (int k = 0; k < (int) got.size(); ++k)
        EXPECT_EQ (got[(size_t) k].frame, (juce::int64) (total - ring::CaptureRuns::capacity + k) * 10);
}

TEST (CaptureRuns, AReaderNeverSeesAHalfWrittenEntry)
{
    // The writer laps the entries while a reader reads: every entry read must
    // be one the writer wrote whole (frame, generation and time agree), in order.
    ring::CaptureRuns runs;
    std::atomic<bool> done { false };
    std::thread writer ([&]
    {
        for (int i = 1; i <= 200000; ++i)
        {
            runs.breakRun();
            runs.noteBlock (i, i, (double) i * 3.0, rate);
            runs.advance (1);
        }
        done = true;
    });

    int reads = 0;
    bool consistent = true;
    while (! done.load() || reads == 0)
    {
        const auto got = runs.read();
        for (size_t k = 0; k < got.size(); ++k)
        {
            consistent = consistent && got[k].generation == (int) got[k].frame && got[k].wallMs == (double) got[k].frame * 3.0
                         && (k == 0 || got[k].frame > got[k - 1].frame);
        }
        ++reads;
    }
    writer.join();
    EXPECT_TRUE (consistent);
    const auto last = runs.read();
    ASSERT_EQ ((int) last.size(), ring::CaptureRuns::capacity);
    EXPECT_EQ (last.back().frame, 200000);
}

// ---------------------------------------------------------------- layout

TEST (HistoryLayout, GapLabels)
{
    const std::pair<double, const char*> cases[] {
        { 0.25, "gap 0.25 s" },
        { 3.0, "gap 3 s" },
        { 59.4, "gap 59 s" },
        { 59.6, "gap 1 min" },
        { 60.0, "gap 1 min" },
        { 252.0, "gap 4 min 12 s" },
        { 3600.0, "gap 1 h" },
        { 3661.0, "gap 1 h 1 min" },
        { 2 * 3600.0 + 14 * 60 + 59, "gap 2 h 14 min" },
        { 86400.0, "gap 1 d" },
        { 3 * 86400.0 + 4 * 3600 + 59 * 60, "gap 3 d 4 h" },
    };
    for (const auto& [seconds, label] : cases)
        EXPECT_EQ (history::gapLabel (seconds), juce::String (label)) << seconds;
}

TEST (HistoryLayout, WhatLiesAtAPoint)
{
    // Two runs, 10 s and 5 s, at 0.1 s per pixel: 0..100, a break, 188..238.
    history::Timeline timeline;
    timeline.runs.push_back ({ t0, rate, 10000, { { 0, 0, 10000, 0 } } });
    timeline.runs.push_back ({ t0 + 3600.0, rate, 5000, { { -1, 0, 5000, 0 } } });
    const auto layout = history::Layout::of (timeline, 0.1);
    EXPECT_DOUBLE_EQ (layout.width, 100.0 + history::Layout::gapPixels + 50.0);

    struct Point
    {
        double x;
        int run;
        juce::int64 frame;
        bool inGap;
    };
    const auto secondStart = 100.0 + history::Layout::gapPixels;
    const Point points[] { { -0.5, -1, 0, false },  { 0.0, 0, 0, false },          { 25.0, 0, 2500, false },
                           { 100.0, 0, 10000, false }, { 130.0, 0, 10000, true }, { secondStart, 1, 0, false },
                           { secondStart + 20.0, 1, 2000, false } };
    for (const auto& p : points)
    {
        SCOPED_TRACE (p.x);
        const auto hit = layout.at (timeline, p.x);
        EXPECT_EQ (hit.run, p.run);
        if (p.run >= 0)
        {
            EXPECT_EQ (hit.frame, p.frame);
            EXPECT_EQ (hit.inGap, p.inGap);
        }
    }
    EXPECT_DOUBLE_EQ (layout.xOf (timeline, 1, 2000.0), secondStart + 20.0);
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

    void expectSequence (const std::vector<float>& got, juce::int64 first, size_t count)
    {
        ASSERT_EQ (got.size(), count);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ (got[i], valueAt (RecordedHistory::generation, first + (juce::int64) i, 0)) << "frame " << first + (juce::int64) i;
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

// With the output muted and the preview captured, the preview is played into
// the block before the capture and the mute clears it: what the History view's
// preview added must be played again after the mute, as the loop's preview is.
TEST_F (FailingClip, AMutedOutputStillPlaysTheHistoryPreviewWhenThePreviewIsCaptured)
{
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.engine.settings.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);
    proc.engine.settings.capturePlayback = true;
    proc.engine.settings.muteOutput = true;
    proc.historyPreview.play (timeline, history::sourcesFor (timeline, timeline.runs[0], 10000, 12000));

    std::vector<float> heard;
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    const auto until = juce::Time::getMillisecondCounter() + 10000;
    while (heard.size() < 2000 && juce::Time::getMillisecondCounter() < until)
    {
        block.clear();
        proc.processBlock (block, midi);
        for (int i = 0; i < block.getNumSamples(); ++i)
            if (block.getSample (0, i) != 0.0f)
                heard.push_back (block.getSample (0, i));
        juce::Thread::sleep (1);
    }
    expectSequence (heard, 10000, 2000);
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
    preview->beforeRead = [&reads]
    {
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
