/*
 * Writes a clip into a private cache file while the place for it is still being chosen, then moves
 * that file to the chosen one or drops it. PendingSaves starts one Job thread per clip. The thread
 * writes at once, then sleeps until finish or discard gives the answer, of which the first counts.
 * A kept clip is renamed into place, or copied where a rename can't cross file systems, and its
 * result is reported on the message thread. Files that a crash left waiting are swept from the
 * folder when a save starts.
 */
#include "PendingSaves.h"
#include "files/PrivateTempDir.h"

#include <cerrno>

namespace retrograb::files
{
    namespace
    {
        const juce::String pendingPrefix = "Retrograb_saving_";
        constexpr int pendingIdLength = 16;

        // Each pass adds one hex digit, as nextInt (16) yields 0 to 15. isPendingWavName accepts
        // exactly this shape, so changing one without the other would leave files that the sweep
        // never recognises.
        juce::String newPendingName()
        {
            juce::Random random;
            random.setSeedRandomly();
            juce::String id;
            while (id.length() < pendingIdLength)
                id << juce::String::toHexString (random.nextInt (16));
            return pendingPrefix + id + ".wav";
        }

        bool isPendingWavName (const juce::String& name)
        {
            if (! name.startsWith (pendingPrefix) || ! name.endsWith (".wav"))
                return false;
            // The prefix has 17 characters, so a full name has 17 + 16 + 4 = 37 and this takes
            // characters 17 to 32, the id.
            const auto id = name.substring (pendingPrefix.length(), name.length() - 4);
            return id.length() == pendingIdLength && id.containsOnly ("0123456789abcdef");
        }
    }

    // An XDG_CACHE_HOME that is not an absolute path is passed over for ~/.cache. If no private
    // folder can be had there, the temporary one serves instead.
    juce::File pendingSavesFolder()
    {
        const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
        const auto cache = juce::File::isAbsolutePath (xdg) ? juce::File (xdg)
                                                            : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
        const auto ours = cache.getChildFile ("Retrograb");
        if (ours.createDirectory())
            if (const auto dir = privateFolderIn (ours, "Saving"); dir != juce::File())
                return dir;
        return privateTempDirectory();
    }

    bool isPendingSaveName (const juce::String& name)
    {
        // A part file is the whole wav name with a dot before it and ".part" after it: of 43
        // characters, substring (1, 38) leaves the 37 of the wav name.
        if (name.startsWithChar ('.') && name.endsWith (".part"))
            return isPendingWavName (name.substring (1, name.length() - 5));
        return isPendingWavName (name);
    }

    int removeLeftoverSaves (const juce::File& folder, juce::int64 nowMs, juce::int64 maxAgeMs)
    {
        int error = 0;
        const auto dir = FileHandle::openFolder (folder, error);
        if (! dir.isOpen())
            return 0;

        int removed = 0;
        for (const auto& name : dir.names())
        {
            if (! isPendingSaveName (name))
                continue;
            const auto info = dir.infoOf (name);
            // A recent file may belong to a save still under way in another process, so only old
            // ones go. With nowMs 10000 and maxAgeMs 4000, a file modified at 6000 is a candidate
            // and one at 6001 stays.
            if (! info.has_value() || ! info->regular || ! info->ownedByUser || info->modifiedMs <= 0 || info->modifiedMs > nowMs - maxAgeMs)
                continue;
            // Only what carries our clip mark: a file of that name we did not write stays.
            const auto file = dir.openForReading (name, error);
            const auto opened = file.info();
            // The name is looked up twice, once for its info and once to open it; the comparison
            // makes sure the mark is read from the very file whose owner and age were checked.
            if (! opened.has_value() || ! opened->isSameFileAs (*info) || ! readMark (file).description.startsWith (clipDescription))
                continue;
            if (dir.removeIfStill (name, *info))
                ++removed;
        }
        return removed;
    }

