#include "PruneMemory.h"
#include "ring/SafeMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace retrograb::files
{
    namespace
    {
        constexpr auto never = std::numeric_limits<juce::int64>::max();

        bool sameAsDecided (const FileInfo& a, const FileInfo& b) noexcept
        {
            return a.isSameFileAs (b) && a.size == b.size && a.modifiedMs == b.modifiedMs && a.statusChangedNs == b.statusChangedNs
                   && a.regular == b.regular && a.ownedByUser == b.ownedByUser;
        }

        juce::int64 keepMs (double minutes) noexcept
        {
            return (juce::int64) (minutes * 60.0 * 1000.0);
        }
    }

    PruneMemory::PruneMemory (MarkReader reader) : readMarkOf (std::move (reader)) {}

    void PruneMemory::forgetAll()
    {
        entries.clear();
        queue.clear();
        sweepAfter = {};
        listedWhole = false;
    }

    juce::int64 PruneMemory::nextLookAt (const Entry& entry, const PruneRules& rules) const
    {
        // A young file that says nothing of its Keep is read again until it
        // settles: another instance may not have written its mark yet.
        const bool young = rules.nowMs - entry.info.modifiedMs < settleMs;
        if (! entry.marked || ! entry.info.regular || ! entry.info.ownedByUser || entry.info.modifiedMs == 0)
            return young ? rules.nowMs + 1 : never;

        const bool own = entry.writer.isEmpty() || entry.writer == rules.instanceId;
        const auto keep = own ? std::optional<double> (usableKeepMinutes (rules.keepMinutes)) : entry.recordedKeep;
        if (! keep.has_value())
            return young ? rules.nowMs + 1 : never;

        // The rules delete once modifiedMs < now - Keep.
        return entry.info.modifiedMs + keepMs (*keep) + 1;
    }

    void PruneMemory::schedule (const std::string& name, const Entry& entry, const PruneRules& rules)
    {
        const auto at = nextLookAt (entry, rules);
        if (at == never)
            return;
        // Never within this pass again: a file the rules keep though it is
        // due (the one being written) is looked at again by the next pass.
        queue.push_back ({ juce::jmax (at, rules.nowMs + 1), entry.stamp, name });
        std::push_heap (queue.begin(), queue.end(), std::greater<>());
    }

    void PruneMemory::rebuildQueue (const PruneRules& rules)
    {
        queue.clear();
        for (const auto& [name, entry] : entries)
            schedule (name, entry, rules);
    }

    void PruneMemory::decide (const FileHandle& folder, const std::string& utf8Name, const std::optional<FileInfo>& openFile,
                              const PruneRules& rules, PassResult& result)
    {
        const auto name = juce::String::fromUTF8 (utf8Name.data(), (int) utf8Name.size());
        const auto look = lookAndPrune (folder, name, openFile, rules, readMarkOf);
        if (look.removed)
        {
            entries.erase (utf8Name);
            ++result.pruned;
            if (look.own)
                result.ownPruned += 1;
            return;
        }

        // A link, a FIFO or a name gone: what the name is now, so a change is seen.
        const auto info = look.info.has_value() ? look.info : folder.infoOf (name);
        if (! info.has_value())
        {
            entries.erase (utf8Name);
            return;
        }

        auto& entry = entries[utf8Name];
        const bool fresh = entry.stamp == 0;
        entry.info = *info;
        if (fresh)
            entry.listedInode = info->inode;
        entry.marked = look.info.has_value() && isAutoSaveMark (look.mark);
        entry.writer = look.mark.originatorReference;
        entry.recordedKeep = recordedKeepMinutes (look.mark);
        entry.stamp = ++stamps;
        entry.listing = listings;
        entry.decidedMs = rules.nowMs;
        schedule (utf8Name, entry, rules);
    }

    PruneMemory::PassResult PruneMemory::pass (const FileHandle& folder, const std::optional<FileInfo>& openFile, const PruneRules& rules,
                                               const std::function<bool()>& stop)
    {
        PassResult result;
        const auto shouldStop = [&stop] { return stop != nullptr && stop(); };
        const auto isOpenFile = [&openFile] (const Entry& entry) { return openFile.has_value() && openFile->isSameFileAs (entry.info); };
        const auto folderInfo = folder.info();
        if (! folderInfo.has_value())
            return result;

        const auto now = rules.nowMs;
        bool mustList = false;
        if (! haveFolder || ! folderInfo->isSameFileAs (folderIdentity))
        {
            forgetAll();
            folderIdentity = *folderInfo;
            haveFolder = true;
            mustList = true;
            lastPassMs = now;
        }

        if (rules.instanceId != rulesInstance || usableKeepMinutes (rules.keepMinutes) != usableKeepMinutes (rulesKeepMinutes))
        {
            // Whose files are whose, and when own files are due, follow the rules of now.
            rulesInstance = rules.instanceId;
            rulesKeepMinutes = rules.keepMinutes;
            rebuildQueue (rules);
        }
        else if (queue.size() > 2 * entries.size() + 64)
        {
            rebuildQueue (rules); // stale items pile up as files are decided on again
        }

        // What has come due.
        while (! queue.empty() && queue.front().at <= now)
        {
            if (shouldStop())
                return result;
            std::pop_heap (queue.begin(), queue.end(), std::greater<>());
            const auto due = std::move (queue.back());
            queue.pop_back();
            const auto it = entries.find (due.name);
            if (it == entries.end() || it->second.stamp != due.stamp)
                continue;
            if (isOpenFile (it->second))
            {
                // Never pruned while it is written; looked at again once it is finished.
                queue.push_back ({ now + 1, due.stamp, due.name });
                std::push_heap (queue.begin(), queue.end(), std::greater<>());
                continue;
            }
            decide (folder, due.name, openFile, rules, result);
        }

        // New, replaced and removed names.
        mustList = mustList || ! listedWhole || folderInfo->modifiedMs != listedFolderModifiedMs || listedFolderModifiedMs + racyFolderMs >= listedAtMs
                   || now - listedAtMs >= recheckAllMs;
        if (mustList)
        {
            result.listed = true;
            ++listings;

            for (const auto& listed : folder.entries())
            {
                if (shouldStop())
                    return result;
                if (! isAutoSaveName (listed.name.c_str()))
                    continue;

                const auto it = entries.find (listed.name);
                if (it == entries.end())
                {
                    decide (folder, listed.name, openFile, rules, result);
                    if (const auto added = entries.find (listed.name); added != entries.end())
                        added->second.listedInode = listed.inode;
                    continue;
                }

                it->second.listing = listings;
                if (it->second.listedInode == listed.inode)
                    continue;

                // Another file under the name, or a listing whose numbers are not the files' own (an overlay).
                const auto named = folder.infoOf (juce::String::fromUTF8 (listed.name.data(), (int) listed.name.size()));
                if (! named.has_value() || ! sameAsDecided (*named, it->second.info))
                    decide (folder, listed.name, openFile, rules, result);
                if (const auto still = entries.find (listed.name); still != entries.end())
                    still->second.listedInode = listed.inode;
            }

            for (auto it = entries.begin(); it != entries.end();)
                it = it->second.listing == listings ? std::next (it) : entries.erase (it);
            // Only a listing gone through to its end counts: one cut short is made again.
            listedAtMs = now;
            listedFolderModifiedMs = folderInfo->modifiedMs;
            listedWhole = true;
        }

        // Files changed in place: a share of the names each pass, all of them within recheckAllMs.
        const auto elapsed = juce::jlimit<juce::int64> (0, recheckAllMs, now - lastPassMs);
        lastPassMs = now;
        auto toLook = (size_t) std::ceil ((double) entries.size() * (double) elapsed / (double) recheckAllMs);
        toLook = juce::jmin (toLook, entries.size());
        auto it = entries.upper_bound (sweepAfter);
        for (; toLook > 0 && ! entries.empty(); --toLook)
        {
            if (shouldStop())
                return result;
            if (it == entries.end())
                it = entries.begin();
            const auto name = it->first;
            ++it;
            sweepAfter = name;

            const auto known = entries.find (name);
            if (isOpenFile (known->second))
                continue; // it changes as it is written; what it is once finished is looked at then
            const auto named = folder.infoOf (juce::String::fromUTF8 (name.data(), (int) name.size()));
            if (! named.has_value() || ! sameAsDecided (*named, known->second.info) || now - known->second.decidedMs >= rereadAllMs)
            {
                decide (folder, name, openFile, rules, result);
                it = entries.upper_bound (name); // decide may have erased or added
            }
        }
        return result;
    }
}
