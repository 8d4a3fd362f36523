/*
 * Connects the host to the capture engine and gathers what the history and clip writers need.
 * Audio blocks and sample rate changes go straight to the engine, with the disk recorder told of a
 * new rate separately. The history and clip queries run on demand: each takes a snapshot of the
 * engine's ring and adds what the engine does not know, the auto-saved files or the marks.
 */
#include "PluginProcessor.h"
#include "ProcessorSources.h"
#include "control/HandsFree.h"
#include "SettingsTable.h"

RetrograbProcessor::RetrograbProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    retrograb::settings::applyDefaults (*this);
    // Null until here and again once the destructor resets it, which is why clipSource checks it.
    handsFree = std::make_unique<retrograb::control::HandsFree> (retrograb::capture::captureSourceOf (*this));
}

RetrograbProcessor::~RetrograbProcessor()
{
    // Posted state tasks must find the processor gone before anything is freed.
    masterReference.clear();
    // Reset by hand, since members outlive the destructor's body and it would otherwise still be
    // running while the ring below is emptied.
    handsFree = nullptr; // its OSC thread reads the counters
    engine.overview.clear();
    engine.overview.shrink_to_fit();
    engine.ring.setSize (0, 0);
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

    // Out is mono or stereo by now, so only mono to mono and stereo to stereo pass; mono into
    // stereo is refused.
    return in == out;
}

void RetrograbProcessor::prepareToPlay (double rate, int)
{
    engine.prepare (rate);

    // Preparing again at the same rate leaves the recorder alone; going from 44100 to 48000 stores
    // the rate and then raises the flag.
    if (rate > 0.0 && rate != diskRecorder.sampleRate.load())
    {
        diskRecorder.sampleRate = rate;
        diskRecorder.changed = true;
    }
}

void RetrograbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // The play head is fetched for each block because JUCE only guarantees it inside this
    // callback.
    engine.process (buffer, midi, getPlayHead(), isNonRealtime());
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
    auto source = engine.clipSource();
    if (handsFree != nullptr)
        for (const auto& m : handsFree->currentMarks())
            source.cues.push_back ({ m.frame, m.label });
    return source;
}
