/*
 * Keeps a timeline up to date by comparing the files, records and ring state with those of the
 * last update, then redoing as little as the difference allows. rebuild splits the files into a
 * head that doesn't depend on the ring's position and a tail that may, stores where the head
 * ended, and hands over to rebuildTail. Later calls can run rebuildTail alone, which goes back to
 * that stored end and appends the tail again. update must fill kept.files and kept.written first,
 * since both read them.
 */
#include "TimelineBuilder.h"

namespace retrograb::history
{
    namespace
    {
        /** The parts of a record the timeline is put together from (not how far the file has got). */
        bool samePlaces (const std::vector<DiskRecorder::WrittenFile>& a, const std::vector<DiskRecorder::WrittenFile>& b)
        {
            // Compared position by position, because recordOf holds indexes into this list and
            // must still lead to the same records after it is replaced.
            if (a.size() != b.size())
                return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (a[i].file != b[i].file || a[i].generation != b[i].generation || a[i].firstFrame != b[i].firstFrame
                    || a[i].fileOffset != b[i].fileOffset)
                    return false;
            return true;
        }

        bool sameStarts (const std::vector<ring::RunStart>& a, const std::vector<ring::RunStart>& b)
        {
            if (a.size() != b.size())
                return false;
            // The wall time counts too, as ring pieces are dated from it.
            for (size_t i = 0; i < a.size(); ++i)
                if (a[i].frame != b[i].frame || a[i].generation != b[i].generation || a[i].wallMs != b[i].wallMs)
                    return false;
            return true;
        }
    }

    bool TimelineBuilder::update (std::shared_ptr<const void> filesId, const std::function<std::vector<FileEntry>()>& files,
                                  juce::uint64 writtenVersion, const std::function<std::vector<DiskRecorder::WrittenFile>()>& written,
                                  const RingState& ring)
    {
        // Either change can alter which files share audio with the ring, so the split into head
        // and tail must be found again.
        bool full = ! started || ring.generation != ringKey.generation || ring.holdsAudio() != ringKey.holdsAudio();
        bool tail = false;

        if (! started || filesId != filesKey)
        {
            filesKey = std::move (filesId);
            kept.files = filesKey != nullptr && files != nullptr ? files() : std::vector<FileEntry>();
            full = true;
        }
        if (! started || writtenVersion != writtenKey)
        {
            writtenKey = writtenVersion;
            auto records = written != nullptr ? written() : std::vector<DiskRecorder::WrittenFile>();
            // A file growing changes none of the places the timeline takes from it.
            if (! samePlaces (records, kept.written))
                full = true;
            // Replaced only after the comparison above, which needs the old records.
            kept.written = std::move (records);
            tail = true;
        }
        started = true;

        // The clock counts only while it dates the ring; otherwise each tick would report a change
        // although the runs came out the same.
        if (ring.writeCounter != ringKey.writeCounter || ring.length != ringKey.length || ring.rate != ringKey.rate
            || ! sameStarts (ring.runStarts, ringKey.runStarts)
            || ((timelineSteps::usesWallClock (ring) || timelineSteps::usesWallClock (ringKey)) && ring.nowMs != ringKey.nowMs))
            tail = true;

        ringKey = ring;
        if (full)
            rebuild (ring);
        else if (tail)
            rebuildTail (ring);
        else
            return false;
        ++changes;
        return true;
    }

    void TimelineBuilder::rebuild (const RingState& ring)
    {
        using namespace timelineSteps;
        ++builds;
        kept.runs.clear();
        kept.ringGeneration = ring.generation;

        const auto n = (int) kept.files.size();
        recordOf.assign ((size_t) n, -1);
        // Stays n when no file shares audio with the ring, leaving the ring alone as the tail.
        firstTailFile = n;
        for (int i = 0; i < n; ++i)
        {
            if (const auto* record = writtenRecordOf (kept.written, kept.files[(size_t) i].file))
            {
                // An index rather than a pointer, since update replaces kept.written without a
                // full rebuild when the places match.
                recordOf[(size_t) i] = (int) (record - kept.written.data());
                if (firstTailFile == n && ring.holdsAudio() && record->generation == ring.generation)
                    firstTailFile = i;
            }
        }

        // Files before the first that shares audio with the ring take nothing
        // from the ring's position: their runs stay until something else changes.
        headItem.reset();
        const auto restarts = ringRestartsAtOldest (ring);
        for (int i = 0; i < firstTailFile; ++i)
        {
            const auto* record = recordOf[(size_t) i] >= 0 ? &kept.written[(size_t) recordOf[(size_t) i]] : nullptr;
            if (auto item = fileItem (kept, i, record, ring))
            {
                append (kept, headItem ? &*headItem : nullptr, *item, ring, restarts);
                headItem = item;
            }
        }
        // The first tail item may join the last head run and lengthen it, so the run count alone
        // isn't enough to undo the tail. The last run's pieces and frames are stored as well.
        headRuns = kept.runs.size();
        headLastPieces = headRuns > 0 ? kept.runs.back().pieces.size() : 0;
        headLastFrames = headRuns > 0 ? kept.runs.back().frames : 0;
        rebuildTail (ring);
    }

    void TimelineBuilder::rebuildTail (const RingState& ring)
    {
        using namespace timelineSteps;
        // Drops the runs the tail began; the lines below take back what it added to the last head
        // run. Skipping either would count the tail's audio twice.
        kept.runs.resize (headRuns);
        if (headRuns > 0)
        {
            kept.runs.back().pieces.resize (headLastPieces);
            kept.runs.back().frames = headLastFrames;
        }

        std::vector<Item> items;
        for (int i = firstTailFile; i < (int) kept.files.size(); ++i)
        {
            const auto* record = recordOf[(size_t) i] >= 0 ? &kept.written[(size_t) recordOf[(size_t) i]] : nullptr;
            if (auto item = fileItem (kept, i, record, ring))
                items.push_back (*item);
        }
        ringItems (ring, items);

        const auto restarts = ringRestartsAtOldest (ring);
        // The first tail item is compared with the last head item, so a run can cross the split
        // just as in a fresh build.
        for (size_t k = 0; k < items.size(); ++k)
            append (kept, k > 0 ? &items[k - 1] : (headItem ? &*headItem : nullptr), items[k], ring, restarts);
    }
}
