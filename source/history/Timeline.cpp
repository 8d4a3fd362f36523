/*
 * Turns the auto-save files and the ring's state into runs of continuous audio, and looks up times
 * and frames in the result. buildTimeline makes an item for each usable file, trimmed where the
 * ring holds the same audio, then adds the ring's items; append folds that list into runs by
 * comparing each item with the one before it. Order therefore matters: files oldest first, the
 * ring last. The timelineSteps functions keep no state between calls and work from the timeline,
 * items and RingState they are given.
 */
#include "Timeline.h"
#include "TimelineSteps.h"

#include <algorithm>
#include <cmath>

namespace retrograb::history
{
    namespace timelineSteps
    {
        std::optional<Item> fileItem (const Timeline& timeline, int i, const DiskRecorder::WrittenFile* record, const RingState& ring)
        {
            // A rate that is zero, negative or NaN drops the file, since later steps divide by it.
            const auto& entry = timeline.files[(size_t) i];
            if (entry.frames <= 0 || ! (entry.rate > 0.0))
                return std::nullopt;

            const auto held = ring.oldestHeld();
            auto keep = entry.frames;
            bool reachesRing = false;
            juce::int64 newRingAt = -1;
            if (ring.holdsAudio() && record != nullptr && record->generation == ring.generation)
            {
                // The ring has this file's audio from its oldest frame on.
                const auto beforeRing = record->fileOffset + held - record->firstFrame;
                // beforeRing is the file frame where the ring's oldest frame falls. With
                // fileOffset 0, firstFrame 1000 and held 4000 it is 3000, so a file of 5000 frames
                // keeps 3000 and leaves the rest to the ring. The clamp gives 0 for a file that
                // starts inside the ring and the whole file for one that ended before it.
                keep = juce::jlimit<juce::int64> (0, entry.frames, beforeRing);
                // Equal only if the clamp changed nothing: the last kept frame then directly
                // precedes the ring's oldest. A file that ended earlier leaves a hole and must not
                // join the ring.
                reachesRing = keep == beforeRing;
                // The recorder ends a file at a pause or a hole, so frames of an
                // older ring before this record were played right up to the new one.
                if (record->fileOffset > 0)
                    newRingAt = record->firstFrame;
            }

            if (keep <= 0)
                return std::nullopt;
            return Item { { i, 0, keep, 0 }, entry.startSeconds, entry.rate, reachesRing, keep < entry.frames, newRingAt };
        }

        void ringItems (const RingState& ring, std::vector<Item>& items)
        {
            if (! ring.holdsAudio())
                return;
            const auto held = ring.oldestHeld();
            // The ring is cut where capture began again; each part dates from the
            // latest run start at or before it.
            std::vector<juce::int64> cuts { held };
            // A start at held is already the first cut, and one at writeCounter has no audio after
            // it yet.
            for (const auto& r : ring.runStarts)
                if (r.generation == ring.generation && r.frame > held && r.frame < ring.writeCounter)
                    cuts.push_back (r.frame);
            // Sorted first because unique only removes neighbours; two starts at one frame would
            // otherwise give an empty piece.
            std::sort (cuts.begin(), cuts.end());
            cuts.erase (std::unique (cuts.begin(), cuts.end()), cuts.end());
            cuts.push_back (ring.writeCounter);

            for (size_t c = 0; c + 1 < cuts.size(); ++c)
            {
                const auto from = cuts[c];
                const ring::RunStart* latest = nullptr;
                // On equal frames the later entry wins.
                for (const auto& r : ring.runStarts)
                    if (r.generation == ring.generation && r.frame <= from && (latest == nullptr || r.frame >= latest->frame))
                        latest = &r;

                // At 48000 Hz, a start at frame 48000 stamped 10000 ms dates a piece from frame
                // 96000 at 10 + 1 = 11 s. With no start to go by, the time is counted back from
                // nowMs at writeCounter.
                const double start = latest != nullptr ? latest->wallMs / 1000.0 + (double) (from - latest->frame) / ring.rate
                                                       : ring.nowMs / 1000.0 - (double) (ring.writeCounter - from) / ring.rate;
                items.push_back ({ { -1, from, cuts[c + 1] - from, 0 }, start, ring.rate, false, false });
            }
        }

        bool ringRestartsAtOldest (const RingState& ring)
        {
            const auto held = ring.oldestHeld();
            for (const auto& r : ring.runStarts)
                if (r.generation == ring.generation && r.frame == held)
                    return true;
            return false;
        }

        bool usesWallClock (const RingState& ring)
        {
            if (! ring.holdsAudio())
                return false;
            const auto held = ring.oldestHeld();
            for (const auto& r : ring.runStarts)
                if (r.generation == ring.generation && r.frame <= held)
                    return false;
            return true;
        }

