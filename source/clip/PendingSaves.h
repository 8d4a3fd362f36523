#pragma once

#include "ClipExport.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/** Save As that keeps what was chosen: the clip is written the moment the
    entry is chosen, into a private file, and put where the user points once
    the dialog answers, however long that takes. */
namespace retrograb::files
{
    /** Where chosen clips wait for the dialog: "Saving" in the user's cache
        folder (as a rule on the same file system as the music folder, so
        putting a clip in place is one rename), else the private temporary
        folder. Closed to other users; empty when neither can be had. */
    juce::File pendingSavesFolder();

    /** Whether name is one pendingSaves gives its files (or their part files). */
    bool isPendingSaveName (const juce::String& name);

    /** Removes what a crash left in folder: files of our waiting clips' names,
        regular, the user's own, marked as our clips and not changed for
        maxAgeMs. Returns how many went. */
    int removeLeftoverSaves (const juce::File& folder, juce::int64 nowMs, juce::int64 maxAgeMs = 24 * 3600 * 1000);

    /** Puts the finished file written in target's place in one rename, across
        file systems through a copy beside target that is checked and then
        renamed; target's old file stays as it was on any failure. written is
        gone afterwards when it was moved, kept otherwise. */
    Failure moveIntoPlace (const juce::File& written, const juce::File& target);

    /**
        Clips chosen for Save As while their dialogs are open. Each is written
        at once on a thread of its own into a private file, then waits; the
        answer puts it in place or removes it. Closing removes every clip not
        asked for yet and finishes those that were. Message thread, except
        where said.
    */
    class PendingSaves
    {
    public:
        /** Writes a clip into file (on the clip's thread); stop is set when
            it is no longer wanted. late: written only once the dialog was
            answered (no private folder, or a full one), so everything the
            capture took since the entry was chosen is missing from it. */
        using Write = std::function<clip::Result (const juce::File& file, const std::atomic<bool>& stop, bool late)>;
        /** What became of a clip once answered: result.file is the target
            when it was saved. Message thread. */
        using Done = std::function<void (const clip::Result& result)>;

        /** folder names where the clips wait, asked each time one starts. */
        explicit PendingSaves (std::function<juce::File()> folder);
        ~PendingSaves();

        /** Starts writing a clip; the id to answer it by. Without a private
            folder the clip is written once the target is known. */
        int start (Write write);
        /** The user chose target: the clip goes there once written. */
        void finish (int id, const juce::File& target, Done done);
        /** The dialog was cancelled: the clip is stopped and removed. */
        void discard (int id);

        /** Nothing is being written, put in place or reported: every clip
            waits for its answer or is done with. */
        bool settled() const;

    private:
        class Job;
        std::function<juce::File()> folderFor;
        std::vector<std::shared_ptr<Job>> jobs;
        int lastId = 0;
        juce::File cleanedFolder;

        std::shared_ptr<Job> find (int id) const;
        void forgetFinished();

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PendingSaves)
    };
}
