#include "CaptureEngine.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"
#include "ring/SafeMath.h"

namespace retrograb::capture
{
    namespace
    {
        /** The host timeline position of the block's first frame, or noHostPosition. */
        juce::int64 hostPositionNow (juce::AudioPlayHead* head) noexcept
        {
            if (head != nullptr)
                if (const auto position = head->getPosition(); position.hasValue() && position->getIsPlaying())
                    if (const auto samples = position->getTimeInSamples(); samples.hasValue() && *samples >= 0)
                        return *samples;

            return CaptureEngine::noHostPosition;
        }
    }

    CaptureEngine::CaptureEngine (DiskRecorder& recorder, history::HistoryPreview& preview, const juce::CriticalSection& lock)
        : diskRecorder (recorder), historyPreview (preview), callbackLock (lock)
    {
    }

    void CaptureEngine::setPaused (bool shouldPause) noexcept { paused.store (shouldPause); }
    void CaptureEngine::setMuteOutput (bool shouldMute) noexcept { settings.muteOutput.store (shouldMute); }
    void CaptureEngine::setCapturePlayback (bool shouldCapture) noexcept { settings.capturePlayback.store (shouldCapture); }
    void CaptureEngine::setInputMode (int mode) noexcept { settings.inputMode.store (mode); }

    void CaptureEngine::prepare (double rate)
    {
        if (rate != sampleRate.load() || getRingLength() == 0)
        {
            sampleRate = rate;
            reallocate();
        }
    }

    bool CaptureEngine::buildStorage (int length, Storage& storage)
    {
        try
        {
            if (beforeRingAllocation != nullptr)
                beforeRingAllocation (length);

            storage.ring.setSize (2, length, false, true, false);
            storage.ring.clear();
            storage.overview.assign ((size_t) (length / overviewBlockFrames + 2) * 4, 0.0f);
            storage.hostPositions.assign ((size_t) (length / overviewBlockFrames + 2), noHostPosition);
            return true;
        }
        catch (const std::bad_alloc&)
        {
            // A saved state or a host may ask for more than the machine has; that
            // must never take the host down with it.
            storage.ring.setSize (0, 0);
            storage.overview = {};
            storage.hostPositions = {};
            return false;
        }
    }

    CaptureEngine::Storage CaptureEngine::buildStorageFor (double rate, double& loopSeconds)
    {
        Storage storage;
        if (buildStorage (retrograb::ringLengthFor (rate, loopSeconds), storage))
        {
            loopAllocationFailed = 0.0;
            return storage;
        }

        loopAllocationFailed = retrograb::usableLoopSeconds (loopSeconds);
        loopSeconds = 30.0;
        if (! buildStorage (retrograb::ringLengthFor (rate, loopSeconds), storage))
            storage = {}; // no capture at all; audio still passes through

        return storage;
    }

    void CaptureEngine::swapStorage (Storage& storage)
    {
        std::swap (ring, storage.ring);
        overview.swap (storage.overview);
        hostPositions.swap (storage.hostPositions);
        overviewBlocks = (int) (overview.size() / 4);

        accBlock = 0;
        accPeaks.fill (0.0f);

        writeCounter = 0;
        writeLimit = 0;
        previewPos = -1;
        ++ringGeneration;
    }

    void CaptureEngine::reallocate()
    {
        double seconds = settings.duration.load();
        auto storage = buildStorageFor (sampleRate.load(), seconds);
        settings.duration = seconds;
        const juce::ScopedWriteLock rebuilding (ringRebuildLock);
        swapStorage (storage);
    }

    void CaptureEngine::setLoopLength (double newDuration)
    {
        if (newDuration == settings.duration.load())
            return;

        // A device that changes rate while the ring is built gets one built again
        // for its new rate, also outside the lock. One that never settles keeps
        // the ring its last restart built, and the loop length that went with it.
        constexpr int attempts = 4;

        for (int attempt = 0; attempt < attempts; ++attempt)
        {
            const double rate = sampleRate.load();
            double seconds = newDuration;
            auto storage = buildStorageFor (rate, seconds);

            // Taken before the callback lock, so the audio thread never waits
            // for a worker's read of the ring.
            const juce::ScopedWriteLock rebuilding (ringRebuildLock);
            const juce::ScopedLock sl (callbackLock);

            if (rate != sampleRate.load())
                continue;

            settings.duration = seconds;
            swapStorage (storage);
            return;
        } // the lock is released before storage, and the old ring in it, is freed
    }

