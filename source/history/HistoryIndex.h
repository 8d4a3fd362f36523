#pragma once

#include "HistoryPeaks.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace retrograb::history
{
    /** One file of the history with its overview. */
    struct HistoryFile
    {
        FileEntry entry;
        /** Null until computed or loaded; may cover fewer frames than entry
            (peakFrames) while the file being written grows. */
        std::shared_ptr<const PeakData> peaks;
        /** The same, coarsePeakBlocks blocks to one: made beside peaks, off the message thread. */
        std::shared_ptr<const PeakData> coarse;
        juce::int64 peakFrames = 0;
        /** The file before it in the snapshot ends exactly where this one
            starts (see continues()); otherwise a gap lies between them. */
        bool continuesPrevious = false;
    };

    /** What the index knew at one moment; never changes once published. */
    struct Snapshot
    {
        juce::File folder;
        juce::String instanceId;
        /** Oldest first. */
        std::vector<HistoryFile> files;
        /** Bumped with every change, so a view can tell it needs to look again. */
        juce::uint64 version = 0;
        /** The folder has been looked through at least once: files is all there is. */
        bool scanned = false;
        /** This instance's files whose audio could not be read (cut short,
            damaged): they are left out, so the view shows a gap there. */
        std::vector<FileEntry> unreadable;
    };

    /**
        Keeps the list of this instance's auto-save files and their peaks up
        to date on a thread of its own: a rescan every couple of seconds (or
        when woken), new and changed files read, vanished ones dropped, then
        peaks loaded from the cache or computed, newest file first, published
        in batches. Readers take the latest snapshot without ever waiting on
        the disk. The thread asks whether to stop inside every long loop (a
        fold, a decode, the scan, the cache sweep), so closing never waits
        on a file.
    */
    class HistoryIndex : private juce::Thread
    {
    public:
        explicit HistoryIndex (juce::File peakCacheFolder = PeakCache::defaultFolder());
        ~HistoryIndex() override;

        /** Follows instanceId's files in folder; an empty folder follows none. */
        void watch (const juce::File& folder, const juce::String& instanceId);

        /** Wakes the thread for a rescan now (a file was written or deleted). */
        void rescanNow();

        /** The latest published state; a short lock around a pointer copy. */
        std::shared_ptr<const Snapshot> snapshot() const;

        static constexpr int rescanIntervalMs = 2000;
        /** The file being written is re-folded at most this often. */
        static constexpr int growingPeaksIntervalMs = 5000;
        /** Peak files of audio deleted while no index watched it go after this. */
        static constexpr double staleCacheDays = 30.0;

    private:
        void run() override;
        /** One round: a changed watch taken on, a rescan, the peaks due. */
        void runOnce();
        /** False when interrupted before the folder was looked through. */
        bool scan (const juce::File& folder, const juce::String& instanceId);
        bool updatePeaks();
        void publish();
        bool interrupted();

        struct Known
        {
            HistoryFile file;
            juce::uint32 peaksComputedAt = 0;
        };

        PeakCache cache;

        mutable std::mutex watchLock;
        juce::File watchedFolder;
        juce::String watchedId;
        bool watchChanged = false;

        mutable std::mutex snapshotLock;
        std::shared_ptr<const Snapshot> current;

        // Only the thread touches these.
        juce::File folder;
        juce::String instanceId;
        std::map<juce::String, Known> known;
        /** Files that are no history (another instance's, unreadable), by name, with their size, time and inode then. */
        std::map<juce::String, std::tuple<juce::int64, juce::int64, juce::uint64>> skipped;
        std::map<juce::String, FileEntry> unreadable;
        juce::uint64 version = 0;
        bool scannedOnce = false;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HistoryIndex)
    };
}
