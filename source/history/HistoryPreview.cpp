/*
 * Plays chosen spans of the history on top of the audio: a reader thread decodes file pieces into
 * a fifo, mix adds them to the buffer on the audio thread, then goes on from the live ring. Each
 * play gets a job number, and the atomics tell how far each side is with it: activeJob is what is
 * wanted, producerJob what the reader has taken on, consumerJob what mix has acknowledged. The
 * reader queues nothing for a job until mix has emptied the fifo and acknowledged it, so a preview
 * starts only while mix is being called. readOutJob, failedJob and endedJob mark how the job
 * finishes.
 */
#include "HistoryPreview.h"
#include "history/FileFrames.h"
#include "ring/RingSpans.h"

namespace retrograb::history
{
    HistoryPreview::HistoryPreview() : juce::Thread ("Retrograb preview") {}

    HistoryPreview::~HistoryPreview()
    {
        // Never killed on a timeout (that aborts the host): the reader stops
        // after the read it is in, so only a disk that holds a read up makes
        // this wait.
        stopThread (-1);
    }

    void HistoryPreview::play (const Timeline& timeline, const std::vector<Span>& spans)
    {
        // File spans are taken up to the first ring span, then ring spans as long as each starts
        // where the last one ended. Whatever follows, a later file span included, is not played.
        std::vector<Piece> job;
        size_t i = 0;
        for (; i < spans.size() && spans[i].fileIndex >= 0; ++i)
            job.push_back ({ timeline.files[(size_t) spans[i].fileIndex], spans[i].from, spans[i].frames });

        // The ring frames straight after the files, as far as they go on unbroken.
        RingPart ring;
        if (i < spans.size())
        {
            // Begins empty, with from equal to to, so the first ring span meets the loop's
            // condition and each one extends the end.
            ring = { spans[i].from, spans[i].from, timeline.ringGeneration };
            for (; i < spans.size() && spans[i].fileIndex < 0 && spans[i].from == ring.to; ++i)
                ring.to += spans[i].frames;
        }

        {
            const std::lock_guard<std::mutex> lock (jobLock);
            pendingPieces = std::move (job);
            pendingRing = ring;
            // Job 0 means no preview, so the counter skips it when it wraps round.
            pendingId = ++nextId == 0 ? ++nextId : nextId;
            activeJob.store (pendingId, std::memory_order_release);
        }

        if (! isThreadRunning())
            startThread (juce::Thread::Priority::high);
        // Cuts short the reader's idle wait, which may last 100 ms.
        notify();
    }

    void HistoryPreview::stop()
    {
        // mix falls silent at its next call; frames still queued are dropped once the reader has
        // taken on job 0.
        activeJob.store (0, std::memory_order_release);
        notify();
    }

    bool HistoryPreview::isPlaying() const noexcept
    {
        // True from play on, before the first frame is heard, until mix marks the job as ended.
        const auto active = activeJob.load (std::memory_order_acquire);
        return active != 0 && endedJob.load (std::memory_order_acquire) != active;
    }

    bool HistoryPreview::failed() const noexcept
    {
        // Set when the reader fails, which may be while frames queued earlier are still playing,
        // so isPlaying can be true as well.
        const auto active = activeJob.load (std::memory_order_acquire);
        return active != 0 && failedJob.load (std::memory_order_acquire) == active;
    }

    void HistoryPreview::mix (juce::AudioBuffer<float>& buffer, const RingTap& ring) noexcept
    {
        // Paired with the reader's release store: once the new job is seen here, all frames queued
        // for the old one are visible and can be dropped together.
        const auto produced = producerJob.load (std::memory_order_acquire);
        if (consumerJob.load (std::memory_order_relaxed) != produced)
        {
            // The reader has moved on: what is queued belongs to the old preview.
            fifo.finishedRead (fifo.getNumReady());
            played.store (0, std::memory_order_relaxed);
            // Stored after the fifo is emptied, because it is the reader's permission to write.
            // This call adds no preview.
            consumerJob.store (produced, std::memory_order_release);
            return;
        }

        const auto active = activeJob.load (std::memory_order_acquire);
        if (active == 0 || produced != active || endedJob.load (std::memory_order_relaxed) == active)
            return;

        const int n = buffer.getNumSamples();
        // Once a job has moved to the ring it no longer looks at the fifo.
        if (ringJob == active)
        {
            if (! mixRing (buffer, 0, ring))
                endedJob.store (active, std::memory_order_release);
            return;
        }

        const int ready = fifo.getNumReady();
        // If the reader is behind, the rest of the buffer simply gets no preview and the job goes
        // on at the next call.
        const int take = juce::jmin (n, ready);
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        fifo.prepareToRead (take, s1, n1, s2, n2);
        // A mono buffer gets the left channel alone; the fifo still advances for both.
        const int channels = juce::jmin (2, buffer.getNumChannels());
        for (int ch = 0; ch < channels; ++ch)
        {
            if (n1 > 0)
                buffer.addFrom (ch, 0, queue, ch, s1, n1);
            if (n2 > 0)
                buffer.addFrom (ch, n1, queue, ch, s2, n2);
        }
        fifo.finishedRead (n1 + n2);
        played.fetch_add (n1 + n2, std::memory_order_relaxed);

        // Played out: everything was read and taken. The ring plays on
        // from the next frame where it holds what follows.
        if (take < n && readOutJob.load (std::memory_order_acquire) == active)
        {
            ringJob = 0;
            // After a failed read the ring would not follow on from what was heard, so the preview
            // ends instead.
            if (failedJob.load (std::memory_order_relaxed) != active && ringFrom.load (std::memory_order_relaxed) >= 0)
            {
                ringJob = active;
                ringPos = ringFrom.load (std::memory_order_relaxed);
            }
            // The ring fills the same buffer from where the files stopped: with 200 of 512 frames
            // taken, it continues at offset 200, without a break.
            if (ringJob != active || ! mixRing (buffer, take, ring))
                endedJob.store (active, std::memory_order_release);
        }
    }

