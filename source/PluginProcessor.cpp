#include "PluginProcessor.h"
#include "PluginEditor.h"
#include "SafeMath.h"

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

void RetrograbProcessor::reallocate()
{
    const int length = retrograb::ringLengthFor (sampleRate.load(), duration.load());

    if (ring.getNumChannels() != 2 || ring.getNumSamples() != length)
        ring.setSize (2, length, false, false, false);

    ring.clear();

    overviewBlocks = length / overviewBlockFrames + 2;
    overview.assign ((size_t) overviewBlocks * 4, 0.0f);

    accBlock = 0;
    accPeaks.fill (0.0f);

    writeCounter = 0;
    previewPos = -1;
}

void RetrograbProcessor::applyDuration (double newDuration)
{
    if (newDuration == duration.load())
        return;

    const juce::ScopedLock sl (getCallbackLock());
    duration = newDuration;
    reallocate();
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

void RetrograbProcessor::captureBlock (const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    const int length = getRingLength();
    const float* inL = buffer.getReadPointer (0);
    const float* inR = buffer.getNumChannels() > 1 ? buffer.getReadPointer (1) : inL;

    const auto counter = writeCounter.load();
    const int start = (int) (counter % length);
    float* r0 = ring.getWritePointer (0); // also marks the ring as holding data
    float* r1 = ring.getWritePointer (1);
    const int mode = inputMode.load();

    int w = start;
    for (int i = 0; i < n;)
    {
        // A segment stays inside one overview block and before the ring end.
        const int seg = juce::jmin (n - i, length - w, overviewBlockFrames - w % overviewBlockFrames);
        float* a = r0 + w;
        float* b = r1 + w;

        switch (mode)
        {
            case 1:
                for (int j = 0; j < seg; ++j)
                    a[j] = b[j] = (inL[i + j] + inR[i + j]) * 0.5f;
                break;
            case 2:
                std::copy (inL + i, inL + i + seg, a);
                std::copy (inL + i, inL + i + seg, b);
                break;
            case 3:
                std::copy (inR + i, inR + i + seg, a);
                std::copy (inR + i, inR + i + seg, b);
                break;
            default:
                std::copy (inL + i, inL + i + seg, a);
                std::copy (inR + i, inR + i + seg, b);
                break;
        }

        const int block = w / overviewBlockFrames;
        if (block != accBlock)
        {
            std::copy (accPeaks.begin(), accPeaks.end(), overview.begin() + (ptrdiff_t) accBlock * 4);
            accPeaks.fill (0.0f);
            accBlock = block;
        }

        foldSegment (a, b, seg);

        w += seg;
        if (w == length)
            w = 0;
        i += seg;
    }

    std::copy (accPeaks.begin(), accPeaks.end(), overview.begin() + (ptrdiff_t) accBlock * 4);
    writeCounter.store (counter + n);
    pushToDisk (start, n);
}

void RetrograbProcessor::foldSegment (const float* a, const float* b, int count)
{
    // Same order and comparison as folding frame by frame, so NaN and signed
    // zeros give exactly the per-frame result.
    float minA = accPeaks[0], maxA = accPeaks[1], minB = accPeaks[2], maxB = accPeaks[3];

    for (int j = 0; j < count; ++j)
    {
        minA = a[j] < minA ? a[j] : minA;
        maxA = maxA < a[j] ? a[j] : maxA;
        minB = b[j] < minB ? b[j] : minB;
        maxB = maxB < b[j] ? b[j] : maxB;
    }

    accPeaks = { minA, maxA, minB, maxB };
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
