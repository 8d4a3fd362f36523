#include "Timeline.h"

#include <algorithm>
#include <cmath>

namespace retrograb::history
{
    namespace
    {
        /** One piece in order, and whether the next may join it. */
        struct Item
        {
            Piece piece;
            double startSeconds = 0.0, rate = 0.0;
            /** A file that runs right up to the ring's oldest frame. */
            bool reachesRing = false;
            /** A file cut short of what it holds. */
            bool cut = false;
            /** The ring frame where a new ring began that this file went on
                into with no hole, or -1. */
            juce::int64 newRingAt = -1;
        };

        const DiskRecorder::WrittenFile* writtenRecordOf (const std::vector<DiskRecorder::WrittenFile>& written, const juce::File& file)
        {
            for (auto it = written.rbegin(); it != written.rend(); ++it)
                if (it->file == file)
                    return &*it;
            return nullptr;
        }
    }

    Timeline buildTimeline (std::vector<FileEntry> files, const std::vector<DiskRecorder::WrittenFile>& written, const RingState& ring)
    {
        Timeline timeline;
        timeline.files = std::move (files);
        timeline.written = written;
        timeline.ringGeneration = ring.generation;
        const bool ringHolds = ring.holdsAudio();
        const auto held = ring.oldestHeld();

        std::vector<Item> items;
        for (int i = 0; i < (int) timeline.files.size(); ++i)
        {
            const auto& entry = timeline.files[(size_t) i];
            if (entry.frames <= 0 || ! (entry.rate > 0.0))
                continue;

            auto keep = entry.frames;
            bool reachesRing = false;
            juce::int64 newRingAt = -1;
            if (const auto* record = writtenRecordOf (written, entry.file); ringHolds && record != nullptr && record->generation == ring.generation)
            {
                // The ring has this file's audio from its oldest frame on.
                const auto beforeRing = record->fileOffset + held - record->firstFrame;
                keep = juce::jlimit<juce::int64> (0, entry.frames, beforeRing);
                reachesRing = keep == beforeRing;
                // The recorder ends a file at a pause or a hole, so frames of an
                // older ring before this record were played right up to the new one.
                if (record->fileOffset > 0)
                    newRingAt = record->firstFrame;
            }

            if (keep > 0)
                items.push_back ({ { i, 0, keep, 0 }, entry.startSeconds, entry.rate, reachesRing, keep < entry.frames, newRingAt });
        }

        if (ringHolds)
        {
            // The ring is cut where capture began again; each part dates from the
            // latest run start at or before it.
            std::vector<juce::int64> cuts { held };
            for (const auto& r : ring.runStarts)
                if (r.generation == ring.generation && r.frame > held && r.frame < ring.writeCounter)
                    cuts.push_back (r.frame);
            std::sort (cuts.begin(), cuts.end());
            cuts.erase (std::unique (cuts.begin(), cuts.end()), cuts.end());
            cuts.push_back (ring.writeCounter);

            for (size_t c = 0; c + 1 < cuts.size(); ++c)
            {
                const auto from = cuts[c];
                const ring::RunStart* latest = nullptr;
                for (const auto& r : ring.runStarts)
                    if (r.generation == ring.generation && r.frame <= from && (latest == nullptr || r.frame >= latest->frame))
                        latest = &r;

                const double start = latest != nullptr ? latest->wallMs / 1000.0 + (double) (from - latest->frame) / ring.rate
                                                       : ring.nowMs / 1000.0 - (double) (ring.writeCounter - from) / ring.rate;
                items.push_back ({ { -1, from, cuts[c + 1] - from, 0 }, start, ring.rate, false, false });
            }
        }

        const auto ringRestartsAtOldest = [&]
        {
            for (const auto& r : ring.runStarts)
                if (r.generation == ring.generation && r.frame == held)
                    return true;
            return false;
        }();

        for (size_t k = 0; k < items.size(); ++k)
        {
            const auto& item = items[k];
            bool joins = false;
            if (k > 0 && ! timeline.runs.empty())
            {
                const auto& prev = items[k - 1];
                if (! prev.piece.inRing() && ! item.piece.inRing())
                    joins = ! prev.cut && continues (timeline.files[(size_t) prev.piece.fileIndex], timeline.files[(size_t) item.piece.fileIndex]);
                else if (! prev.piece.inRing() && item.piece.inRing())
                {
                    // A new ring (a loop length chosen, one restored at start)
                    // begins a run of its own, yet the file went on across it:
                    // joined, unless the device stalled there too.
                    const auto intoNewRing = prev.newRingAt == held && item.rate == prev.rate
                                             && std::abs (item.startSeconds - (prev.startSeconds + (double) prev.piece.frames / prev.rate))
                                                    < ring::CaptureRuns::stallMs / 1000.0;
                    joins = prev.reachesRing && item.piece.from == held && (! ringRestartsAtOldest || intoNewRing);
                }
            }

            if (! joins)
                timeline.runs.push_back ({ item.startSeconds, item.rate, 0, {} });

            auto& run = timeline.runs.back();
            auto piece = item.piece;
            piece.runOffset = run.frames;
            run.pieces.push_back (piece);
            run.frames += piece.frames;
        }

        return timeline;
    }

    std::optional<std::pair<int, juce::int64>> Timeline::find (double seconds) const
    {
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
            const auto a = juce::jmax (from, p.runOffset), b = juce::jmin (to, p.runOffset + p.frames);
            if (a < b)
                spans.push_back ({ p.fileIndex, p.from + (a - p.runOffset), b - a });
        }
        return spans;
    }
}
