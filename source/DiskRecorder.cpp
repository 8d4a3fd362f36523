/*
 * Moves audio from a caller that must not block into rolling WAV files. push copies frames into a
 * FIFO, and a low-priority thread drains it in chunks, writes them, refreshes the open file's
 * header and deletes old recordings. The writer, the active folder and the file counters belong to
 * that thread; a folder change reaches it through a locked string and a flag.
 */
#include "DiskRecorder.h"
#include "SafeMath.h"

DiskRecorder::DiskRecorder()
    : juce::Thread ("Retrograb disk")
{
    startThread (juce::Thread::Priority::low);
}

// The thread uses the writer without a lock, so it is stopped before the file is closed. Frames
// still queued at that point are not written.
DiskRecorder::~DiskRecorder()
{
    stopThread (3000);
    closeFile();
}

// Takes a block whole or drops it whole, without waiting or allocating. The FIFO allows one
// writing and one reading thread, so calls must not overlap.
void DiskRecorder::push (const float* left, const float* right, int numFrames) noexcept
{
    if (numFrames <= 0 || fifo.getFreeSpace() < numFrames)
        return;

    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    fifo.prepareToWrite (numFrames, start1, size1, start2, size2);

    auto* dstL = fifoBuffer.getWritePointer (0);
    auto* dstR = fifoBuffer.getWritePointer (1);
    std::copy (left, left + size1, dstL + start1);
    std::copy (right, right + size1, dstR + start1);

    if (size2 > 0)
    {
        std::copy (left + size1, left + size1 + size2, dstL + start2);
        std::copy (right + size1, right + size1 + size2, dstR + start2);
    }

    // Publishes the frames to the reader, so it must follow the copies.
    fifo.finishedWrite (size1 + size2);
}

// Takes effect on the thread's next pass. Setting the same path again also closes the current file
// and starts a new one.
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

// Names resolve to one second, so callers must handle a taken name. Pruning finds files by this
// prefix and extension.
juce::String DiskRecorder::fileNameFor (juce::Time openedAt)
{
    return "Retrograb_" + openedAt.formatted ("%Y%m%d_%H%M%S") + ".wav";
}

void DiskRecorder::run()
{
    juce::AudioBuffer<float> scratch (2, chunkFrames);

    while (! threadShouldExit())
    {
        // The flag is cleared before the folder is read, so a change arriving in between sets it
        // again and is picked up on the next pass.
        if (changed.exchange (false))
        {
            closeFile();
            openFailed = false;
            const juce::ScopedLock sl (lock);
            activeFolder = folder;
        }

        const int ready = fifo.getNumReady();

        if (ready == 0)
        {
            wait (50);
        }
        else
        {
            const int m = juce::jmin (ready, chunkFrames);
            int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
            fifo.prepareToRead (m, start1, size1, start2, size2);

            for (int ch = 0; ch < 2; ++ch)
            {
                scratch.copyFrom (ch, 0, fifoBuffer, ch, start1, size1);
                if (size2 > 0)
                    scratch.copyFrom (ch, size1, fifoBuffer, ch, start2, size2);
            }

            // Without a folder the frames are still consumed, which keeps the FIFO from filling
            // up.
            if (activeFolder.isNotEmpty())
                writeChunk (scratch, m);

            // Frees the space only after writing, so an empty FIFO means no chunk is still in
            // progress.
            fifo.finishedRead (m);
        }

        refreshHeaderIfDue();
        pruneIfDue();
    }
}

void DiskRecorder::writeChunk (const juce::AudioBuffer<float>& scratch, int m)
{
    // A rate that rounds to no frames per file would roll forever without writing.
    const auto seg = juce::jmax<juce::int64> (1, retrograb::toInt64Saturated (sampleRate.load() * secondsPerFile));
    int done = 0;

    while (done < m)
    {
        // Files roll at an exact frame, even inside a chunk. With 100 frames per file, 90 already
        // written and a chunk of 30, 10 finish this file and 20 open the next.
        if (writer == nullptr || framesInFile >= seg)
        {
            closeFile();
            openNextFile();
        }

        // No file could be opened, so the rest of the chunk is dropped instead of holding up the
        // queue.
        if (writer == nullptr)
            break;

        const int k = (int) juce::jmin (seg - framesInFile, (juce::int64) (m - done));
        const float* channels[] = { scratch.getReadPointer (0, done), scratch.getReadPointer (1, done) };
        writer->writeFromFloatArrays (channels, 2, k);
        framesInFile += k;
        done += k;
        headerStale = true;
    }
}

void DiskRecorder::closeFile()
{
    writer.reset();
    framesInFile = 0;
    headerStale = false;
}

void DiskRecorder::openNextFile()
{
    const auto now = juce::Time::getMillisecondCounter();

    // A folder or format that keeps failing is retried about once a second, not per chunk.
    if (openFailed && now - openFailedMs < openRetryMs)
        return;

    // Failure is assumed up front, so each early return below starts the retry delay; only a
    // working writer clears it.
    openFailed = true;
    openFailedMs = now;

    const juce::File dir (activeFolder);
    if (activeFolder.isEmpty() || ! dir.createDirectory())
        return;

    auto file = dir.getChildFile (fileNameFor (juce::Time::getCurrentTime()));
    if (file.exists())
        file = file.getNonexistentSibling (true);

    auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
    if (! stream->openedOk())
        return;

    juce::WavAudioFormat wav;
    writer.reset (wav.createWriterFor (stream.get(), sampleRate.load(), juce::AudioChannelSet::stereo(), bitDepth.load(), {}, 0));

    if (writer == nullptr)
    {
        // Leave no empty file behind for a format the writer refused.
        stream.reset();
        file.deleteFile();
        return;
    }

    stream.release(); // the writer owns it now
    openFailed = false;
    lastHeaderMs = now;
}

void DiskRecorder::refreshHeaderIfDue()
{
    if (writer == nullptr || ! headerStale)
        return;

    const auto now = juce::Time::getMillisecondCounter();
    if (now - lastHeaderMs < headerRefreshMs)
        return;

    // Rewrites the WAV header in place and pushes everything to the OS, so a
    // crash or SIGKILL leaves a file that plays up to this point.
    writer->flush();
    lastHeaderMs = now;
    headerStale = false;
}

// Looks only at the folder's top level and goes by name and modification time, so clips saved
// there by writeClip expire too. If usableKeepMinutes gives 10, the cutoff is 600000 ms ago.
void DiskRecorder::pruneIfDue()
{
    const auto now = juce::Time::getMillisecondCounter();
    if (now - lastPruneMs <= pruneIntervalMs)
        return;

    lastPruneMs = now;

    if (activeFolder.isEmpty())
        return;

    const auto keepMs = (juce::int64) (retrograb::usableKeepMinutes (keepMinutes.load()) * 60.0 * 1000.0);
    const auto cutoff = juce::Time::currentTimeMillis() - keepMs;

    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (activeFolder), false, "Retrograb*.wav", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (file.getFileName().startsWith ("Retrograb") && file.getLastModificationTime().toMilliseconds() < cutoff)
            file.deleteFile();
    }
}