    namespace
    {
        /** Copies from's file name into a new part file beside target, checked
            through to its size on disk, and renames it over target. */
        Failure copyIntoPlace (const FileHandle& from, const juce::String& name, const FileInfo& written,
                               const FileHandle& to, const juce::File& target)
        {
            int error = 0;
            const auto source = from.openForReading (name, error);
            const auto opened = source.info();
            if (! opened.has_value() || ! opened->isSameFileAs (written))
                return Failure::writeError;

            auto failure = Failure::none;
            // For "take.wav" the part is ".take.wav.part". Lying in the target's own folder, it is
            // on the same file system, which the closing rename depends on.
            const auto part = createExclusively (to, target.getSiblingFile ("." + target.getFileName() + ".part"), failure);
            if (! part.ok())
                return failure;

            juce::HeapBlock<char> buffer (1 << 20);
            juce::int64 position = 0;
            for (;;)
            {
                // Negative means the read failed, zero the end of the file. With full reads,
                // 3000000 bytes arrive as 1048576, 1048576 and 902848, then 0.
                const auto n = source.readAt (position, buffer.get(), 1 << 20);
                if (n < 0)
                {
                    failure = Failure::writeError;
                    break;
                }
                if (n == 0)
                    break;
                if (! part.handle.writeAt (position, buffer.get(), (size_t) n, error))
                {
                    failure = failureFromErrno (error);
                    break;
                }
                position += n;
            }

            const auto copied = part.handle.info();
            // The data must reach the disk before the rename, or a crash soon after could leave
            // the target's name on an incomplete file.
            if (failure == Failure::none && ! part.handle.sync (error))
                failure = failureFromErrno (error);
            // Three sizes have to agree: the copy's on disk, the source's when it was opened and
            // the bytes carried over. A source that grew or shrank during the copy therefore
            // fails.
            if (failure == Failure::none && (! copied.has_value() || copied->size != opened->size || position != opened->size))
                failure = Failure::writeError;

            // Only the copy just written goes in place: a name swapped meanwhile is left alone.
            const auto named = to.infoOf (part.file.getFileName());
            if (failure == Failure::none && (! named.has_value() || ! copied.has_value() || ! named->isSameFileAs (*copied)))
                failure = Failure::writeError;
            if (failure == Failure::none && ! to.rename (part.file.getFileName(), target.getFileName(), error))
                failure = failureFromErrno (error);

            if (failure != Failure::none)
                if (const auto info = part.handle.info())
                    to.removeIfStill (part.file.getFileName(), *info);
            return failure;
        }
    }

    // A target folder that can't be opened gives folderUnavailable, while a missing or unsuitable
    // written file gives writeError. After a copy the written file is still there, and Job::run
    // removes it.
    Failure moveIntoPlace (const juce::File& written, const juce::File& target)
    {
        int error = 0;
        const auto from = FileHandle::openFolder (written.getParentDirectory(), error);
        const auto to = FileHandle::openFolder (target.getParentDirectory(), error);
        if (! to.isOpen())
            return Failure::folderUnavailable;
        const auto name = written.getFileName();
        const auto info = from.isOpen() ? from.infoOf (name) : std::nullopt;
        if (! info.has_value() || ! info->regular || ! info->ownedByUser)
            return Failure::writeError;

        // One step where both lie on one file system: whoever reads target
        // finds the old file or the new one. A link at target is replaced,
        // never followed.
        if (from.rename (name, to, target.getFileName(), error))
            return Failure::none;
        // EXDEV is how a rename reports two different file systems, as with a cache and a music
        // folder on separate disks. Any other error is final.
        if (error != EXDEV)
            return failureFromErrno (error);
        return copyIntoPlace (from, name, *info, to, target);
    }

