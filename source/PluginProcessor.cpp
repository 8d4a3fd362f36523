#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "SafeMath.h"

#if JUCE_USE_SSE_INTRINSICS
 #include <emmintrin.h>
#endif

RetrograbProcessor::RetrograbProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    diskRecorder.setFolder (juce::File::getSpecialLocation (juce::File::userMusicDirectory)
                                .getChildFile ("Retrograb")
                                .getFullPathName());
}

RetrograbProcessor::~RetrograbProcessor()
{
    // Posted state tasks must find the processor gone before anything is freed.
    masterReference.clear();
    overview.clear();
    overview.shrink_to_fit();
    ring.setSize (0, 0);
}

const juce::String RetrograbProcessor::getName() const { return "Retrograb"; }
void RetrograbProcessor::releaseResources() {}
double RetrograbProcessor::getTailLengthSeconds() const { return 0.0; }
bool RetrograbProcessor::acceptsMidi() const { return false; }
bool RetrograbProcessor::producesMidi() const { return false; }
juce::AudioProcessorEditor* RetrograbProcessor::createEditor() { return new RetrograbEditor (*this); }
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
    swapStorage (storage);
}

void RetrograbProcessor::applyDuration (double newDuration)
{
    if (newDuration == duration.load())
        return;

    const double rate = sampleRate.load();
    double seconds = newDuration;
    auto storage = buildStorageFor (rate, seconds);

    {
        const juce::ScopedLock sl (getCallbackLock());
        duration = seconds;

        if (rate == sampleRate.load())
            swapStorage (storage);
        else
            reallocate(); // the device changed rate meanwhile; rare enough to pay for here
    }
    // The old ring is freed here, after the lock, off the audio thread.
}

void RetrograbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    if (buffer.getNumChannels() == 0 || buffer.getNumSamples() == 0 || getRingLength() == 0)
        return;

    const bool cp = capturePlayback.load();
    lastMixFrames = 0;

    if (cp)
        mixPreview (buffer);

    if (! paused.load())
        captureBlock (buffer);

    if (muteOutput.load())
        buffer.clear();

    if (! cp)
    {
        mixPreview (buffer);
    }
    else if (muteOutput.load() && lastMixFrames > 0)
    {
        // The preview was captured, then muted away: play the same frames once
        // more without advancing the preview a second time.
        const int kept = juce::jmin (lastMixFrames, previewScratchFrames);
        const int outChannels = juce::jmin (buffer.getNumChannels(), 2);

        for (int ch = 0; ch < outChannels; ++ch)
            buffer.addFrom (ch, 0, previewScratch, ch, 0, kept);

        const int length = getRingLength();
        for (int i = kept; i < lastMixFrames; ++i)
        {
            const auto slot = (int) ((lastMixStart + i) % length);
            for (int ch = 0; ch < outChannels; ++ch)
                buffer.addSample (ch, i, ring.getSample (ch, slot));
        }
    }
}

