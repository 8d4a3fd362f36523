// The timeline kept between frames: built again only when its files, the
// recorder's records or the ring change, and always the same as one built
// from scratch.
#include "history/TimelineBuilder.h"

#include <gtest/gtest.h>

#include <functional>

namespace history = retrograb::history;
namespace ring = retrograb::ring;

namespace
{
    // At 1000 Hz a frame lasts one millisecond, so frame counts can be added to wall-clock
    // milliseconds as they are.
    constexpr double rate = 1000.0;
    constexpr double t0 = 1.75e9;
    // Ten hours in frames: 36000 s at 1000 Hz.
    constexpr juce::int64 tr0 = 36000000;

    // Only a path to compare by; the tests here create no such file.
    juce::File fileNamed (const char* name) { return juce::File ("/tmp/timeline-builder").getChildFile (name); }

    history::FileEntry entry (const char* name, double start, juce::int64 frames, juce::int64 timeReference)
    {
        history::FileEntry e;
        e.file = fileNamed (name);
        e.rate = rate;
        e.frames = frames;
        e.startSeconds = start;
        e.timeReference = timeReference;
        return e;
    }

    /** What the view hands the builder each frame. */
    struct Inputs
    {
        // A null pointer means there are no files of ours, which the builder must treat
        // differently from an unchanged list.
        std::shared_ptr<const std::vector<history::FileEntry>> files;
        std::vector<DiskRecorder::WrittenFile> written;
        // Has to go up with each change to written, since the builder is given the number and
        // fetches the records only through a callback.
        juce::uint64 writtenVersion = 1;
        history::RingState ring;

        /** Another list of files, as the index publishes it. */
        void publish (std::vector<history::FileEntry> f) { files = std::make_shared<const std::vector<history::FileEntry>> (std::move (f)); }
        // Hands out a copy, so an event can edit it and publish the result as a new list while the
        // old one stays untouched.
        std::vector<history::FileEntry> entries() const { return files != nullptr ? *files : std::vector<history::FileEntry>(); }
    };

    /** Three files of one take, the last two written while the ring held them;
        the ring holds the last half of the third on. */
    Inputs start()
    {
        Inputs in;
        in.publish ({ entry ("a.wav", t0, 1000, tr0), entry ("b.wav", t0 + 1.0, 1000, tr0 + 1000), entry ("c.wav", t0 + 2.0, 1000, tr0 + 2000),
                      entry ("d.wav", t0 + 3.0, 500, tr0 + 3000) });
        // The records number frames as the ring does: c.wav covers 0 to 1000 and d.wav 1000 to
        // 1500. With the write counter at 1500 and a length of 1000 the ring holds 500 to 1500, so
        // it overlaps half of c.wav and the whole of d.wav.
        in.written = { { fileNamed ("c.wav"), 1, 0, 1000, 0 }, { fileNamed ("d.wav"), 1, 1000, 500, 0 } };
        in.ring.generation = 1;
        in.ring.writeCounter = 1500;
        in.ring.length = 1000;
        in.ring.rate = rate;
        // Frame 0 of the ring is dated at the start of c.wav, so files and ring agree on the time
        // of the frames they share; 1500 frames later it is t0 + 3.5, the time set as now.
        in.ring.runStarts = { { 0, 1, (t0 + 2.0) * 1000.0 } };
        in.ring.nowMs = (t0 + 3.5) * 1000.0;
        return in;
    }

    /** New audio: the ring moves on and the file being written grows. */
    void audio (Inputs& in, juce::int64 frames)
    {
        // The counter, the clock and the last record move by the same amount, so the ring's end
        // stays in step with the file's. The files list is left as it was, as the index lags
        // behind the recorder.
        in.ring.writeCounter += frames;
        in.ring.nowMs += (double) frames;
        auto& last = in.written.back();
        last.frames += frames;
        ++in.writtenVersion;
    }

    /** The index looks again and sees the file being written as long as its record says. */
    void rescan (Inputs& in)
    {
        const auto& last = in.written.back();
        auto f = in.entries();
        // The file's length is the record's frames plus what the file held before the record
        // began. If the index has no entry for the file, the same entries go out as a new list,
        // which still counts as a change of files.
        for (auto& e : f)
            if (e.file == last.file)
                e.frames = last.frames + last.fileOffset;
        in.publish (std::move (f));
    }

