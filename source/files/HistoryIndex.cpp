/*
 * Keeps the auto-saved files of one instance in one folder, with their peaks, listed on a
 * low-priority thread. Each pass of run() takes over the latest watch() request, scans for new,
 * changed and vanished files, then loads or computes the peaks that are due. The maps known,
 * skipped and unreadable are used on that thread alone and take no lock; watchLock guards the
 * request coming in, snapshotLock the pointer going out. Readers get a const Snapshot that
 * publish() builds anew each time.
 */
#include "HistoryIndex.h"

#include <algorithm>
#include <set>

namespace retrograb::history
{
    namespace
    {
        /** Cached peaks load in a blink; the view need not see each one apart. */
        constexpr juce::uint32 publishIntervalMs = 30;
    }

    HistoryIndex::HistoryIndex (juce::File peakCacheFolder)
        : juce::Thread ("Retrograb history"), cache (std::move (peakCacheFolder)), current (std::make_shared<Snapshot>())
    {
    }

    HistoryIndex::~HistoryIndex()
    {
        // The thread works on this object's members, so it must end before they are destroyed.
        // updatePeaks() checks the exit flag between files, while scan() runs to its end.
        signalThreadShouldExit();
        notify();
        stopThread (10000);
    }

    void HistoryIndex::watch (const juce::File& newFolder, const juce::String& newInstanceId)
    {
        {
            const std::lock_guard<std::mutex> lock (watchLock);
            // The same request again does nothing while the thread runs. A stopped thread is
            // started below, with watchChanged already set so that its first pass takes the
            // request.
            if (newFolder == watchedFolder && newInstanceId == watchedId && isThreadRunning())
                return;
            watchedFolder = newFolder;
            watchedId = newInstanceId;
            watchChanged = true;
        }
        if (! isThreadRunning())
            startThread (juce::Thread::Priority::low);
        notify();
    }

    void HistoryIndex::rescanNow()
    {
        // A notify that comes in mid-pass is kept by the thread's event, so the next wait in run()
        // returns at once.
        notify();
    }

    std::shared_ptr<const Snapshot> HistoryIndex::snapshot() const
    {
        const std::lock_guard<std::mutex> lock (snapshotLock);
        return current;
    }

    bool HistoryIndex::interrupted()
    {
        if (threadShouldExit())
            return true;
        const std::lock_guard<std::mutex> lock (watchLock);
        return watchChanged;
    }

    void HistoryIndex::run()
    {
        while (! threadShouldExit())
        {
            bool changed = false;
            {
                const std::lock_guard<std::mutex> lock (watchLock);
                if (watchChanged)
                {
                    folder = watchedFolder;
                    instanceId = watchedId;
                    watchChanged = false;
                    changed = true;
                }
            }

            if (changed)
            {
                // What is held belongs to the old folder or id. Publishing the emptied maps before
                // the scan takes the old files out of view at once, with scanned false.
                known.clear();
                skipped.clear();
                unreadable.clear();
                scannedOnce = false;
                publish();
                cache.removeStale (staleCacheDays, juce::Time::currentTimeMillis());
            }

            if (folder != juce::File() && instanceId.isNotEmpty())
            {
                scan (folder, instanceId);
                if (! scannedOnce)
                {
                    scannedOnce = true;
                    publish(); // whether or not the scan found anything
                }
                updatePeaks();
            }

            if (! interrupted())
                wait (rescanIntervalMs);
        }
    }

    void HistoryIndex::scan (const juce::File& dirFile, const juce::String& id)
    {
        int error = 0;
        const auto dir = files::FileHandle::openFolder (dirFile, error);
        bool changed = false;
        std::set<juce::String> seen;

        for (const auto& name : dir.isOpen() ? dir.names() : juce::StringArray())
        {
            if (! files::isAutoSaveName (name))
                continue;
            const auto info = dir.infoOf (name);
            if (! info.has_value() || ! info->regular)
                continue;
            // Noted before the unchanged checks below, since a name missing from seen is dropped
            // as vanished after the loop.
            seen.insert (name);

            const auto k = known.find (name);
            if (k != known.end() && k->second.file.entry.size == info->size && k->second.file.entry.modifiedMs == info->modifiedMs
                && k->second.file.entry.inode == info->inode)
                continue;
            const auto s = skipped.find (name);
            if (s != skipped.end() && s->second == std::make_tuple (info->size, info->modifiedMs, info->inode))
                continue;

            auto entry = readEntry (dir, dirFile.getChildFile (name));
            changed = true;
            if (! entry.has_value() || entry->instanceId != id)
            {
                // Remembering size, time and inode spares reading this file again on each pass
                // until one of them changes.
                skipped[name] = { info->size, info->modifiedMs, info->inode };
                known.erase (name);
                continue;
            }

            skipped.erase (name);
            unreadable.erase (name);
            // With the same inode and no fewer frames, say 48000 grown to 96000, only the entry is
            // replaced: peakFrames then lags and updatePeaks() recomputes once
            // growingPeaksIntervalMs has passed. Another inode or fewer frames starts afresh with
            // null peaks, which are due at once.
            if (k != known.end() && k->second.file.entry.inode == entry->inode && k->second.file.entry.frames <= entry->frames)
            {
                // The file being written: its old peaks stay shown until they are due again.
                k->second.file.entry = std::move (*entry);
            }
            else
            {
                known[name] = Known { HistoryFile { std::move (*entry), nullptr, nullptr, 0 } };
            }
        }

        for (auto it = known.begin(); it != known.end();)
        {
            if (seen.count (it->first) == 0)
            {
                cache.remove (it->second.file.entry.file);
                it = known.erase (it);
                changed = true;
            }
            else
                ++it;
        }
        for (auto it = skipped.begin(); it != skipped.end();)
            it = seen.count (it->first) == 0 ? skipped.erase (it) : std::next (it);
        // Must run after skipped is cleaned: an unreadable file stays listed only while skipped
        // holds the very same size, time and inode, so a vanished or altered one is dropped here.
        for (auto it = unreadable.begin(); it != unreadable.end();)
        {
            const auto s = skipped.find (it->first);
            const bool same = s != skipped.end() && s->second == std::make_tuple (it->second.size, it->second.modifiedMs, it->second.inode);
            changed = changed || ! same;
            it = same ? std::next (it) : unreadable.erase (it);
        }

        if (changed)
            publish();
    }

