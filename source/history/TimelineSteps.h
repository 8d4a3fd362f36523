#pragma once

#include "history/Timeline.h"

#include <optional>

/** The steps buildTimeline takes, shared with TimelineBuilder so a kept
    timeline is put together by the very same rules as a fresh one. */
namespace retrograb::history::timelineSteps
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

    /** File i of the timeline as a piece, less what the ring holds too; none when nothing is left. */
    std::optional<Item> fileItem (const Timeline& timeline, int i, const DiskRecorder::WrittenFile* record, const RingState& ring);
    /** The ring's audio, cut where capture began again. */
    void ringItems (const RingState& ring, std::vector<Item>& items);
    bool ringRestartsAtOldest (const RingState& ring);
    /** The ring's start is dated from the wall clock (no run start at or before its oldest frame). */
    bool usesWallClock (const RingState& ring);
    /** Adds item to the last run if it follows prev without a break, else starts a run. */
    void append (Timeline& timeline, const Item* prev, const Item& item, const RingState& ring, bool restartsAtOldest);
    /** The latest record of file. */
    const DiskRecorder::WrittenFile* writtenRecordOf (const std::vector<DiskRecorder::WrittenFile>& written, const juce::File& file);
}