    // Checks the fields the builder has to keep right against a fresh build. Sizes are asserted
    // before the loops because the loops index both sides by the kept one's size; a failed
    // assertion leaves this function only, and the calling test goes on.
    void expectSame (const history::Timeline& kept, const history::Timeline& fresh, const std::string& step)
    {
        SCOPED_TRACE (step);
        ASSERT_EQ (kept.files.size(), fresh.files.size());
        for (size_t i = 0; i < kept.files.size(); ++i)
        {
            EXPECT_EQ (kept.files[i].file, fresh.files[i].file) << "file " << i;
            EXPECT_EQ (kept.files[i].frames, fresh.files[i].frames) << "file " << i;
        }
        ASSERT_EQ (kept.written.size(), fresh.written.size());
        for (size_t i = 0; i < kept.written.size(); ++i)
        {
            EXPECT_EQ (kept.written[i].file, fresh.written[i].file) << "record " << i;
            EXPECT_EQ (kept.written[i].generation, fresh.written[i].generation) << "record " << i;
            EXPECT_EQ (kept.written[i].firstFrame, fresh.written[i].firstFrame) << "record " << i;
            EXPECT_EQ (kept.written[i].frames, fresh.written[i].frames) << "record " << i;
            EXPECT_EQ (kept.written[i].fileOffset, fresh.written[i].fileOffset) << "record " << i;
        }
        EXPECT_EQ (kept.ringGeneration, fresh.ringGeneration);
        ASSERT_EQ (kept.runs.size(), fresh.runs.size());
        for (size_t r = 0; r < kept.runs.size(); ++r)
        {
            const auto &a = kept.runs[r], &b = fresh.runs[r];
            EXPECT_DOUBLE_EQ (a.startSeconds, b.startSeconds) << "run " << r;
            EXPECT_EQ (a.rate, b.rate) << "run " << r;
            EXPECT_EQ (a.frames, b.frames) << "run " << r;
            ASSERT_EQ (a.pieces.size(), b.pieces.size()) << "run " << r;
            for (size_t p = 0; p < a.pieces.size(); ++p)
            {
                // A piece refers to its file by index, so a kept run that outlives a change in the
                // files list would show up here as pointing at the wrong entry.
                EXPECT_EQ (a.pieces[p].fileIndex, b.pieces[p].fileIndex) << "run " << r << " piece " << p;
                EXPECT_EQ (a.pieces[p].from, b.pieces[p].from) << "run " << r << " piece " << p;
                EXPECT_EQ (a.pieces[p].frames, b.pieces[p].frames) << "run " << r << " piece " << p;
                EXPECT_EQ (a.pieces[p].runOffset, b.pieces[p].runOffset) << "run " << r << " piece " << p;
            }
        }
    }

    // What one update may do. With same it returns false and the version stays; with tail it
    // returns true and the version changes, but no full build is counted; with full a full build
    // is counted as well.
    enum class Expect
    {
        same,
        tail,
        full
    };

    struct Step
    {
        const char* what;
        // Changes the inputs in place; they carry over into the next step.
        std::function<void (Inputs&)> event;
        Expect expect;
    };
}

