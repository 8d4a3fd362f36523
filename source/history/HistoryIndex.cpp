/*
 * Keeps a picture of one folder's auto-save files and their peaks on a background thread and hands
 * it out as snapshots that are replaced, not altered. watch leaves its request under watchLock and
 * wakes the thread; runOnce takes it over, scan brings the file maps up to date, updatePeaks
 * computes what is due, and publish swaps in the new Snapshot under snapshotLock. The maps are
 * used without a lock because only the thread's own steps touch them here. Long steps ask
 * interrupted() and unwind to run when the thread must end or the request changed.
 */
#include "HistoryIndex.h"
#include "FileFrames.h"

#include <algorithm>
#include <set>

namespace retrograb::history
{
    namespace
    {
        /** Peaks go out in batches: each snapshot copies and sorts every
            file, so one per file would make a big folder's first look quadratic. */
        constexpr juce::uint32 publishIntervalMs = 200;
    }

    // Starts with an empty snapshot, so snapshot() has something to return before the thread has
    // run.
    HistoryIndex::HistoryIndex (juce::File peakCacheFolder)
        : juce::Thread ("Retrograb history"), cache (std::move (peakCacheFolder)), current (std::make_shared<Snapshot>())
    {
    }

    HistoryIndex::~HistoryIndex()
    {
        // The flag goes up before the wake-up, so a thread coming out of its wait finds it and
        // ends. stopThread then allows up to ten seconds for a running step to notice.
        signalThreadShouldExit();
        notify();
        stopThread (10000);
    }

