#include "DiskRecorder.h"
#include "ring/RingSpans.h"
#include "ring/SafeMath.h"

#include <cerrno>
#include <cmath>
#include <optional>

namespace files = retrograb::files;

DiskRecorder::DiskRecorder()
    : juce::Thread ("Retrograb disk")
{
    // Written once here, so the audio thread's first pushes never fault its pages in.
    for (int ch = 0; ch < fifoBuffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::clear (fifoBuffer.getWritePointer (ch), fifoBuffer.getNumSamples());
    startThread (juce::Thread::Priority::low);
}

DiskRecorder::~DiskRecorder()
{
    // Never killed on a timeout: a killed thread aborts the process, and the
    // host with it. The thread stops after the chunk it is writing, so only a
    // write the disk itself holds up makes this wait.
    stopThread (-1);
    takeMarkRequests(); // a mark asked for on the way out still goes in
    closeFile();
}

void DiskRecorder::push (const float* left, const float* right, int numFrames) noexcept
{
    push (left, right, numFrames, nextPushFrame, pushGeneration);
}

void DiskRecorder::push (const float* left, const float* right, int numFrames, juce::int64 firstFrame, int generation, bool afterPause,
                         bool mayWait) noexcept
{
    if (numFrames <= 0)
        return;

    if (mayWait && ! waitRanOut && fifo.getFreeSpace() < numFrames && numFrames < fifo.getTotalSize())
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) backlogWaitMs;
        while (fifo.getFreeSpace() < numFrames && (juce::int32) (juce::Time::getMillisecondCounter() - until) < 0)
            juce::Thread::sleep (1);
    }
    waitRanOut = mayWait && fifo.getFreeSpace() < numFrames;

    // Frames the ring kept but this queue never got end the file as dropped
    // audio does: the file must hold only what follows on. A new ring goes
    // on without a break; only the numbers start again.
    const bool newRing = pushedAny && generation != pushGeneration;
    if (pushedAny && ! newRing && firstFrame != nextPushFrame)
        gapPending = true;
    const bool endsFile = gapPending || afterPause;
    pushGeneration = generation;
    nextPushFrame = firstFrame + numFrames;

    if (fifo.getFreeSpace() < numFrames)
    {
        // Whatever is queued next follows a hole in time: the recorder must
        // not join the two in one file.
        gapPending = true;
        pushedAny = true;
        status.framesDropped.fetch_add (numFrames, std::memory_order_relaxed);
        return;
    }

    if ((endsFile || newRing || ! pushedAny) && gapFifo.getFreeSpace() == 0)
    {
        // No room to record the hole: queueing this would join audio across
        // it in one file, so it is dropped too until the writer catches up.
        gapPending = true;
        pushedAny = true;
        status.framesDropped.fetch_add (numFrames, std::memory_order_relaxed);
        return;
    }

    if (endsFile || newRing || ! pushedAny)
    {
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        gapFifo.prepareToWrite (1, s1, n1, s2, n2);
        gapAt[(size_t) (n1 > 0 ? s1 : s2)] = { framesQueued, firstFrame, generation, gapPending, endsFile };
        gapFifo.finishedWrite (1);
        gapPending = false;
        pushedAny = true;
    }

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (numFrames, start1, size1, start2, size2);

    auto* dstL = fifoBuffer.getWritePointer (0);
    auto* dstR = fifoBuffer.getWritePointer (1);
    retrograb::ring::forEachSpan (start1, size1 + size2, fifoBuffer.getNumSamples(), numFrames, [&] (int slot, juce::int64 offset, int n) {
        std::copy (left + offset, left + offset + n, dstL + slot);
        std::copy (right + offset, right + offset + n, dstR + slot);
    });

    fifo.finishedWrite (size1 + size2);
    framesQueued += size1 + size2;
}

void DiskRecorder::setFolder (const juce::String& path)
{
    const juce::ScopedLock sl (lock);
    folder = path;
    changed = true;
}

juce::String DiskRecorder::getFolder() const
{
    const juce::ScopedLock sl (lock);
    return folder;
}