    void CaptureEngine::process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* head, bool nonRealtime)
    {
        juce::ScopedNoDenormals noDenormals;

        if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0)
            return;

        // Audio arrives even where nothing can be captured; only the count matters.
        blocksArrived.fetch_add (1, std::memory_order_relaxed);
        arrivalPace.noteBlock (buffer.getNumSamples(), sampleRate.load (std::memory_order_relaxed),
                               audioClockMs != nullptr ? audioClockMs() : juce::Time::getMillisecondCounterHiRes());
        arrivingTooFast.store (arrivalPace.isSustained(), std::memory_order_relaxed);

        // The input as it arrives (silence while the wrapper mutes the input),
        // paused or not and with or without a ring: the meters say it is alive.
        inputLevels.noteBlock (buffer.getReadPointer (0), buffer.getReadPointer (buffer.getNumChannels() > 1 ? 1 : 0),
                               buffer.getNumSamples(), settings.inputMode.load (std::memory_order_relaxed));

        if (getRingLength() == 0)
        {
            // No memory for a ring: nothing to capture or preview, but mute still
            // holds. Before the first ring was ever asked for, the host's buffer
            // is left alone.
            if (settings.muteOutput.load() && ringGeneration.load() > 0)
                buffer.clear();
            queueTriggers (midi, 0, buffer.getNumSamples(), false);
            return;
        }

        const bool cp = settings.capturePlayback.load();
        lastMixFrames = 0;

        if (cp)
            mixPreview (buffer);

        // Triggers are queued once their frames are in, so a save they ask for finds them there.
        const auto firstFrame = writeCounter.load();
        const bool capturing = ! paused.load();
        if (capturing)
        {
            // The block's first frame was played about a block's length ago.
            const double rate = sampleRate.load();
            const auto n = buffer.getNumSamples();
            captureRuns.noteBlock (firstFrame, ringGeneration.load (std::memory_order_relaxed),
                                   (double) juce::Time::currentTimeMillis() - (rate > 0.0 ? n * 1000.0 / rate : 0.0), rate);
            captureBlock (buffer, hostPositionNow (head), nonRealtime);
            captureRuns.advance (n);
        }
        else
        {
            captureRuns.breakRun();
            pausedSinceLastPush = true;
        }
        queueTriggers (midi, firstFrame, buffer.getNumSamples(), capturing);

        if (settings.muteOutput.load())
            buffer.clear();

        if (! cp)
        {
            mixPreview (buffer);
        }
        else if (settings.muteOutput.load())
        {
            replayPreview (buffer);
        }
    }

    void CaptureEngine::captureBlock (const juce::AudioBuffer<float>& buffer, juce::int64 hostStart, bool nonRealtime)
    {
        const int n = buffer.getNumSamples();
        const int length = getRingLength();
        const float* inL = buffer.getReadPointer (0);
        const float* inR = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : inL;

        const auto counter = writeCounter.load();
        writeLimit.store (counter + n, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release); // the limit is seen before any frame it covers
        float* r0 = ring.getWritePointer (0);                 // also marks the ring as holding data
        float* r1 = ring.getWritePointer (1);
        const int mode = settings.inputMode.load();

        retrograb::ring::forEachSpan (counter, n, length, n, [&] (int slot, juce::int64 offset, int count) {
            // A segment stays inside one overview block.
            for (int done = 0; done < count;)
            {
                const int w = slot + done;
                const int i = (int) offset + done;
                const int seg = juce::jmin (count - done, overviewBlockFrames - w % overviewBlockFrames);
                float* a = r0 + w;
                float* b = r1 + w;

                const int block = w / overviewBlockFrames;
                if (block != accBlock)
                {
                    std::copy (accPeaks.begin(), accPeaks.end(), overview.begin() + (ptrdiff_t) accBlock * 4);
                    accPeaks.fill (0.0f);
                    accBlock = block;
                }

                // Where on the host's timeline this block begins, when it begins here.
                // A position that would pass the end of the timeline counts as none.
                if (w % overviewBlockFrames == 0)
                    hostPositions[(size_t) block] = hostStart == noHostPosition || hostStart > std::numeric_limits<juce::int64>::max() - i
                                                        ? noHostPosition
                                                        : hostStart + i;

                // The peaks are folded in the same pass that copies the frames in.
                if (mode == 1)
                {
                    for (int j = 0; j < seg; ++j)
                        a[j] = (inL[i + j] + inR[i + j]) * 0.5f;
                    retrograb::foldMinMax<false> (a, a, seg, accPeaks[0], accPeaks[1]);
                    retrograb::foldMinMax<true> (a, b, seg, accPeaks[2], accPeaks[3]);
                }
                else
                {
                    const float* srcA = mode == 3 ? inR + i : inL + i;
                    const float* srcB = (mode == 2 || mode == 3) ? srcA : inR + i;
                    retrograb::foldMinMax<true> (srcA, a, seg, accPeaks[0], accPeaks[1]);
                    retrograb::foldMinMax<true> (srcB, b, seg, accPeaks[2], accPeaks[3]);
                }

                done += seg;
            }
        });

        std::copy (accPeaks.begin(), accPeaks.end(), overview.begin() + (ptrdiff_t) accBlock * 4);
        writeCounter.store (counter + n);
        pushToDisk (counter, n, nonRealtime);
    }

    void CaptureEngine::pushToDisk (juce::int64 firstFrame, int numFrames, bool nonRealtime)
    {
        // A block longer than the ring left only its last ringLength frames there.
        const int count = juce::jmin (numFrames, getRingLength());
        const int generation = ringGeneration.load (std::memory_order_relaxed);
        auto frame = firstFrame + numFrames - count;
        // Frame numbers stand still over a pause, so the recorder is told: its
        // file must not run on across it.
        bool afterPause = std::exchange (pausedSinceLastPush, false);
        // Audio ahead of real time (a render, an unpaced device) has nobody
        // waiting for it, so it waits for the disk rather than leave holes that
        // would cut the files short.
        const bool mayWait = nonRealtime || arrivalPace.isAhead();
        retrograb::ring::forEachSpan (frame, count, getRingLength(), count, [&] (int slot, juce::int64, int n) {
            diskRecorder.push (ring.getReadPointer (0, slot), ring.getReadPointer (1, slot), n, frame, generation, afterPause, mayWait);
            afterPause = false;
            frame += n;
        });
    }

    void CaptureEngine::queueTriggers (const juce::MidiBuffer& midi, juce::int64 firstFrame, int numFrames, bool captured) noexcept
    {
        for (const auto metadata : midi)
        {
            const int action = midiTriggers.actionFor (metadata.data, metadata.numBytes);
            if (action == 0)
                continue;

            const int offset = captured ? juce::jlimit (0, numFrames, metadata.samplePosition) : 0;
            triggerQueue.push ({ firstFrame + offset, (retrograb::control::Action) action, ringGeneration.load (std::memory_order_relaxed) });
        }
    }

    retrograb::history::RingState CaptureEngine::ringState() const
    {
        retrograb::history::RingState state;
        state.generation = ringGeneration.load();
        state.writeCounter = writeCounter.load();
        state.length = getRingLength();
        state.rate = sampleRate.load();
        state.runStarts = captureRuns.read();
        state.nowMs = (double) juce::Time::currentTimeMillis();
        return state;
    }

    retrograb::clip::Source CaptureEngine::clipSource() const
    {
        retrograb::clip::Source source { ring, writeCounter, writeLimit, sampleRate.load(), &hostPositions, overviewBlockFrames, {} };
        source.rebuildLock = &ringRebuildLock;
        source.generationNow = &ringGeneration;
        source.generation = ringGeneration.load();
        return source;
    }
}