        void append (Timeline& timeline, const Item* prev, const Item& item, const RingState& ring, bool restartsAtOldest)
        {
            const auto held = ring.oldestHeld();
            bool joins = false;
            if (prev != nullptr && ! timeline.runs.empty())
            {
                // Two ring pieces match neither branch and stay apart, as ringItems split them
                // where capture began again. After a cut file the next file can't join, because
                // the frames between them are left out here.
                if (! prev->piece.inRing() && ! item.piece.inRing())
                    joins = ! prev->cut && continues (timeline.files[(size_t) prev->piece.fileIndex], timeline.files[(size_t) item.piece.fileIndex]);
                else if (! prev->piece.inRing() && item.piece.inRing())
                {
                    // A new ring (a loop length chosen, one restored at start)
                    // begins a run of its own, yet the file went on across it:
                    // joined, unless the device stalled there too.
                    const auto intoNewRing = prev->newRingAt == held && item.rate == prev->rate
                                             && std::abs (item.startSeconds - (prev->startSeconds + (double) prev->piece.frames / prev->rate))
                                                    < ring::CaptureRuns::stallMs / 1000.0;
                    // A run start exactly at the ring's oldest frame means a break, unless
                    // intoNewRing shows that the file played on across it.
                    joins = prev->reachesRing && item.piece.from == held && (! restartsAtOldest || intoNewRing);
                }
            }

            if (! joins)
                timeline.runs.push_back ({ item.startSeconds, item.rate, 0, {} });

            // Taken after the push, which may move the runs in memory.
            auto& run = timeline.runs.back();
            auto piece = item.piece;
            // Read before the run grows: pieces of 3000 and 500 frames get offsets 0 and 3000.
            piece.runOffset = run.frames;
            run.pieces.push_back (piece);
            run.frames += piece.frames;
        }

        const DiskRecorder::WrittenFile* writtenRecordOf (const std::vector<DiskRecorder::WrittenFile>& written, const juce::File& file)
        {
            // Searched from the back so the last record of a file wins. The pointer leads into
            // written and holds only while that vector is unchanged.
            for (auto it = written.rbegin(); it != written.rend(); ++it)
                if (it->file == file)
                    return &*it;
            return nullptr;
        }
    }

    Timeline buildTimeline (std::vector<FileEntry> files, const std::vector<DiskRecorder::WrittenFile>& written, const RingState& ring)
    {
        using namespace timelineSteps;
        Timeline timeline;
        timeline.files = std::move (files);
        timeline.written = written;
        timeline.ringGeneration = ring.generation;

        // Items are gathered before the first append, so pointers to the previous one stay valid,
        // and a file that gave no item doesn't count as a predecessor.
        std::vector<Item> items;
        for (int i = 0; i < (int) timeline.files.size(); ++i)
            if (auto item = fileItem (timeline, i, writtenRecordOf (written, timeline.files[(size_t) i].file), ring))
                items.push_back (*item);
        ringItems (ring, items);

        const auto restarts = ringRestartsAtOldest (ring);
        for (size_t k = 0; k < items.size(); ++k)
            append (timeline, k > 0 ? &items[k - 1] : nullptr, items[k], ring, restarts);
        return timeline;
    }

    std::optional<std::pair<int, juce::int64>> Timeline::find (double seconds) const
    {
        // Newest first, so where two runs overlap or touch in clock time the later one is found.
        for (int i = (int) runs.size(); --i >= 0;)
        {
            const auto& run = runs[(size_t) i];
            if (seconds >= run.startSeconds && seconds <= run.endSeconds())
                return std::make_pair (i, juce::jlimit<juce::int64> (0, run.frames, (juce::int64) std::llround ((seconds - run.startSeconds) * run.rate)));
        }
        return std::nullopt;
    }

    std::optional<std::pair<int, juce::int64>> Timeline::findRingFrame (juce::int64 frame) const
    {
        // Also newest first: a frame on the border of two ring runs is given as the start of the
        // later one, not the end of the earlier.
        for (int i = (int) runs.size(); --i >= 0;)
            for (const auto& p : runs[(size_t) i].pieces)
                if (p.inRing() && p.from <= frame && frame <= p.from + p.frames)
                    return std::make_pair (i, p.runOffset + (frame - p.from));
        return std::nullopt;
    }

    std::vector<Span> spansOf (const Run& run, juce::int64 from, juce::int64 to)
    {
        std::vector<Span> spans;
        from = juce::jmax<juce::int64> (0, from);
        to = juce::jmin (to, run.frames);
        for (const auto& p : run.pieces)
        {
            // With file frames 0 to 100 followed by ring frames from 5000, asking for 80 to 120
            // gives 20 file frames from 80 and 20 ring frames from 5000. Pieces outside the range
            // come out with a >= b and are skipped.
            const auto a = juce::jmax (from, p.runOffset), b = juce::jmin (to, p.runOffset + p.frames);
            if (a < b)
                spans.push_back ({ p.fileIndex, p.from + (a - p.runOffset), b - a });
        }
        return spans;
    }
}
