#pragma once

#include "history/Timeline.h"
#include "history/TimelineSteps.h"

#include <functional>
#include <memory>

namespace retrograb::history
{
    /** Keeps a timeline and builds it again only when what it was built
        from changes. New audio alone (the ring moving on, the file being
        written growing its record) redoes only the tail: this recorder's
        files of the ring's generation and the ring itself, so a frame costs
        as many files as a loop holds, not as many as the folder. */
    class TimelineBuilder
    {
    public:
        /** filesId stands for the files (the index snapshot): another one
            means other files, and files() is asked for them; none means no
            files, and files() is not asked. Kept alive here,
            so an id is never a freed one's address reused. writtenVersion
            changes whenever the recorder's records do; written() is asked
            only then. Returns whether the timeline changed. */
        bool update (std::shared_ptr<const void> filesId, const std::function<std::vector<FileEntry>()>& files,
                     juce::uint64 writtenVersion, const std::function<std::vector<DiskRecorder::WrittenFile>()>& written,
                     const RingState& ring);

        const Timeline& timeline() const noexcept { return kept; }
        /** Bumped whenever the timeline changed. */
        juce::uint64 version() const noexcept { return changes; }
        /** Bumped whenever it was built from scratch. */
        juce::uint64 fullBuilds() const noexcept { return builds; }

    private:
        void rebuild (const RingState& ring);
        void rebuildTail (const RingState& ring);

        Timeline kept;
        juce::uint64 changes = 0, builds = 0;
        bool started = false;

        std::shared_ptr<const void> filesKey;
        juce::uint64 writtenKey = 0;
        /** What the ring was when the timeline was last put together. */
        RingState ringKey;

        /** For each file, its latest record (index into kept.written) or -1. */
        std::vector<int> recordOf;
        /** Files from here on may share audio with the ring: redone with it. */
        int firstTailFile = 0;
        /** The runs before the tail, and the last of them as it was then. */
        size_t headRuns = 0, headLastPieces = 0;
        juce::int64 headLastFrames = 0;
        std::optional<timelineSteps::Item> headItem;
    };
}