void DiskRecorder::setInstanceId (const juce::String& id)
{
    const juce::ScopedLock sl (lock);
    instanceId = id;
}

juce::String DiskRecorder::getInstanceId() const
{
    const juce::ScopedLock sl (lock);
    return instanceId;
}

juce::String DiskRecorder::fileNameFor (juce::Time openedAt, Format fileFormat)
{
    return files::autoSaveName (openedAt, fileFormat);
}

juce::String DiskRecorder::statusText (juce::uint32 nowMs) const
{
    if (const auto failure = status.failure.load(); failure == Failure::lowDiskSpace)
        return "Auto-save stopped: " + files::describe (failure);
    else if (failure != Failure::none)
        return "Auto-save failed: " + files::describe (failure);

    // Dropped audio is over once it happened; it stays in view for a while.
    const auto dropMs = status.lastDropMs.load();
    if (dropMs != 0 && nowMs - dropMs < 10000)
        return lostAudioText;

    if (const auto lostMs = status.lastMarkLostMs.load(); lostMs != 0 && nowMs - lostMs < 10000)
        return "Auto-save kept only the marks that fit in a file";

    return {};
}

void DiskRecorder::run()
{
    juce::AudioBuffer<float> scratch (2, chunkFrames);

    while (! threadShouldExit())
    {
        takeMarkRequests();

        if (changed.exchange (false))
        {
            closeFile();
            waitingToRetry = false;
            status.failure = Failure::none;
            const juce::ScopedLock sl (lock);
            activeFolder = folder;
        }

        const int ready = fifo.getNumReady();

        if (ready == 0)
        {
            // Paused, or the device stopped: finish the file rather than leave
            // it open (and exposed to pruning) until audio comes back.
            if (writer != nullptr && juce::Time::getMillisecondCounter() - lastAudioMs >= idleCloseMs)
                closeFile();
            else if (handOverBeforeSleep)
                refreshHeaderIfDue (true);

            wait (writer != nullptr ? waitMs : idleWaitMs);
        }
        else
        {
            const int m = juce::jmin (ready, chunkFrames);
            int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
            fifo.prepareToRead (m, start1, size1, start2, size2);

            retrograb::ring::forEachSpan (start1, size1 + size2, fifoBuffer.getNumSamples(), m, [&] (int slot, juce::int64 offset, int n) {
                for (int ch = 0; ch < 2; ++ch)
                    scratch.copyFrom (ch, (int) offset, fifoBuffer, ch, slot, n);
            });

            if (activeFolder.isNotEmpty() && keepsFloor (m))
                writeChunk (scratch, m, ready);

            fifo.finishedRead (m);
            framesConsumed += m;
            nextGapFrom (framesConsumed); // forgets gaps inside a chunk that was not written
            dropPassedMarks();
            lastAudioMs = juce::Time::getMillisecondCounter();
        }

        refreshHeaderIfDue();
        pruneIfDue();
    }
}

juce::int64 DiskRecorder::nextGapFrom (juce::int64 position)
{
    while (gapFifo.getNumReady() > 0)
    {
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        gapFifo.prepareToRead (1, s1, n1, s2, n2);
        const auto& gap = gapAt[(size_t) (n1 > 0 ? s1 : s2)];

        if (gap.at >= position)
            return gap.at;

        numbering = gap;
        gapFifo.finishedRead (1);
        if (gap.dropped)
            noteDrop();
    }

    return -1;
}

bool DiskRecorder::takeGapAt (juce::int64 position)
{
    if (nextGapFrom (position) != position)
        return false;

    int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
    gapFifo.prepareToRead (1, s1, n1, s2, n2);
    numbering = gapAt[(size_t) (n1 > 0 ? s1 : s2)];
    gapFifo.finishedRead (1);
    if (numbering.dropped)
        noteDrop();
    return true;
}

std::vector<DiskRecorder::WrittenFile> DiskRecorder::writtenFiles() const
{
    const juce::SpinLock::ScopedLockType sl (writtenLock);
    return written;
}

void DiskRecorder::noteDrop()
{
    if (activeFolder.isEmpty())
        return; // nothing was being saved, so nothing was lost

    status.lastDropMs = juce::jmax<juce::uint32> (1, juce::Time::getMillisecondCounter());
}

