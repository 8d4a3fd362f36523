#include "PluginProcessor.h"
#include "HandsFree.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"
#include "ring/SafeMath.h"
#include "SettingsTable.h"

RetrograbProcessor::RetrograbProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    retrograb::settings::applyDefaults (*this);
    handsFree = std::make_unique<HandsFree> (*this);
}

RetrograbProcessor::~RetrograbProcessor()
{
    // Posted state tasks must find the processor gone before anything is freed.
    masterReference.clear();
    handsFree = nullptr; // its OSC thread reads the counters
    overview.clear();
    overview.shrink_to_fit();
    ring.setSize (0, 0);
}

const juce::String RetrograbProcessor::getName() const { return "Retrograb"; }
void RetrograbProcessor::releaseResources() {}
double RetrograbProcessor::getTailLengthSeconds() const { return 0.0; }
bool RetrograbProcessor::acceptsMidi() const { return true; }
bool RetrograbProcessor::producesMidi() const { return false; }
bool RetrograbProcessor::hasEditor() const { return true; }
int RetrograbProcessor::getNumPrograms() { return 1; }
int RetrograbProcessor::getCurrentProgram() { return 0; }
void RetrograbProcessor::setCurrentProgram (int) {}
const juce::String RetrograbProcessor::getProgramName (int) { return {}; }
void RetrograbProcessor::changeProgramName (int, const juce::String&) {}

bool RetrograbProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();

    if (out != juce::AudioChannelSet::stereo() && out != juce::AudioChannelSet::mono())
        return false;

    return in == out;
}

void RetrograbProcessor::prepareToPlay (double rate, int)
{
    if (rate != sampleRate.load() || getRingLength() == 0)
    {
        sampleRate = rate;
        reallocate();
    }

    if (rate > 0.0 && rate != diskRecorder.sampleRate.load())
    {
        diskRecorder.sampleRate = rate;
        diskRecorder.changed = true;
    }
}

bool RetrograbProcessor::buildStorage (int length, Storage& storage)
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

RetrograbProcessor::Storage RetrograbProcessor::buildStorageFor (double rate, double& loopSeconds)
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

void RetrograbProcessor::swapStorage (Storage& storage)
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

void RetrograbProcessor::reallocate()
{
    double seconds = duration.load();
    auto storage = buildStorageFor (sampleRate.load(), seconds);
    duration = seconds;
    const juce::ScopedWriteLock rebuilding (ringRebuildLock);
    swapStorage (storage);
}

void RetrograbProcessor::applyDuration (double newDuration)
{
    if (newDuration == duration.load())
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
        const juce::ScopedLock sl (getCallbackLock());

        if (rate != sampleRate.load())
            continue;

        duration = seconds;
        swapStorage (storage);
        return;
    } // the lock is released before storage, and the old ring in it, is freed
}

void RetrograbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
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
                           buffer.getNumSamples(), inputMode.load (std::memory_order_relaxed));

    if (getRingLength() == 0)
    {
        // No memory for a ring: nothing to capture or preview, but mute still
        // holds. Before the first ring was ever asked for, the host's buffer
        // is left alone.
        if (muteOutput.load() && ringGeneration.load() > 0)
            buffer.clear();
        queueTriggers (midi, 0, buffer.getNumSamples(), false);
        return;
    }

    const bool cp = capturePlayback.load();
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
        captureBlock (buffer);
        captureRuns.advance (n);
    }
    else
    {
        captureRuns.breakRun();
        pausedSinceLastPush = true;
    }
    queueTriggers (midi, firstFrame, buffer.getNumSamples(), capturing);

    if (muteOutput.load())
        buffer.clear();

    if (! cp)
    {
        mixPreview (buffer);
    }
    else if (muteOutput.load())
    {
        replayPreview (buffer);
    }
}

void RetrograbProcessor::captureBlock (const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    const int length = getRingLength();
    const float* inL = buffer.getReadPointer (0);
    const float* inR = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : inL;

    const auto counter = writeCounter.load();
    writeLimit.store (counter + n, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release); // the limit is seen before any frame it covers
    float* r0 = ring.getWritePointer (0); // also marks the ring as holding data
    float* r1 = ring.getWritePointer (1);
    const int mode = inputMode.load();
    const auto hostStart = hostPositionNow();

    retrograb::ring::forEachSpan (counter, n, length, n, [&] (int slot, juce::int64 offset, int count)
    {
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
    pushToDisk (counter, n);
}

juce::int64 RetrograbProcessor::hostPositionNow() const noexcept
{
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition(); position.hasValue() && position->getIsPlaying())
            if (const auto samples = position->getTimeInSamples(); samples.hasValue() && *samples >= 0)
                return *samples;

    return noHostPosition;
}

void RetrograbProcessor::pushToDisk (juce::int64 firstFrame, int numFrames)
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
    const bool mayWait = isNonRealtime() || arrivalPace.isAhead();
    retrograb::ring::forEachSpan (frame, count, getRingLength(), count, [&] (int slot, juce::int64, int n)
    {
        diskRecorder.push (ring.getReadPointer (0, slot), ring.getReadPointer (1, slot), n, frame, generation, afterPause, mayWait);
        afterPause = false;
        frame += n;
    });
}

void RetrograbProcessor::queueTriggers (const juce::MidiBuffer& midi, juce::int64 firstFrame, int numFrames, bool captured) noexcept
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

retrograb::history::RingState RetrograbProcessor::ringState() const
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

retrograb::history::Timeline RetrograbProcessor::historyNow() const
{
    const auto folder = diskRecorder.getFolder();
    auto files = folder.isNotEmpty() ? retrograb::history::scanFolder (juce::File (folder), diskRecorder.getInstanceId())
                                     : std::vector<retrograb::history::FileEntry>();
    // The files written are read after the folder, so none the scan found is missing from them.
    const auto written = diskRecorder.writtenFiles();
    return retrograb::history::buildTimeline (std::move (files), written, ringState());
}

retrograb::clip::Source RetrograbProcessor::clipSource() const
{
    retrograb::clip::Source source { ring, writeCounter, writeLimit, sampleRate.load(), &hostPositions, overviewBlockFrames, {} };
    source.rebuildLock = &ringRebuildLock;
    source.generationNow = &ringGeneration;
    source.generation = ringGeneration.load();
    if (handsFree != nullptr)
        for (const auto& m : handsFree->currentMarks())
            source.cues.push_back ({ m.frame, m.label });
    return source;
}
