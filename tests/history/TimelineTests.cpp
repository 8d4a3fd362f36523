// The history as one chronology: auto-save files and the ring put into runs
// continuous in time, the capture's runs, and how the view lays them out
// (clips cut across them: RecordedHistoryTests.cpp).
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
    // One frame is one millisecond, which keeps the tables readable: 30000 frames are 30 s.
    constexpr double rate = 1000.0;
    constexpr double t0 = 1.75e9;         // seconds since 1970
    constexpr juce::int64 tr0 = 36000000; // 10:00 at 1000 Hz

    // ---------------------------------------------------------------- timeline table

    struct FileSpec
    {
        // The name ties a file to its records; build() makes the same path from both.
        const char* name;
        double start;
        juce::int64 frames;
        juce::int64 timeReference;
    };

    /** A file that follows on from prev exactly, as a roll-over stamps it. */
    FileSpec continuing (const FileSpec& prev, const char* name, juce::int64 frames)
    {
        // Seconds and time reference move on by the same length. After a, which has 30000 frames,
        // b starts at t0 + 30 and tr0 + 30000.
        return { name, prev.start + (double) prev.frames / rate, frames, prev.timeReference + prev.frames };
    }

    struct WrittenSpec
    {
        const char* name;
        int generation;
        // firstFrame counts in the ring of that generation, fileOffset in the file. A record { 2,
        // 0, 20000, 10000 } says that frame 0 of ring 2 is frame 10000 of the file.
        juce::int64 firstFrame, frames, fileOffset = 0;
    };

    struct RunStartSpec
    {
        juce::int64 frame;
        int generation;
        double seconds;
    };

    // Left at its defaults it means no ring: build() gives a ring of length 0 a rate of 0 as well.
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
        // For a file, from counts from the file's start; for the ring it is the ring's own frame
        // number, so a ring piece can start at 35000.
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

    // Turns a row of the table into the builder's input. Entries keep the order of the row, and
    // the expected file numbers are indices into that list.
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

    // Compares runs and pieces with the table, and checks each run's length and offsets, which the
    // table does not spell out.
    void expectRuns (const history::Timeline& timeline, const std::vector<RunSpec>& expected)
    {
        ASSERT_EQ (timeline.runs.size(), expected.size());
        for (size_t r = 0; r < expected.size(); ++r)
        {
            SCOPED_TRACE ("run " + std::to_string (r));
            const auto& run = timeline.runs[r];
            // Near 1.75e9 neighbouring doubles lie about 2.4e-7 apart, so the tolerance allows
            // only a few steps of rounding.
            EXPECT_NEAR (run.startSeconds, expected[r].start, 1.0e-6);
            EXPECT_EQ (run.rate, rate);
            ASSERT_EQ (run.pieces.size(), expected[r].pieces.size());
            // Adds up the expected lengths, so each piece must begin where the one before it ends
            // and the run must be as long as its pieces together.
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
    // Runs from t0 + 30 to t0 + 50, which leaves the 10 s before c at t0 + 60.
    const FileSpec b = continuing (a, "Retrograb_20250314_100030.wav", 20000);
    const FileSpec c { "Retrograb_20250314_100100.wav", t0 + 60.0, 10000, tr0 + 60000 };

    // Other tests take rows by position, 1, 5 and 6, so new rows belong at the end. A ring's
    // oldest frame is its write counter less its length, but not below 0: 60000 - 25000 is 35000.
    // As b covers ring frames 30000 to 50000, its first 5000 frames stay and the ring supplies the
    // rest.
    std::vector<TimelineCase> timelineCases()
    {
        // Where a file went on into ring 2, its record maps ring frame 0 to file frame 10000. With
        // the oldest frame at 10000 the file is kept up to 20000. Before the ring has gone round,
        // the file is kept to 10000 and the ring joins if its clock agrees: 4 ms either way does,
        // 3 s late does not. A truncated file ends at 25000 although the ring starts at 30000, so
        // 5 s are missing and a new run begins. Without a run start, 20000 frames are dated back
        // from t0 + 500 to t0 + 480.
        return {
            { "files alone: continuous ones join, a gap starts a run",
              { a, b, c },
              {},
              {},
              {},
              { { t0, { { 0, 0, 30000 }, { 1, 0, 20000 } } }, { t0 + 60.0, { { 2, 0, 10000 } } } } },

            { "the ring holds the newest file's end: the file is cut there and joins the ring, nothing twice",
              { a, b },
              { { a.name, 1, 0, 30000 }, { b.name, 1, 30000, 20000 } },
              { 1, 60000, 25000, 0.0 },
              { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { 1, 0, 5000 }, { -1, 35000, 25000 } } } } },

            { "the ring holds the newest file whole: it is left out",
              { a, b, continuing (b, "Retrograb_20250314_100050.wav", 5000) },
              { { a.name, 1, 0, 30000 }, { b.name, 1, 30000, 20000 }, { "Retrograb_20250314_100050.wav", 1, 50000, 5000 } },
              { 1, 60000, 25000, 0.0 },
              { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { 1, 0, 5000 }, { -1, 35000, 25000 } } } } },

            { "a file ending right at the ring's oldest frame joins it",
              { a },
              { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 },
              { { 0, 1, t0 } },
              { { t0, { { 0, 0, 30000 }, { -1, 30000, 10000 } } } } },

            { "capture began again right at the ring's oldest frame: no join",
              { a },
              { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 },
              { { 0, 1, t0 }, { 30000, 1, t0 + 45.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 45.0, { { -1, 30000, 10000 } } } } },

            { "a pause inside the ring splits it, each part dated from its own run start",
              { a },
              { { a.name, 1, 0, 30000 } },
              { 1, 50000, 30000, 0.0 },
              { { 0, 1, t0 }, { 40000, 1, t0 + 45.0 } },
              { { t0, { { 0, 0, 20000 }, { -1, 20000, 20000 } } }, { t0 + 45.0, { { -1, 40000, 10000 } } } } },

            { "files of an older ring are never cut by the new ring's frame numbers",
              { a },
              { { a.name, 1, 0, 30000 } },
              { 2, 20000, 20000, 0.0 },
              { { 0, 1, t0 }, { 0, 2, t0 + 100.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 100.0, { { -1, 0, 20000 } } } } },

            { "a file that went on across a new ring is cut by the new numbers, from where they start in it",
              { a },
              { { a.name, 1, 0, 10000 }, { a.name, 2, 0, 20000, 10000 } },
              { 2, 25000, 15000, 0.0 },
              { { 0, 1, t0 }, { 0, 2, t0 + 10.0 } },
              { { t0, { { 0, 0, 20000 }, { -1, 10000, 15000 } } } } },

            { "a file that went on into a new ring joins it before the ring has gone round",
              { a },
              { { a.name, 1, 0, 10000 }, { a.name, 2, 0, 20000, 10000 } },
              { 2, 12000, 15000, 0.0 },
              { { 0, 1, t0 }, { 0, 2, t0 + 10.004 } },
              { { t0, { { 0, 0, 10000 }, { -1, 0, 12000 } } } } },

            { "and so it does when the new ring's clock reads a little early",
              { a },
              { { a.name, 1, 0, 10000 }, { a.name, 2, 0, 20000, 10000 } },
              { 2, 12000, 15000, 0.0 },
              { { 0, 1, t0 }, { 0, 2, t0 + 9.996 } },
              { { t0, { { 0, 0, 10000 }, { -1, 0, 12000 } } } } },

            { "a new ring whose first block came seconds after the file's last frame (a stall) is not joined",
              { a },
              { { a.name, 1, 0, 10000 }, { a.name, 2, 0, 20000, 10000 } },
              { 2, 12000, 15000, 0.0 },
              { { 0, 1, t0 }, { 0, 2, t0 + 13.0 } },
              { { t0, { { 0, 0, 10000 } } }, { t0 + 13.0, { { -1, 0, 12000 } } } } },

            { "a file another session wrote is not cut by this ring",
              { a },
              {},
              { 1, 20000, 20000, 0.0 },
              { { 0, 1, t0 + 100.0 } },
              { { t0, { { 0, 0, 30000 } } }, { t0 + 100.0, { { -1, 0, 20000 } } } } },

            { "a truncated file leaves a hole before the ring",
              { { a.name, a.start, 25000, a.timeReference } },
              { { a.name, 1, 0, 30000 } },
              { 1, 40000, 10000, 0.0 },
              { { 0, 1, t0 } },
              { { t0, { { 0, 0, 25000 } } }, { t0 + 30.0, { { -1, 30000, 10000 } } } } },

            { "a truncated file is not joined to the file stamped as its continuation",
              { { a.name, a.start, 25000, a.timeReference }, b },
              {},
              {},
              {},
              { { t0, { { 0, 0, 25000 } } }, { b.start, { { 1, 0, 20000 } } } } },

            { "a ring with no run start left is dated back from now",
              {},
              {},
              { 3, 90000, 20000, t0 + 500.0 },
              {},
              { { t0 + 480.0, { { -1, 70000, 20000 } } } } },
        };
    }
}