    bool HistoryPreview::mixRing (juce::AudioBuffer<float>& buffer, int offset, const RingTap& tap) noexcept
    {
        const int length = tap.ring.getNumSamples();
        // The ring holds the last length frames before writeCounter: with 48000 slots and a
        // counter of 100000, frames 52000 to 99999. A position outside that range, or another
        // generation, means the wanted frames are not there.
        const auto stop = juce::jmin (ringTo.load (std::memory_order_relaxed), tap.writeCounter);
        if (length <= 0 || tap.generation != ringGeneration.load (std::memory_order_relaxed)
            || ringPos < tap.writeCounter - length || ringPos >= stop)
            return false;

        const int count = (int) juce::jmin ((juce::int64) (buffer.getNumSamples() - offset), stop - ringPos);
        const int channels = juce::jmin (2, buffer.getNumChannels(), tap.ring.getNumChannels());
        // addFrom needs samples lying side by side, so the range is taken in spans: slot is the
        // place in the ring, at the place within count.
        ring::forEachSpan (ringPos, count, length, count, [&] (int slot, juce::int64 at, int k) {
            for (int ch = 0; ch < channels; ++ch)
                buffer.addFrom (ch, offset + (int) at, tap.ring, ch, slot, k);
        });
        ringPos += count;
        played.fetch_add (count, std::memory_order_relaxed);
        return count == buffer.getNumSamples() - offset; // short: caught up with the capture, or at the end
    }

    void HistoryPreview::run()
    {
        juce::uint32 job = 0;
        while (! threadShouldExit())
        {
            const auto wanted = activeJob.load (std::memory_order_acquire);
            if (wanted != job)
            {
                // Nothing more of the old preview is written from here on.
                {
                    const std::lock_guard<std::mutex> lock (jobLock);
                    // If play was called again after activeJob was read, the ids differ and this
                    // job gets no pieces; the next round takes on the newer one. A stop ends up
                    // here too, as job 0.
                    pieces = wanted == pendingId ? pendingPieces : std::vector<Piece>();
                    ringPart = wanted == pendingId ? pendingRing : RingPart();
                }
                job = wanted;
                pieceIndex = 0;
                pieceDone = 0;
                reader = nullptr;
                // readNext compares entries by address, and a new piece may lie where an old one
                // did, so the pointer must not outlive the old pieces.
                readerEntry = nullptr;
                producerJob.store (job, std::memory_order_release);
            }

            // Until the audio thread has dropped the old preview's frames, or
            // while there is nothing to read, or no room.
            if (job == 0 || consumerJob.load (std::memory_order_acquire) != job || readOutJob.load() == job
                || fifo.getFreeSpace() < readFrames)
            {
                // mix does not notify this thread, so its acknowledgement and the room it frees
                // are polled for every 5 ms; with nothing to do, 100 ms is enough, as play and
                // stop do notify.
                wait (job == 0 || readOutJob.load() == job ? 100 : 5);
                continue;
            }

            if (const auto read = readNext(); read != Read::more)
            {
                // Published before the job counts as read out, which is when the audio thread looks.
                ringFrom.store (read == Read::done ? ringPart.from : -1, std::memory_order_relaxed);
                ringTo.store (ringPart.to, std::memory_order_relaxed);
                ringGeneration.store (ringPart.generation, std::memory_order_relaxed);
                // Stored before readOutJob, so that mix, having seen the job read out, sees the
                // failure too.
                if (read == Read::failed)
                    failedJob.store (job, std::memory_order_release);
                readOutJob.store (job, std::memory_order_release);
            }
        }
    }

    HistoryPreview::Read HistoryPreview::readNext()
    {
        // A loop rather than a single step, so that pieces without frames are passed over.
        while (pieceIndex < pieces.size() && pieceDone >= pieces[pieceIndex].frames)
        {
            ++pieceIndex;
            pieceDone = 0;
        }
        if (pieceIndex >= pieces.size())
            return Read::done;

        const auto& piece = pieces[pieceIndex];
        const int n = (int) juce::jmin<juce::int64> (readFrames, piece.frames - pieceDone);
        auto* l = scratch.getWritePointer (0);
        auto* r = scratch.getWritePointer (1);

        // The reader is kept between reads of one piece. Each piece has its own entry, so the next
        // piece opens its file again, even when it is the same one.
        if (readerEntry != &piece.file)
        {
            juce::String why;
            reader = FileFrames::open (piece.file, why, [this] { return threadShouldExit(); });
            readerEntry = &piece.file;
        }
        if (beforeRead != nullptr)
            beforeRead();
        if (reader == nullptr || ! reader->read (piece.from + pieceDone, n, l, r))
            return Read::failed; // the file went away: the preview ends here

        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        // run has checked for readFrames of free space, so all n frames fit; they come in two
        // parts when they cross the end of the queue.
        fifo.prepareToWrite (n, s1, n1, s2, n2);
        for (int ch = 0; ch < 2; ++ch)
        {
            if (n1 > 0)
                queue.copyFrom (ch, s1, scratch, ch, 0, n1);
            if (n2 > 0)
                queue.copyFrom (ch, s2, scratch, ch, n1, n2);
        }
        fifo.finishedWrite (n1 + n2);
        // Advanced only once the frames are queued, so the next call continues right behind them.
        pieceDone += n;
        return Read::more;
    }
}