void DiskRecorder::writeChunk (const juce::AudioBuffer<float>& scratch, int m, int ready)
{
    // A rate that rounds to no frames per file would roll forever without writing.
    const auto seg = juce::jmax<juce::int64> (1, retrograb::toInt64Saturated (sampleRate.load() * secondsPerFile));
    int done = 0;

    while (done < m)
    {
        const auto position = framesConsumed + done;
        if (takeGapAt (position))
        {
            if (numbering.endsFile)
            {
                closeFile(); // audio was dropped or paused right here: the file ends before the hole
            }
            else if (writer != nullptr)
            {
                // A new ring: the file goes on, its frames from here numbered anew.
                const juce::SpinLock::ScopedLockType sl (writtenLock);
                written.push_back ({ currentFile, numbering.generation, numbering.frame, 0, framesInFile });
                if (written.size() > (size_t) writtenFilesKept)
                    written.erase (written.begin());
                writtenChanges.fetch_add (1, std::memory_order_release);
            }
        }
        const auto gap = nextGapFrom (position + 1); // the next hole, which may lie in this chunk too

        if (writer == nullptr || framesInFile >= seg)
        {
            // A file that filled up is continued by the next one without a
            // break, and the next one's mark says so exactly.
            const bool rolledOver = writer != nullptr;
            const Continuation next { true, sampleRate.load(), fileFirstMs, fileTimeReference, framesInFile };
            closeFile (false); // a mark on the next frame goes into the file that holds it
            if (rolledOver && writer == nullptr && ! waitingToRetry)
                continuation = next;
            openNextFile (ready - done, position);
        }

        if (writer == nullptr)
            break;

        auto k = (int) juce::jmin (seg - framesInFile, (juce::int64) (m - done));
        if (gap > position)
            k = (int) juce::jmin ((juce::int64) k, gap - position);

        const auto firstFrame = numbering.frame + (position - numbering.at);
        const float* channels[] = { scratch.getReadPointer (0, done), scratch.getReadPointer (1, done) };
        errno = 0;
        if (! writer->write (channels, k))
        {
            const int error = files::writeErrorOf (stream);
            auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream);
            closeAfterFailure (error != 0 ? files::failureFromErrno (error)
                                          : (fileStream != nullptr && fileStream->getStatus().getErrorMessage().containsIgnoreCase ("space")
                                                 ? Failure::diskFull
                                                 : Failure::writeError));
            break;
        }

        placeMarks (firstFrame, k, numbering.generation, framesInFile);
        framesInFile += k;
        done += k;
        headerStale = true;

        {
            const juce::SpinLock::ScopedLockType sl (writtenLock);
            if (! written.empty())
                written.back().frames = framesInFile - written.back().fileOffset;
            writtenChanges.fetch_add (1, std::memory_order_release);
        }
    }
}

void DiskRecorder::closeFile (bool endMarks)
{
    if (endMarks)
        placeEndMarks();

    // The final header goes out now, where its result can be seen.
    if (writer == nullptr || finishWrites (true))
        dropWriter();
    else
        closeAfterFailure (lastWriteFailure);
}

files::FileHandle DiskRecorder::dropWriter()
{
    continuation = {};
    writer.reset();
    openFileMarks.clear();
    stream = nullptr;
    currentFile = juce::File();
    framesInFile = 0;
    headerStale = false;
    return std::move (fileHandle);
}

bool DiskRecorder::finishWrites (bool final, bool sync)
{
    errno = 0;
    const bool flushed = final ? writer->finish() : writer->flush (sync);
    const int error = files::writeErrorOf (stream);
    auto* fileStream = dynamic_cast<juce::FileOutputStream*> (stream);
    if (flushed && files::streamError (stream) == 0 && (fileStream == nullptr || ! fileStream->getStatus().failed()))
        return true;

    lastWriteFailure = error != 0 ? files::failureFromErrno (error) : Failure::writeError;
    return false;
}

