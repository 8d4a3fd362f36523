#pragma once

#include "RecordingFiles.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace retrograb::files
{
    /**
        What pruning already decided on in one folder, so a pass does not open
        and read every file again: per auto-save name, the file as it was when
        read (device, inode, size, modification and change times, owner,
        kind) and what its mark said. Own files are due at their modification time plus this
        instance's Keep, another instance's at the Keep it recorded; a file no
        Keep applies to is never due.

        The memory only decides when to look again. A due file, a new name and
        a name whose file changed go through lookAndPrune, which reads the file
        through its descriptor and deletes it only by the full rules, so a
        stale entry can delay a deletion but never cause one.

        A pass lists the folder only when the folder itself changed (or its
        change was too recent to be sure of, or a minute went by); a name is
        read again when the listing gives it another inode. Files changed in
        place leave the folder as it was, so every pass also looks at a share
        of the names (one stat each), all of them within recheckAllMs. A file
        no Keep applies to that was modified less than settleMs ago is read
        again every pass: another instance may not have written its mark yet.
        The file being written is not read while it is. Every file is read
        again once rereadAllMs after it was last read.

        For one thread: the recorder's.
    */
    class PruneMemory
    {
    public:
        explicit PruneMemory (MarkReader reader = readMark);

        /** Within this long of a change, a file may not be what it will be. */
        static constexpr juce::int64 settleMs = 60000;
        /** Every remembered name is looked at again at least this often. */
        static constexpr juce::int64 recheckAllMs = 60000;
        /** And read again at least this often, whatever it looks like: a read
            that failed once (a disk's hiccup) is not trusted for good. */
        static constexpr juce::int64 rereadAllMs = 60 * 60000;
        /** A folder changed this close to the last listing is listed again:
            its time stamp may not tell two changes apart. */
        static constexpr juce::int64 racyFolderMs = 2000;

        struct PassResult
        {
            int pruned = 0;
            /** Of those, the ones this instance's Keep applied to. */
            int ownPruned = 0;
            bool listed = false;
        };

        /** One pruning pass over folder at rules.nowMs: deletes what the rules
            allow of what is due, new or changed. stop is asked between files,
            so a big folder is not finished on the way out. */
        PassResult pass (const FileHandle& folder, const std::optional<FileInfo>& openFile, const PruneRules& rules,
                         const std::function<bool()>& stop = {});

        /** How many names are remembered. */
        size_t size() const noexcept { return entries.size(); }

    private:
        struct Entry
        {
            FileInfo info;
            /** The inode the folder listing gave the name. */
            juce::uint64 listedInode = 0;
            bool marked = false;
            juce::String writer;
            std::optional<double> recordedKeep;
            juce::uint64 stamp = 0;
            juce::uint64 listing = 0;
            juce::int64 decidedMs = 0;
        };
        struct Due
        {
            juce::int64 at = 0;
            juce::uint64 stamp = 0;
            std::string name;
            bool operator> (const Due& other) const noexcept { return at > other.at; }
        };

        /** Looks at name through a descriptor, deletes it when allowed, and remembers what it found. */
        void decide (const FileHandle& folder, const std::string& name, const std::optional<FileInfo>& openFile,
                     const PruneRules& rules, PassResult& result);
        /** When the entry must be looked at again; max for never. */
        juce::int64 nextLookAt (const Entry& entry, const PruneRules& rules) const;
        void schedule (const std::string& name, const Entry& entry, const PruneRules& rules);
        void rebuildQueue (const PruneRules& rules);
        void forgetAll();

        MarkReader readMarkOf;
        /** By the name's UTF-8 bytes: a listing is looked up without making a juce::String of every name. */
        std::map<std::string, Entry> entries;
        /** A min-heap on `at`; items whose stamp no longer matches their entry are stale. */
        std::vector<Due> queue;
        juce::uint64 stamps = 0, listings = 0;

        FileInfo folderIdentity;
        bool haveFolder = false, listedWhole = false;
        juce::int64 listedFolderModifiedMs = 0, listedAtMs = 0, lastPassMs = 0;
        std::string sweepAfter;
        juce::String rulesInstance;
        double rulesKeepMinutes = 0.0;
    };
}