TEST (HistoryTimeline, FilesAndTheRingMakeRunsContinuousInTime)
{
    for (const auto& testCase : timelineCases())
    {
        SCOPED_TRACE (testCase.what);
        // Each row is built afresh, and its name is in the trace, so a failure tells which row
        // broke.
        expectRuns (build (testCase), testCase.runs);
    }
}

TEST (HistoryTimeline, FindsTimesAndRingFramesAcrossARunStart)
{
    // The pause case: run 0 is t0 .. t0 + 40 (file, then ring), run 1 is t0 + 45 .. t0 + 55 (ring).
    const auto timeline = build (timelineCases()[5]);
    // The lookups below use run numbers 0 and 1, so they make sense only if the pause gave two
    // runs.
    ASSERT_EQ (timeline.runs.size(), 2u);

    struct Find
    {
        double seconds;
        // -1 when no run covers the time; frame is then not compared.
        int run;
        juce::int64 frame;
    };
    // Both ends of a run count as inside it: t0 + 40 finds frame 40000 of run 0, one past its last
    // frame, and t0 + 55 finds frame 10000 of run 1. Times in the pause, before the first run or
    // after the last find nothing.
    const Find finds[] { { t0, 0, 0 }, { t0 + 12.5, 0, 12500 }, { t0 + 40.0, 0, 40000 }, { t0 + 42.0, -1, 0 }, { t0 + 45.0, 1, 0 }, { t0 + 55.0, 1, 10000 }, { t0 + 55.5, -1, 0 }, { t0 - 1.0, -1, 0 } };
    for (const auto& f : finds)
    {
        SCOPED_TRACE (f.seconds - t0);
        const auto hit = timeline.find (f.seconds);
        // Asserted first, so that hit is only read where the table expects one.
        ASSERT_EQ (hit.has_value(), f.run >= 0);
        if (hit)
        {
            EXPECT_EQ (*hit, std::make_pair (f.run, f.frame));
        }
    }

    // The frame where capture began again belongs to the run it begins.
    EXPECT_EQ (timeline.findRingFrame (40000), std::make_optional (std::make_pair (1, (juce::int64) 0)));
    // The frame just before the break is the last of run 0. File and ring frame numbers agree in
    // that run, as both start from 0 at t0.
    EXPECT_EQ (timeline.findRingFrame (39999), std::make_optional (std::make_pair (0, (juce::int64) 39999)));
    // The write counter itself, one past the newest frame, is still found, as the end of run 1:
    // 50000 - 40000 is 10000.
    EXPECT_EQ (timeline.findRingFrame (50000), std::make_optional (std::make_pair (1, (juce::int64) 10000)));
    EXPECT_FALSE (timeline.findRingFrame (19999).has_value()); // held by the file only

    // A stretch across the file and the ring, clipped to the run.
    const auto spans = history::spansOf (timeline.runs[0], 15000, 90000);
    // Run 0 is 40000 frames long, so the end of 90000 is pulled back to that. The file gives 15000
    // to 20000 and the ring the 20000 frames after it.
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
    // Run 1 is ring 2 alone. The record of a also covers frames 0 to 20000, but under generation
    // 1, so matching by frame number without the generation would return the wrong audio.
    const auto fromOlder = history::sourcesFor (older, older.runs[1], 0, 20000);
    ASSERT_EQ (fromOlder.size(), 1u);
    EXPECT_EQ (fromOlder[0].fileIndex, -1);
    EXPECT_EQ (fromOlder[0].from, 0);
    EXPECT_EQ (fromOlder[0].frames, 20000);

    // The same ring's files hold its frames up to 50000, the second one although
    // the ring holds all of it and the timeline leaves it out; past them, only the ring.
    auto same = timelineCases()[1];
    same.ring.writeCounter = 60000;
    // The ring now holds 20000 to 60000, so the whole of b, frames 30000 to 50000, lies inside it
    // and b has no piece in the run.
    same.ring.length = 40000;
    const auto timeline = build (same);
    ASSERT_EQ (timeline.runs.size(), 1u);
    const auto spans = history::sourcesFor (timeline, timeline.runs[0], 28000, 52000);
    // File, first frame, length. The run starts at ring frame 0, so run and ring frames are the
    // same number here. Frames 28000 to 30000 come from a, the next 20000 from b, and the last
    // 2000 from the ring; where file and ring both hold a frame, the file is used.
    const std::vector<std::tuple<int, juce::int64, juce::int64>> expected { { 0, 28000, 2000 }, { 1, 0, 20000 }, { -1, 50000, 2000 } };
    ASSERT_EQ (spans.size(), expected.size());
    for (size_t i = 0; i < spans.size(); ++i)
        EXPECT_EQ (std::make_tuple (spans[i].fileIndex, spans[i].from, spans[i].frames), expected[i]) << i;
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
        // The capture was paused before this block, so the test calls breakRun() first, even
        // though the frame numbers go on without a hole.
        bool pausedBefore;
        // What decides is the lateness and the frame number. A block due at 10200 that comes at
        // 10750 is live, but one due at 20200 that comes at 21300 starts a run. Early blocks do
        // not, while a new generation or a frame other than the next one does.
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
    // Grows by one for each block that should start a run, so a run too many fails the size check
    // on the block that made it.
    std::vector<ring::RunStart> expected;
    for (const auto& block : blocks)
    {
        if (block.pausedBefore)
            runs.breakRun();
        // The block is noted with its first frame before advance() moves past its 100 frames; the
        // next block is then expected 100 further on.
        runs.noteBlock (block.frame, block.generation, block.wallMs, rate);
        runs.advance (100);
        if (block.startsRun)
            expected.push_back ({ block.frame, block.generation, block.wallMs });

        SCOPED_TRACE (block.what);
        const auto got = runs.read();
        ASSERT_EQ (got.size(), expected.size());
        // Earlier entries were compared when they were the newest, so only the last one is checked
        // here.
        EXPECT_EQ (got.back().frame, expected.back().frame);
        EXPECT_EQ (got.back().generation, expected.back().generation);
        EXPECT_EQ (got.back().wallMs, expected.back().wallMs);
    }
}