    //==========================================================================
    class PendingSaves::Job : public juce::Thread,
                              public std::enable_shared_from_this<Job>
    {
    public:
        Job (int jobId, juce::File privateFile, Write writeClip)
            : juce::Thread ("Retrograb save"), id (jobId), file (std::move (privateFile)), write (std::move (writeClip))
        {
        }

        ~Job() override
        {
            // Not answered yet: no longer wanted. Answered: finished first.
            if (! decided.load())
                discard();
            // The thread uses this object's members, so they must outlive it. The wait has no time
            // limit but does end, since an answer has been given by now.
            waitForThreadToExit (-1);
        }

        void finish (const juce::File& chosen, Done onDone)
        {
            {
                // The answer is whole before the clip's thread can see it.
                const juce::ScopedLock sl (answerLock);
                if (decided.load())
                    return;
                target = chosen;
                done = std::move (onDone);
                // keep is set before decided because settled and finished read both without the
                // lock: seeing decided first, they would take a kept clip for a discarded one.
                keep = true;
                decided = true;
            }
            answer.signal();
        }

        void discard()
        {
            {
                const juce::ScopedLock sl (answerLock);
                if (decided.load())
                    return;
                decided = true;
            }
            // The running write was handed this flag and can give up early. It is set only when
            // discard was the first answer, so a clip already promised to finish is not cut short.
            stop = true;
            answer.signal();
        }

        // True when nothing remains but the user's answer, or when that answer has been carried
        // out. Call it on the message thread, where reported is set.
        bool settled() const
        {
            if (! decided.load())
                return written.load();
            return keep.load() ? reported : ! isThreadRunning();
        }

        // Stricter than settled, as the job may then be dropped: a running thread would make the
        // destructor block, and a result not yet reported would lose its Done callback.
        bool finished() const { return decided.load() && ! isThreadRunning() && (! keep.load() || reported); }

        const int id;

    private:
        void run() override
        {
            clip::Result result;
            if (file != juce::File())
                result = write (file, stop, false);
            // Set whether or not the write succeeded, and also when there was no private file: it
            // says that this stage is over, not that a clip exists.
            written = true;

            // The written file, to remove once it is no longer needed here.
            int error = 0;
            // Identity is taken now, before a wait that may be long, so the removal at the end can
            // be held to the file written here.
            const auto folder = file != juce::File() ? FileHandle::openFolder (file.getParentDirectory(), error) : FileHandle();
            const auto writtenInfo = result.written() && folder.isOpen() ? folder.infoOf (file.getFileName()) : std::nullopt;

            // decided is set before answer is signalled, so a wait never misses it.
            for (;;)
            {
                {
                    const juce::ScopedLock sl (answerLock);
                    if (decided.load())
                        break;
                }
                answer.wait (-1);
            }

            if (keep.load())
                report (putInPlace (result));

            if (writtenInfo.has_value())
                folder.removeIfStill (file.getFileName(), *writtenInfo);
        }

        clip::Result putInPlace (clip::Result result)
        {
            // Without a private file, or when it could not be written there
            // (a full or missing cache folder), straight into the target:
            // what the loop overwrote meanwhile is said, never hidden.
            const bool diskTrouble = result.failure == Failure::folderUnavailable || result.failure == Failure::notWritable
                                     || result.failure == Failure::diskFull || result.failure == Failure::writeError;
            // This second write call starts the clip afresh, straight into the target. Other
            // failures are returned as they are.
            if (file == juce::File() || (! result.written() && diskTrouble))
                return write (target, stop, true);
            if (! result.written())
                return result;

            const auto failure = moveIntoPlace (file, target);
            result.file = failure == Failure::none ? target : juce::File();
            result.failure = failure;
            return result;
        }

        void report (const clip::Result& result)
        {
            // The message holds only a weak pointer: if the job is destroyed before it runs,
            // nothing is touched and done is not called.
            juce::MessageManager::callAsync ([weak = weak_from_this(), result] {
                if (const auto job = weak.lock())
                {
                    // Set before done runs, so a callback that asks settled finds this job already
                    // settled.
                    job->reported = true;
                    if (job->done != nullptr)
                        job->done (result);
                }
            });
        }

        const juce::File file;
        const Write write;
        juce::File target;
        Done done;
        std::atomic<bool> stop { false }, written { false }, decided { false }, keep { false };
        bool reported = false; // message thread
        juce::CriticalSection answerLock;
        // Manual reset: once signalled it stays so, and an answer given while the clip is still
        // being written is not lost.
        juce::WaitableEvent answer { true };
    };

    //==========================================================================
    PendingSaves::PendingSaves (std::function<juce::File()> folder) : folderFor (std::move (folder)) {}

    PendingSaves::~PendingSaves()
    {
        // All jobs are told before the first is destroyed, so unwanted writes wind down together
        // rather than one after another as clear waits for each thread.
        for (auto& job : jobs)
            job->discard(); // those answered already are finished
        jobs.clear();
    }

    int PendingSaves::start (Write write)
    {
        forgetFinished();
        const auto folder = folderFor != nullptr ? folderFor() : juce::File();
        if (folder != juce::File() && folder != cleanedFolder)
        {
            // Once a run: what a crash left waiting in this folder goes.
            removeLeftoverSaves (folder, juce::Time::currentTimeMillis());
            cleanedFolder = folder;
        }

        // Without a folder the file is empty, and the job writes nothing until its target is
        // known. It must be owned by a shared_ptr, as report relies on weak_from_this.
        auto job = std::make_shared<Job> (++lastId, folder != juce::File() ? folder.getChildFile (newPendingName()) : juce::File(), std::move (write));
        jobs.push_back (job);
        job->startThread();
        return job->id;
    }

    void PendingSaves::finish (int id, const juce::File& target, Done done)
    {
        // An id no longer in the list is ignored, and its done is never called.
        if (const auto job = find (id))
            job->finish (target, std::move (done));
    }

    void PendingSaves::discard (int id)
    {
        if (const auto job = find (id))
            job->discard();
    }

    bool PendingSaves::settled() const
    {
        for (const auto& job : jobs)
            if (! job->settled())
                return false;
        return true;
    }

    std::shared_ptr<PendingSaves::Job> PendingSaves::find (int id) const
    {
        for (const auto& job : jobs)
            if (job->id == id)
                return job;
        return nullptr;
    }

    void PendingSaves::forgetFinished()
    {
        jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [] (const auto& job) { return job->finished(); }), jobs.end());
    }
}