void DiskRecorder::fail (Failure why, juce::uint32 retryMs)
{
    if (status.failure.exchange (why) != why)
        ++status.failures;

    waitingToRetry = true;
    retryAfterMs = juce::Time::getMillisecondCounter() + retryMs;
}

void DiskRecorder::closeAfterFailure (Failure why)
{
    const auto name = currentFile.getFileName();
    const auto trim = writer != nullptr ? writer->trimmer() : files::TrimToWholeFrames();
    const auto handle = dropWriter();
    keepWhatWasWritten (handle, name, why, trim);
}

void DiskRecorder::keepWhatWasWritten (const files::FileHandle& file, const juce::String& name, Failure why,
                                       const files::TrimToWholeFrames& trim)
{
    // Keep what reached the disk as a valid file; a file with nothing in it
    // is removed, so retrying on a full disk leaves no trail of empty files.
    if (trim == nullptr || trim (file) <= 0)
        if (const auto info = file.info())
            folderHandle.removeIfStill (name, *info);

    fail (why, writeRetryMs);
}

bool DiskRecorder::openFileIsInPlace() const
{
    const auto info = fileHandle.info();
    const auto named = folderHandle.infoOf (currentFile.getFileName());
    return info.has_value() && info->links > 0 && named.has_value() && named->isSameFileAs (*info);
}

void DiskRecorder::openNextFile (int framesQueuedAhead, juce::int64 position)
{
    const auto follows = continuation;
    continuation = {};

    const auto now = juce::Time::getMillisecondCounter();

    // A folder, format or disk that keeps failing is retried calmly, not per chunk.
    if (waitingToRetry && (juce::int32) (now - retryAfterMs) < 0)
        return;

    waitingToRetry = false;
    const juce::File dir (activeFolder);
    if (activeFolder.isEmpty() || ! files::makeFolder (dir))
    {
        fail (Failure::folderUnavailable, openRetryMs);
        return;
    }

    int error = 0;
    folderHandle = files::FileHandle::openFolder (dir, error);
    if (! folderHandle.isOpen())
    {
        fail (files::failureFromErrno (error), openRetryMs);
        return;
    }

    const auto fileFormat = format.load();
    auto failure = Failure::none;
    auto created = files::createExclusively (folderHandle, dir.getChildFile (fileNameFor (juce::Time::getCurrentTime(), fileFormat)), failure);
    if (! created.ok())
    {
        fail (failure, openRetryMs);
        return;
    }

    const auto file = created.file;
    auto handle = std::move (created.handle);
    auto forget = [this, &handle, &file] {
        if (const auto info = handle.info())
            folderHandle.removeIfStill (file.getFileName(), *info);
    };

    // Written through the descriptor the exclusive create returned: the name
    // is never opened again, so a link swapped in for it leads nowhere.
    auto out = openStream != nullptr ? openStream (file) : handle.createOutputStream (32768, error);
    if (out == nullptr)
    {
        forget();
        fail (Failure::notWritable, openRetryMs);
        return;
    }

    // The first frame of this file was played about as long ago as the audio
    // queued ahead of it, including itself, lasts.
    // A file continuing the last one starts exactly where that one ended.
    const double rate = sampleRate.load();
    const auto aheadMs = rate > 0.0 ? (juce::int64) ((double) framesQueuedAhead * 1000.0 / rate) : 0;
    auto firstFrame = juce::Time (juce::Time::currentTimeMillis() - aheadMs);
    std::optional<juce::int64> timeReference;
    if (follows.valid && follows.rate == rate && rate > 0.0)
    {
        firstFrame = juce::Time (follows.firstMs + std::llround ((double) follows.frames * 1000.0 / rate));
        const auto day = std::llround (86400.0 * rate);
        timeReference = (follows.timeReference + follows.frames) % juce::jmax<juce::int64> (1, day);
    }

    int writeError = 0;
    writer = files::createAutoSaveWriter (std::move (out), { fileFormat, rate, bitDepth.load(), firstFrame, getInstanceId(), keepMinutes.load(), timeReference },
                                          writeError);

    if (writer == nullptr)
    {
        // Leave no empty file behind for a format the writer refused, or
        // for a header that could not be written.
        forget();
        if (writeError != 0)
            fail (files::failureFromErrno (writeError), writeRetryMs);
        else
            fail (Failure::formatRefused, openRetryMs);
        return;
    }

    stream = writer->stream();
    waitMs = fileFormat == Format::flac ? flacWaitMs : idleWaitMs;
    handOverBeforeSleep = fileFormat == Format::flac;
    fileFirstMs = firstFrame.toMilliseconds();
    fileTimeReference = timeReference.value_or (files::samplesSinceMidnight (firstFrame, rate));

    {
        const juce::SpinLock::ScopedLockType sl (writtenLock);
        written.push_back ({ file, numbering.generation, numbering.frame + (position - numbering.at), 0 });
        if (written.size() > (size_t) writtenFilesKept)
            written.erase (written.begin());
        writtenChanges.fetch_add (1, std::memory_order_release);
    }
    currentFile = file;
    fileHandle = std::move (handle);
    lastHeaderMs = lastSyncMs = now;
}