TEST (CaptureRuns, KeepsTheNewestWhenFull)
{
    ring::CaptureRuns runs;
    // Six more runs than fit, so the six oldest must have been dropped.
    const int total = ring::CaptureRuns::capacity + 6;
    for (int i = 0; i < total; ++i)
    {
        // The frames follow on from each other, so without this call the blocks could join into
        // one run and never fill the store.
        runs.breakRun();
        runs.noteBlock (i * 10, 1, (double) i, rate);
        runs.advance (10);
    }

    const auto got = runs.read();
    ASSERT_EQ ((int) got.size(), ring::CaptureRuns::capacity);
    // Oldest first: the first entry left is run 6, which began at frame 60.
    for (int k = 0; k < (int) got.size(); ++k)
        EXPECT_EQ (got[(size_t) k].frame, (juce::int64) (total - ring::CaptureRuns::capacity + k) * 10);
}

TEST (CaptureRuns, AReaderNeverSeesAHalfWrittenEntry)
{
    // The writer laps the entries while a reader reads: every entry read must
    // be one the writer wrote whole (frame, generation and time agree), in order.
    ring::CaptureRuns runs;
    // Shared between the two threads, so it has to be atomic; a plain bool would be a data race.
    std::atomic<bool> done { false };
    std::thread writer ([&] {
        for (int i = 1; i <= 200000; ++i)
        {
            runs.breakRun();
            // Generation and time both follow from the frame, i and 3 * i, so a reader can tell an
            // entry mixed from two writes by itself. These products are exact in a double, so they
            // can be compared with ==.
            runs.noteBlock (i, i, (double) i * 3.0, rate);
            runs.advance (1);
        }
        done = true;
    });

    int reads = 0;
    // Gathered in one flag and checked once after the loop, so a fault does not print a failure
    // for each read.
    bool consistent = true;
    // The second condition makes sure of at least one read even if the writer is done before the
    // loop starts.
    while (! done.load() || reads == 0)
    {
        const auto got = runs.read();
        for (size_t k = 0; k < got.size(); ++k)
        {
            // Besides agreeing in itself, an entry must have a higher frame than the one before
            // it; a slot overwritten during the read would otherwise put a newer run in an older
            // one's place.
            consistent = consistent && got[k].generation == (int) got[k].frame && got[k].wallMs == (double) got[k].frame * 3.0
                         && (k == 0 || got[k].frame > got[k - 1].frame);
        }
        ++reads;
    }
    // Joined before the last read, so the writer is at rest and a full set can be demanded. A
    // std::thread destroyed while still joinable would end the program.
    writer.join();
    EXPECT_TRUE (consistent);
    const auto last = runs.read();
    ASSERT_EQ ((int) last.size(), ring::CaptureRuns::capacity);
    // With no writer left, the newest entry must be the last one written.
    EXPECT_EQ (last.back().frame, 200000);
}

