#pragma once

#include "HistoryFiles.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace retrograb::history
{
    /** Frames per overview block, the same as the ring's overview. */
    inline constexpr int peakBlockFrames = 256;

    /** A file's overview: per block of peakBlockFrames frames (the last one
        may be shorter) min and max of the left, then of the right channel. */
    using PeakData = std::vector<float>;

    inline juce::int64 peakBlocksFor (juce::int64 frames) noexcept { return (frames + peakBlockFrames - 1) / peakBlockFrames; }

    /** Peak blocks folded into one coarse block: a column spanning minutes
        folds a few coarse blocks rather than thousands of fine ones. */
    inline constexpr int coarsePeakBlocks = 64;

    /** The overview folded again, coarsePeakBlocks blocks to one (the last one partial). */
    PeakData coarsePeaks (const PeakData& fine);

    /** Folds the blocks that start at or after firstBlock (frames [firstBlock *
        peakBlockFrames, frames)) into out, folded exactly as the ring folds;
        out keeps the blocks before. None, with why set, when the file cannot
        be read that far, when memory runs out, or (why readFailure::stopped)
        once shouldStop says so, which it is asked between every few blocks. */
    std::optional<PeakData> computePeaks (const FileEntry& entry, juce::String& why,
                                          const PeakData* earlier = nullptr, juce::int64 earlierFrames = 0,
                                          const std::function<bool()>& shouldStop = {});

    /**
        Peak files under a cache folder, one per audio file, each stamped with
        the audio file's size, modification time, device and inode, rate and
        frames and used only while they all still match. Written atomically through checked
        descriptors; one that is stale, cut short, oversized or a link is
        ignored (and replaced by the next store). A cache folder that is a
        link or not the user's own is not used at all: peaks stay in memory.
        Only files the cache wrote are ever removed: its exact names, regular
        files of the user's, starting with the peak files' own mark.
    */
    class PeakCache
    {
    public:
        explicit PeakCache (juce::File folder);

        /** ~/.cache/Retrograb, or $XDG_CACHE_HOME/Retrograb when that is set. */
        static juce::File defaultFolder();

        const juce::File& folder() const noexcept { return cacheFolder; }

        /** The peaks cached for entry, when they still match it. */
        std::optional<PeakData> load (const FileEntry& entry) const;

        /** Keeps peaks for entry; false when the cache folder cannot be written. */
        bool store (const FileEntry& entry, const PeakData& peaks) const;

        /** Drops the peaks of an audio file that went away. */
        void remove (const juce::File& audioFile) const;

        /** Drops peak files (and leftover temporary ones) not written for
            maxAgeDays: those of files deleted while nothing watched them.
            Stops early once shouldStop says so. */
        void removeStale (double maxAgeDays, juce::int64 nowMs, const std::function<bool()>& shouldStop = {}) const;

        /** The peak file's name for an audio file. */
        static juce::String nameFor (const juce::File& audioFile);

    private:
        /** The cache folder if it is the user's own and no link; closed otherwise. */
        files::FileHandle openFolder (bool create) const;

        juce::File cacheFolder;
    };
}