    bool HistoryIndex::updatePeaks()
    {
        const auto now = juce::Time::getMillisecondCounter();
        std::vector<Known*> due;
        for (auto& [name, k] : known)
        {
            const auto& f = k.file;
            const bool missing = f.peaks == nullptr;
            const bool behind = f.peakFrames != f.entry.frames && now - k.peaksComputedAt >= (juce::uint32) growingPeaksIntervalMs;
            if (missing || behind)
                due.push_back (&k);
        }
        // The user looks at recent history first.
        std::sort (due.begin(), due.end(), [] (const Known* a, const Known* b) { return startsBefore (b->file.entry, a->file.entry); });

        // The newest file's peaks go out at once: it is what the view shows first.
        auto lastPublish = juce::Time::getMillisecondCounter() - publishIntervalMs;
        bool unpublished = false;
        for (auto* k : due)
        {
            if (interrupted())
                return false;

            auto& f = k->file;
            bool computed = false;
            std::optional<PeakData> peaks;
            if (f.peaks == nullptr)
                peaks = cache.load (f.entry);
            if (! peaks.has_value())
            {
                juce::String why;
                peaks = computePeaks (f.entry, why, f.peaks.get(), f.peakFrames);
                computed = true;
                if (! peaks.has_value())
                {
                    // Unreadable as found (cut short, replaced): a gap, until it changes.
                    const auto name = f.entry.file.getFileName();
                    // f refers into known, so the numbers and the entry are copied out before the
                    // erase, and f must not be used after it. The skipped record keeps scan() off
                    // the file until it changes.
                    skipped[name] = { f.entry.size, f.entry.modifiedMs, f.entry.inode };
                    unreadable[name] = f.entry;
                    known.erase (name);
                    unpublished = true;
                    continue;
                }
                cache.store (f.entry, *peaks);
            }

            // The coarse peaks are made first because the next line moves the full ones away. Both
            // are new objects, so snapshots already handed out keep their old peaks unaltered.
            f.coarse = std::make_shared<const PeakData> (coarsePeaks (*peaks));
            f.peaks = std::make_shared<const PeakData> (std::move (*peaks));
            f.peakFrames = f.entry.frames;
            k->peaksComputedAt = juce::Time::getMillisecondCounter();
            unpublished = true;

            // Computed peaks go out at once, cached ones in batches: after a publish at 0 ms,
            // loads ending at 10 and 20 ms wait and the one at 30 ms takes them along. A remainder
            // goes out after the loop.
            if (computed || juce::Time::getMillisecondCounter() - lastPublish >= publishIntervalMs)
            {
                publish();
                lastPublish = juce::Time::getMillisecondCounter();
                unpublished = false;
            }
        }

        if (unpublished)
            publish();
        return true;
    }

    void HistoryIndex::publish()
    {
        auto next = std::make_shared<Snapshot>();
        next->folder = folder;
        next->instanceId = instanceId;
        next->files.reserve (known.size());
        for (const auto& [name, k] : known)
            next->files.push_back (k.file);
        std::sort (next->files.begin(), next->files.end(), [] (const HistoryFile& a, const HistoryFile& b) { return startsBefore (a.entry, b.entry); });
        // Relies on the sort above, as each file is compared with the one just before it.
        for (size_t i = 0; i < next->files.size(); ++i)
            next->files[i].continuesPrevious = i > 0 && continues (next->files[i - 1].entry, next->files[i].entry);
        for (const auto& [name, entry] : unreadable)
            next->unreadable.push_back (entry);
        next->version = ++version;
        next->scanned = scannedOnce;

        // The lock covers only the pointer swap, so readers never wait for the copying and
        // sorting; a snapshot they still hold stays valid.
        const std::lock_guard<std::mutex> lock (snapshotLock);
        current = std::move (next);
    }
}