    void HistoryIndex::watch (const juce::File& newFolder, const juce::String& newInstanceId)
    {
        {
            // The lock covers only the request and is released before the thread is started or
            // woken, as the thread takes the same lock. A repeated request returns early only
            // while the thread runs; otherwise it goes on to start it.
            const std::lock_guard<std::mutex> lock (watchLock);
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
        // Ends the pause between rounds but does not cut a running round short, since watchChanged
        // stays as it is.
        notify();
    }

    std::shared_ptr<const Snapshot> HistoryIndex::snapshot() const
    {
        // The caller gets a share in the snapshot, which therefore stays alive and unchanged while
        // newer ones are published.
        const std::lock_guard<std::mutex> lock (snapshotLock);
        return current;
    }

    bool HistoryIndex::interrupted()
    {
        if (threadShouldExit())
            return true;
        const std::lock_guard<std::mutex> lock (watchLock);
        // Stays true until runOnce takes the request over, so every later check in the same round
        // stops too.
        return watchChanged;
    }

    void HistoryIndex::run()
    {
        while (! threadShouldExit())
        {
            // One file too big for the memory left never ends the thread: the
            // others stay shown, and the next round tries again.
            try
            {
                runOnce();
            }
            catch (const std::bad_alloc&)
            {
            }

            // Skips the pause when a new request came in during the round, so the new folder is
            // read at once.
            if (! interrupted())
                wait (rescanIntervalMs);
        }
    }

    void HistoryIndex::runOnce()
    {
        bool changed = false;
        {
            // Copying the request and clearing the flag under one lock means a later watch sets it
            // again and is not lost.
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
            // What is held belongs to the former folder or instance. Publishing the empty state
            // first takes those files out of view before the new scan, which may be slow.
            known.clear();
            skipped.clear();
            unreadable.clear();
            scannedOnce = false;
            publish();
            cache.removeStale (staleCacheDays, juce::Time::currentTimeMillis(), [this] { return interrupted(); });
        }

        if (folder != juce::File() && instanceId.isNotEmpty())
        {
            // The scan was cut short, so the folder was not fully seen and must not be reported as
            // scanned.
            if (! scan (folder, instanceId))
                return;
            if (! scannedOnce)
            {
                // Must be set before publish, which copies it into the snapshot.
                scannedOnce = true;
                publish(); // whether or not the scan found anything
            }
            updatePeaks();
        }
    }

    // Reads again only files whose size, modification time or inode changed, then drops those that
    // are gone. A false return leaves the maps half updated and unpublished; that state is not
    // built on, since an interruption means either the thread ends or the next round clears them.
    bool HistoryIndex::scan (const juce::File& dirFile, const juce::String& id)
    {
        int error = 0;
        const auto dir = files::FileHandle::openFolder (dirFile, error);
        bool changed = false;
        std::set<juce::String> seen;

        for (const auto& name : dir.isOpen() ? dir.names() : juce::StringArray())
        {
            // A half-seen folder would drop the files not reached yet.
            if (interrupted())
                return false;
            if (! files::isAutoSaveName (name))
                continue;
            const auto info = dir.infoOf (name);
            if (! info.has_value() || ! info->regular)
                continue;
            // Noted before the checks for unchanged files, or those would be dropped below as
            // gone.
            seen.insert (name);

            const auto k = known.find (name);
            if (k != known.end() && k->second.file.entry.size == info->size && k->second.file.entry.modifiedMs == info->modifiedMs
                && k->second.file.entry.inode == info->inode)
                continue;
            const auto s = skipped.find (name);
            // Files already turned away are not opened again each round as long as they stay the
            // same.
            if (s != skipped.end() && s->second == std::make_tuple (info->size, info->modifiedMs, info->inode))
                continue;

            FileEntry refused;
            auto entry = readEntry (dir, dirFile.getChildFile (name), &refused);
            changed = true;
            if (! entry.has_value() || entry->instanceId != id)
            {
                // Uses the values taken before the file was read, so a file that changed during
                // the reading differs next time and is read again.
                skipped[name] = { info->size, info->modifiedMs, info->inode };
                known.erase (name);
                // Ours, but claiming more than its bytes hold: a gap, said so, until it changes.
                if (! entry.has_value() && refused.instanceId == id && refused.file != juce::File())
                    unreadable[name] = refused;
                continue;
            }

            skipped.erase (name);
            unreadable.erase (name);
            // Same inode and no fewer frames means the file grew. peakFrames keeps its old value,
            // so updatePeaks sees that the peaks are behind.
            if (k != known.end() && k->second.file.entry.inode == entry->inode && k->second.file.entry.frames <= entry->frames)
            {
                // The file being written: its old peaks stay shown until they are due again.
                k->second.file.entry = std::move (*entry);
            }
            else
            {
                // A new file, or another one under the same name: it starts without peaks and is
                // due at once.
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
        for (auto it = unreadable.begin(); it != unreadable.end();)
        {
            // An unreadable entry lasts only while skipped holds the same size, time and inode for
            // it. A file that changed and was turned away for another reason has new values there,
            // so its old entry goes.
            const auto s = skipped.find (it->first);
            const bool same = s != skipped.end() && s->second == std::make_tuple (it->second.size, it->second.modifiedMs, it->second.inode);
            changed = changed || ! same;
            it = same ? std::next (it) : unreadable.erase (it);
        }

        if (changed)
            publish();
        return true;
    }

    bool HistoryIndex::updatePeaks()
    {
        // The millisecond counter wraps around, but the unsigned difference stays right: from
        // 4294967290 to 10 is 16 ms.
        const auto now = juce::Time::getMillisecondCounter();
        std::vector<Known*> due;
        for (auto& [name, k] : known)
        {
            const auto& f = k.file;
            const bool missing = f.peaks == nullptr;
            // A growing file is not computed anew on every round, only once growingPeaksIntervalMs
            // has passed since its last peaks.
            const bool behind = f.peakFrames != f.entry.frames && now - k.peaksComputedAt >= (juce::uint32) growingPeaksIntervalMs;
            if (missing || behind)
                due.push_back (&k);
        }
        // The user looks at recent history first.
        std::sort (due.begin(), due.end(), [] (const Known* a, const Known* b) { return startsBefore (b->file.entry, a->file.entry); });

        // The newest file's peaks go out at once: it is what the view shows
        // first. The rest go out in batches.
        auto lastPublish = juce::Time::getMillisecondCounter();
        bool first = true, unpublished = false;
        const auto stop = [this] { return interrupted(); };
        for (auto* k : due)
        {
            if (interrupted())
                break;

            auto& f = k->file;
            // A copy, because giveUp erases the entry that f and k refer to and still needs the
            // name while doing so. After giveUp neither may be used, so both callers go straight
            // to the next file.
            const auto name = f.entry.file.getFileName();
            const auto giveUp = [&] {
                // Unreadable as found (cut short, replaced, too big): a gap, until it changes.
                skipped[name] = { f.entry.size, f.entry.modifiedMs, f.entry.inode };
                unreadable[name] = f.entry;
                known.erase (name);
                unpublished = true;
            };

            try
            {
                std::optional<PeakData> peaks;
                // Only a file without peaks is looked up in the cache; one that has outgrown its
                // peaks passes them to computePeaks together with the frame count they cover.
                if (f.peaks == nullptr)
                    peaks = cache.load (f.entry);
                if (! peaks.has_value())
                {
                    juce::String why;
                    peaks = computePeaks (f.entry, why, f.peaks.get(), f.peakFrames, stop);
                    // Being stopped says nothing about the file: it is not given up and stays due
                    // for a later round.
                    if (! peaks.has_value() && why == readFailure::stopped)
                        break;
                    if (! peaks.has_value())
                    {
                        giveUp();
                        continue;
                    }
                    cache.store (f.entry, *peaks);
                }

                // Made first, as the next line moves the peaks away.
                f.coarse = std::make_shared<const PeakData> (coarsePeaks (*peaks));
                f.peaks = std::make_shared<const PeakData> (std::move (*peaks));
                f.peakFrames = f.entry.frames;
                k->peaksComputedAt = juce::Time::getMillisecondCounter();
                unpublished = true;
            }
            catch (const std::bad_alloc&)
            {
                // Too little memory for this file costs only this file; the ones after it still
                // get their peaks.
                giveUp();
                continue;
            }

            if (first || juce::Time::getMillisecondCounter() - lastPublish >= publishIntervalMs)
            {
                publish();
                lastPublish = juce::Time::getMillisecondCounter();
                first = unpublished = false;
            }
        }

        // Reached after a break as well, so peaks finished before an interruption are still shown.
        if (unpublished)
            publish();
        return ! interrupted();
    }

    // Builds the whole snapshot before taking the lock, so readers wait only for the pointer swap
    // and never see a half-filled list.
    void HistoryIndex::publish()
    {
        auto next = std::make_shared<Snapshot>();
        next->folder = folder;
        next->instanceId = instanceId;
        next->files.reserve (known.size());
        for (const auto& [name, k] : known)
            next->files.push_back (k.file);
        std::sort (next->files.begin(), next->files.end(), [] (const HistoryFile& a, const HistoryFile& b) { return startsBefore (a.entry, b.entry); });
        // Worked out anew each time, after the sorting, since a file added or removed changes who
        // the neighbours are. The first file has none before it and gets false.
        for (size_t i = 0; i < next->files.size(); ++i)
            next->files[i].continuesPrevious = i > 0 && continues (next->files[i - 1].entry, next->files[i].entry);
        for (const auto& [name, entry] : unreadable)
            next->unreadable.push_back (entry);
        // Goes up with each publish, so two snapshots can be told apart without comparing their
        // files.
        next->version = ++version;
        next->scanned = scannedOnce;

        const std::lock_guard<std::mutex> lock (snapshotLock);
        current = std::move (next);
    }
}