void DiskRecorder::refreshHeaderIfDue (bool handOver)
{
    if (writer == nullptr || ! headerStale)
        return;

    const auto now = juce::Time::getMillisecondCounter();
    if (! handOver && now - lastHeaderMs < headerRefreshMs)
        return;

    lastHeaderMs = now;
    headerStale = false;

    // Someone removed the folder or the file: what follows would go into a
    // file nobody can reach. Start again (the folder is made anew).
    if (! openFileIsInPlace())
    {
        closeFile();
        if (status.failure.exchange (Failure::folderRemoved) != Failure::folderRemoved)
            ++status.failures;
        return;
    }

    // Rewrites the WAV header in place (or hands over the encoded FLAC frames)
    // and pushes everything to the OS, so a crash or SIGKILL leaves a file
    // that plays up to this point.
    const bool sync = now - lastSyncMs >= headerRefreshMs;
    if (! finishWrites (false, sync))
    {
        closeAfterFailure (lastWriteFailure);
        return;
    }
    if (sync)
        lastSyncMs = now;

    // Audio is reaching the disk again.
    status.failure = Failure::none;
}

bool DiskRecorder::keepsFloor (int frames)
{
    // Counted down between looks, so the floor holds even while a backlog is
    // written at the disk's speed; looked at again whenever it seems reached.
    const auto bytes = (juce::int64) frames * 2 * juce::jlimit (2, 4, bitDepth.load() / 8) + spaceSlackBytes;
    const auto now = juce::Time::getMillisecondCounter();
    if (! space.has_value() || now - spaceAskedMs >= spaceCheckMs || ! files::leavesFree (space, bytes, files::autoSaveFloor))
    {
        space = spaceOf != nullptr ? spaceOf (juce::File (activeFolder)) : std::nullopt;
        spaceAskedMs = now;
    }

    if (files::leavesFree (space, bytes, files::autoSaveFloor))
    {
        if (space.has_value())
            space->available -= bytes - spaceSlackBytes;
        return true;
    }

    // What was written stays a valid file; the next chunk looks again, and
    // writing starts by itself once there is room.
    if (writer != nullptr)
        closeFile();
    if (status.failure.exchange (Failure::lowDiskSpace) != Failure::lowDiskSpace)
        ++status.failures;
    return false;
}

void DiskRecorder::pruneIfDue()
{
    const auto now = juce::Time::getMillisecondCounter();
    if (now - lastPruneMs <= pruneIntervalMs)
        return;

    lastPruneMs = now;

    if (activeFolder.isEmpty())
        return;

    int error = 0;
    const auto folderNow = files::FileHandle::openFolder (juce::File (activeFolder), error);
    if (! folderNow.isOpen())
        return;

    // Only what is new, changed or due is read: a folder of hours of files
    // costs a pass little more than an empty one.
    const files::PruneRules rules { getInstanceId(), keepMinutes.load(), juce::Time::currentTimeMillis() };
    const auto result = pruneMemory.pass (folderNow, fileHandle.info(), rules, [this] { return threadShouldExit(); });
    status.ownFilesPruned += result.ownPruned;
}