TEST (TimelineBuilder, KeepsTheTimelineUntilWhatItIsBuiltFromChanges)
{
    // The steps form one story and their order matters, as each starts from the inputs the last
    // one left. For example, the first two loads of audio bring the write counter from 1500 to
    // 1600 and then 2200, so the ring's oldest frame is 1200, past the end of c.wav at 1000, and
    // the cut falls in d.wav instead.
    const std::vector<Step> steps {
        { "nothing happens", [] (Inputs&) {}, Expect::same },
        { "audio arrives", [] (Inputs& in) { audio (in, 100); }, Expect::tail },
        { "the wall clock moves on while a run start dates the ring", [] (Inputs& in) { in.ring.nowMs += 40.0; }, Expect::same },
        { "the index sees the file being written grow", rescan, Expect::full },
        { "more audio, past the end of the first file the ring held", [] (Inputs& in) { audio (in, 600); }, Expect::tail },
        { "peaks arrive: the index publishes the same files again", [] (Inputs& in) { in.publish (in.entries()); }, Expect::full },
        { "a file grows without the records changing place",
          [] (Inputs& in) {
              // Only the record grows; the ring's counter stays, so the change can come from the
              // version alone.
              in.written.back().frames += 10;
              ++in.writtenVersion;
          },
          Expect::tail },
        { "the recorder starts a new file the index has not found yet",
          [] (Inputs& in) {
              const auto& last = in.written.back();
              // The new record begins where the last one ends. Its values are read before
              // push_back runs, but last may dangle afterwards, as the vector can move its
              // elements.
              in.written.push_back ({ fileNamed ("e.wav"), 1, last.firstFrame + last.frames, 0, 0 });
              ++in.writtenVersion;
          },
          Expect::full },
        { "audio goes into the new file", [] (Inputs& in) { audio (in, 200); }, Expect::tail },
        { "the index sees it grow", rescan, Expect::full },
        { "the index finds the new file",
          [] (Inputs& in) {
              auto f = in.entries();
              const auto& d = f.back();
              // Starts where d.wav ends by the index's own length, in seconds and in time
              // reference alike, so the two are stamped as continuous. The reference d is into f
              // and must not be used after the push.
              f.push_back (entry ("e.wav", d.startSeconds + (double) d.frames / rate, in.written.back().frames, d.timeReference + d.frames));
              in.publish (std::move (f));
          },
          Expect::full },
        { "capture pauses and resumes inside the ring", [] (Inputs& in) { in.ring.runStarts.push_back ({ in.ring.writeCounter - 50, 1, in.ring.nowMs + 5000.0 }); },
          Expect::tail },
        { "a file vanishes",
          [] (Inputs& in) {
              auto f = in.entries();
              // Takes out b.wav, which moves c.wav from index 2 to 1 and the later files likewise,
              // so the indices in kept pieces no longer hold.
              f.erase (f.begin() + 1);
              in.publish (std::move (f));
          },
          Expect::full },
        { "the ring is rebuilt with no run start yet",
          [] (Inputs& in) {
              // A new generation that has written 300 frames and has no run start is dated back
              // from now. That is why the clock step after this one expects a change, while the
              // earlier one, with a run start to date the ring, expects none.
              in.ring.generation = 2;
              in.ring.writeCounter = 300;
              in.ring.runStarts.clear();
          },
          Expect::full },
        { "the wall clock dates the ring and moves on", [] (Inputs& in) { in.ring.nowMs += 40.0; }, Expect::tail },
        { "the loop gets shorter", [] (Inputs& in) { in.ring.length = 200; }, Expect::tail },
        { "the folder changes: no files of ours", [] (Inputs& in) { in.files = nullptr; }, Expect::full },
        { "nothing happens again", [] (Inputs&) {}, Expect::same },
    };

    auto in = start();
    history::TimelineBuilder builder;
    // A new builder has nothing to keep, so its first update must report a change. The callbacks
    // capture in by reference and so read the inputs as they stand at each call.
    ASSERT_TRUE (builder.update (
        in.files, [&] { return in.entries(); }, in.writtenVersion, [&] { return in.written; }, in.ring));
    expectSame (builder.timeline(), history::buildTimeline (in.entries(), in.written, in.ring), "at the start");

    for (const auto& step : steps)
    {
        step.event (in);
        // Noted before the update: the timeline must stay at the same address even after a full
        // build, so that a reference to it stays good.
        const auto* before = &builder.timeline();
        const auto version = builder.version(), builds = builder.fullBuilds();
        const bool changed = builder.update (
            in.files, [&] { return in.entries(); }, in.writtenVersion, [&] { return in.written; }, in.ring);

        EXPECT_EQ (changed, step.expect != Expect::same) << step.what;
        EXPECT_EQ (builder.version() != version, step.expect != Expect::same) << step.what;
        EXPECT_EQ (builder.fullBuilds() != builds, step.expect == Expect::full) << step.what;
        EXPECT_EQ (&builder.timeline(), before) << step.what;
        // The reference is built from scratch out of the same inputs after each step, so a tail
        // update that leaves something stale fails on the step that caused it.
        expectSame (builder.timeline(), history::buildTimeline (in.entries(), in.written, in.ring), step.what);
    }
}

TEST (TimelineBuilder, AsksForFilesAndRecordsOnlyWhenTheyChanged)
{
    auto in = start();
    history::TimelineBuilder builder;
    int filesRead = 0, recordsRead = 0;
    // Counts the calls of both callbacks, to show that the builder leaves the lists alone unless
    // the pointer or the version says they changed.
    const auto update = [&] {
        return builder.update (
            in.files, [&] { ++filesRead; return in.entries(); }, in.writtenVersion, [&] { ++recordsRead; return in.written; }, in.ring);
    };
    update();
    EXPECT_EQ (filesRead, 1);
    EXPECT_EQ (recordsRead, 1);

    // Moves the ring only; the records and their version stay, so neither list may be fetched
    // again.
    in.ring.writeCounter += 100;
    update();
    EXPECT_EQ (filesRead, 1) << "new audio alone";
    EXPECT_EQ (recordsRead, 1) << "new audio alone";

    // Raises the version without touching the records: the number alone decides whether they are
    // read.
    ++in.writtenVersion;
    update();
    EXPECT_EQ (filesRead, 1) << "records changed";
    EXPECT_EQ (recordsRead, 2) << "records changed";

    // The entries are equal but the list is a new object, and that is enough for the files to be
    // read again. The records are not, as their version is the same.
    in.publish (in.entries());
    update();
    EXPECT_EQ (filesRead, 2) << "files changed";
    EXPECT_EQ (recordsRead, 2) << "files changed";

    // No files of ours (the index still shows another folder): none asked for, none shown.
    in.files = nullptr;
    // The files callback would hand over four entries here, so an empty timeline and an unchanged
    // count show that a null list keeps it from being called.
    builder.update (
        nullptr, [&] { ++filesRead; return start().entries(); }, in.writtenVersion, [&] { return in.written; }, in.ring);
    EXPECT_EQ (filesRead, 2) << "no files";
    EXPECT_TRUE (builder.timeline().files.empty());
}