namespace
{
    /** Folds values into a running minimum and maximum, copying them to out
        on the way when Store is set. The result is bit-identical to folding one
        value at a time with (v < mn ? v : mn) and (mx < v ? v : mx): a NaN is
        never taken, and on a tie (only +0 against -0) the running value stays.
        The SSE path keeps exactly that: minps and maxps return their second
        operand on NaN and on equality, and lanes can be combined in any order
        because the values they pick are unique. */
    template <bool Store>
    void foldMinMax (const float* v, float* out, int count, float& mn, float& mx) noexcept
    {
        int j = 0;

       #if JUCE_USE_SSE_INTRINSICS
        if (count >= 8)
        {
            __m128 lo0 = _mm_set1_ps (mn), lo1 = lo0, hi0 = _mm_set1_ps (mx), hi1 = hi0;
            for (; j + 8 <= count; j += 8)
            {
                const __m128 x0 = _mm_loadu_ps (v + j), x1 = _mm_loadu_ps (v + j + 4);
                if constexpr (Store)
                {
                    _mm_storeu_ps (out + j, x0);
                    _mm_storeu_ps (out + j + 4, x1);
                }
                lo0 = _mm_min_ps (x0, lo0);
                lo1 = _mm_min_ps (x1, lo1);
                hi0 = _mm_max_ps (x0, hi0);
                hi1 = _mm_max_ps (x1, hi1);
            }

            alignas (16) float lo[8], hi[8];
            _mm_store_ps (lo, lo0);
            _mm_store_ps (lo + 4, lo1);
            _mm_store_ps (hi, hi0);
            _mm_store_ps (hi + 4, hi1);
            for (int k = 0; k < 8; ++k)
            {
                mn = lo[k] < mn ? lo[k] : mn;
                mx = mx < hi[k] ? hi[k] : mx;
            }
        }
       #endif

        for (; j < count; ++j)
        {
            const float x = v[j];
            if constexpr (Store)
                out[j] = x;
            mn = x < mn ? x : mn;
            mx = mx < x ? x : mx;
        }
    }
}

void RetrograbProcessor::captureBlock (const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    const int length = getRingLength();
    const float* inL = buffer.getReadPointer (0);
    const float* inR = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : inL;

    const auto counter = writeCounter.load();
    const int start = (int) (counter % length);
    writeLimit.store (counter + n, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release); // the limit is seen before any frame it covers
    float* r0 = ring.getWritePointer (0); // also marks the ring as holding data
    float* r1 = ring.getWritePointer (1);
    const int mode = inputMode.load();
    const auto hostStart = hostPositionNow();

    int w = start;
    for (int i = 0; i < n;)
    {
        // A segment stays inside one overview block and before the ring end.
        const int seg = juce::jmin (n - i, length - w, overviewBlockFrames - w % overviewBlockFrames);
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
        if (w % overviewBlockFrames == 0)
            hostPositions[(size_t) block] = hostStart == noHostPosition ? noHostPosition : hostStart + i;

        // The peaks are folded in the same pass that copies the frames in.
        if (mode == 1)
        {
            for (int j = 0; j < seg; ++j)
                a[j] = (inL[i + j] + inR[i + j]) * 0.5f;
            foldMinMax<false> (a, a, seg, accPeaks[0], accPeaks[1]);
            foldMinMax<true> (a, b, seg, accPeaks[2], accPeaks[3]);
        }
        else
        {
            const float* srcA = mode == 3 ? inR + i : inL + i;
            const float* srcB = (mode == 2 || mode == 3) ? srcA : inR + i;
            foldMinMax<true> (srcA, a, seg, accPeaks[0], accPeaks[1]);
            foldMinMax<true> (srcB, b, seg, accPeaks[2], accPeaks[3]);
        }

        w += seg;
        if (w == length)
            w = 0;
        i += seg;
    }

    std::copy (accPeaks.begin(), accPeaks.end(), overview.begin() + (ptrdiff_t) accBlock * 4);
    writeCounter.store (counter + n);
    pushToDisk (start, n);
}

juce::int64 RetrograbProcessor::hostPositionNow() const noexcept
{
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition(); position.hasValue() && position->getIsPlaying())
            if (const auto samples = position->getTimeInSamples(); samples.hasValue() && *samples >= 0)
                return *samples;

    return noHostPosition;
}

void RetrograbProcessor::pushToDisk (int startIndex, int numFrames)
{
    const int length = getRingLength();
    // A block longer than the ring left only its last ringLength frames there.
    const int count = juce::jmin (numFrames, length);
    const auto first = (int) (((juce::int64) startIndex + numFrames - count) % length);
    const int m = juce::jmin (count, length - first);

    diskRecorder.push (ring.getReadPointer (0, first), ring.getReadPointer (1, first), m);
    if (count > m)
        diskRecorder.push (ring.getReadPointer (0), ring.getReadPointer (1), count - m);
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new RetrograbProcessor();
}