// ---------------------------------------------------------------- layout

TEST (HistoryLayout, GapLabels)
{
    // Below a minute the label is rounded to whole seconds first, so 59.6 s becomes 1 min, but a
    // gap under a second keeps its fraction. From an hour up only the two largest units are shown
    // and the rest is cut, not rounded: 2 h 14 min 59 s stays at 14 min. A second unit of zero is
    // left out.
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
    // Built by hand, so the layout is tested without the builder: start, rate, frames, then a
    // piece with its file, first frame, length and offset in the run.
    timeline.runs.push_back ({ t0, rate, 10000, { { 0, 0, 10000, 0 } } });
    timeline.runs.push_back ({ t0 + 3600.0, rate, 5000, { { -1, 0, 5000, 0 } } });
    const auto layout = history::Layout::of (timeline, 0.1);
    // The gap takes a fixed width although nearly an hour passed: 10 s make 100 pixels, 5 s make
    // 50, and the break adds gapPixels.
    EXPECT_DOUBLE_EQ (layout.width, 100.0 + history::Layout::gapPixels + 50.0);

    struct Point
    {
        double x;
        // -1 for a point left of the first run; frame and inGap are then left unchecked.
        int run;
        juce::int64 frame;
        bool inGap;
    };
    const auto secondStart = 100.0 + history::Layout::gapPixels;
    // The right edge of a run, x = 100, still belongs to it, at its end frame 10000 and outside
    // the gap. A point within the gap gives the same run and frame but with inGap set, and the gap
    // ends where the second run starts.
    const Point points[] { { -0.5, -1, 0, false }, { 0.0, 0, 0, false }, { 25.0, 0, 2500, false }, { 100.0, 0, 10000, false }, { 130.0, 0, 10000, true }, { secondStart, 1, 0, false }, { secondStart + 20.0, 1, 2000, false } };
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
    // The way back from frame to pixel: 2000 frames are 2 s, or 20 pixels into the second run, the
    // same point that at() found above.
    EXPECT_DOUBLE_EQ (layout.xOf (timeline, 1, 2000.0), secondStart + 20.0);
}
