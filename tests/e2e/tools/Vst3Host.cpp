// A minimal VST3 host: loads one plug-in bundle, feeds it the test signal in
// blocks of changing size (as real hosts do) and checks that every output
// sample equals its input sample. What the plug-in records on its own is
// checked by the caller from the files it leaves behind.
//
//   retrograb_vst3_host BUNDLE.vst3 TONES [triggers note|cc]
//
// With "triggers", the plug-in's state gets a Save Last length of 2 s and
// learned triggers of the kind asked for: notes 62 (save) and 60 (mark), or
// controllers 64 (save) and 65 (mark), on channel 1. The host sends them at
// odd offsets inside blocks and prints the absolute frames it sent them at
// (mark_frame, save_frame).
//
// A host hands a VST3 plug-in a controller as a change of the parameter the
// plug-in's IMidiMapping names for it, at the controller's offset in the
// block. JUCE's hosting does the mapping but puts every change at offset 0,
// so in the triggers runs the host calls the plug-in's IAudioProcessor::process
// itself, with the changes (and the notes) at their offsets. The parameter a
// controller maps to is found through JUCE's hosting of the first blocks.
//
// Prints key=value lines; exits 0 when the audio came through unchanged,
// 1 when it did not, 2 when the plug-in could not be run at all.

#include "TestSignal.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace
{
    namespace vst = Steinberg::Vst;

    constexpr double sampleRate = 48000.0;
    constexpr int maxBlock = 1024;
    constexpr int blockSizes[] = { 512, 441, 1024, 64, 1, 777 };

    int fail (const juce::String& message)
    {
        std::cout << "error=" << message << std::endl;
        return 2;
    }

    /** A MIDI message the host sends inside one block. */
    struct Event
    {
        size_t block;
        int offset;
        juce::MidiMessage message;
        const char* name; // printed with its absolute frame; null for none
    };

    /** The COM part every host-side object shares: it lives on the host's
        stack, so counting references would only hide a plug-in keeping one. */
    template <typename Interface>
    struct HostObject : Interface
    {
        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID wanted, void** obj) override
        {
            if (Steinberg::FUnknownPrivate::iidEqual (wanted, Interface::iid)
                || Steinberg::FUnknownPrivate::iidEqual (wanted, Steinberg::FUnknown::iid))
            {
                *obj = static_cast<Interface*> (this);
                return Steinberg::kResultOk;
            }
            *obj = nullptr;
            return Steinberg::kNoInterface;
        }
        Steinberg::uint32 PLUGIN_API addRef() override { return 1; }
        Steinberg::uint32 PLUGIN_API release() override { return 1; }
    };

    struct EventList final : HostObject<vst::IEventList>
    {
        std::vector<vst::Event> events;

        Steinberg::int32 PLUGIN_API getEventCount() override { return (Steinberg::int32) events.size(); }
        Steinberg::tresult PLUGIN_API getEvent (Steinberg::int32 index, vst::Event& e) override
        {
            if (index < 0 || (size_t) index >= events.size())
                return Steinberg::kInvalidArgument;
            e = events[(size_t) index];
            return Steinberg::kResultOk;
        }
        Steinberg::tresult PLUGIN_API addEvent (vst::Event& e) override
        {
            events.push_back (e);
            return Steinberg::kResultOk;
        }
    };

    struct ValueQueue final : HostObject<vst::IParamValueQueue>
    {
        explicit ValueQueue (vst::ParamID idIn) : id (idIn) {}

        vst::ParamID id;
        std::vector<std::pair<Steinberg::int32, vst::ParamValue>> points;

        vst::ParamID PLUGIN_API getParameterId() override { return id; }
        Steinberg::int32 PLUGIN_API getPointCount() override { return (Steinberg::int32) points.size(); }
        Steinberg::tresult PLUGIN_API getPoint (Steinberg::int32 index, Steinberg::int32& offset, vst::ParamValue& value) override
        {
            if (index < 0 || (size_t) index >= points.size())
                return Steinberg::kInvalidArgument;
            std::tie (offset, value) = points[(size_t) index];
            return Steinberg::kResultOk;
        }
        Steinberg::tresult PLUGIN_API addPoint (Steinberg::int32 offset, vst::ParamValue value, Steinberg::int32& index) override
        {
            index = (Steinberg::int32) points.size();
            points.emplace_back (offset, value);
            return Steinberg::kResultOk;
        }
    };

    struct ParameterChanges final : HostObject<vst::IParameterChanges>
    {
        std::vector<std::unique_ptr<ValueQueue>> queues;

        Steinberg::int32 PLUGIN_API getParameterCount() override { return (Steinberg::int32) queues.size(); }
        vst::IParamValueQueue* PLUGIN_API getParameterData (Steinberg::int32 index) override
        {
            return index >= 0 && (size_t) index < queues.size() ? queues[(size_t) index].get() : nullptr;
        }
        vst::IParamValueQueue* PLUGIN_API addParameterData (const vst::ParamID& id, Steinberg::int32& index) override
        {
            for (size_t i = 0; i < queues.size(); ++i)
                if (queues[i]->id == id)
                {
                    index = (Steinberg::int32) i;
                    return queues[i].get();
                }
            index = (Steinberg::int32) queues.size();
            queues.push_back (std::make_unique<ValueQueue> (id));
            return queues.back().get();
        }
    };

    /** MIDI messages in one block, at their offsets. */
    using BlockMidi = std::vector<std::pair<int, juce::MidiMessage>>;

    /** Calls the plug-in's IAudioProcessor::process as a host does, with
        notes as events and controllers as changes of the parameters they map
        to, each at its offset in the block. */
    class DirectProcess
    {
    public:
        static std::unique_ptr<DirectProcess> of (juce::AudioPluginInstance& plugin)
        {
            struct Visitor : juce::ExtensionsVisitor
            {
                void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
                vst::IComponent* component = nullptr;
            } visitor;
            plugin.getExtensions (visitor);

            vst::IAudioProcessor* processor = nullptr;
            if (visitor.component == nullptr
                || visitor.component->queryInterface (vst::IAudioProcessor::iid, (void**) &processor) != Steinberg::kResultOk
                || processor == nullptr)
                return nullptr;
            return std::unique_ptr<DirectProcess> (new DirectProcess (*processor));
        }

        /** controller number -> the parameter it maps to, on channel 1. */
        std::map<int, vst::ParamID> controllerParams;

        bool process (juce::AudioBuffer<float>& buffer, const BlockMidi& midi)
        {
            EventList events;
            ParameterChanges changes;
            for (const auto& [offset, m] : midi)
            {
                if (m.isController())
                {
                    const auto param = controllerParams.find (m.getControllerNumber());
                    if (param == controllerParams.end())
                        return false;
                    Steinberg::int32 index = 0, point = 0;
                    changes.addParameterData (param->second, index)->addPoint (offset, m.getControllerValue() / 127.0, point);
                }
                else if (m.isNoteOnOrOff())
                {
                    vst::Event e {};
                    e.sampleOffset = offset;
                    if (m.isNoteOn())
                    {
                        e.type = vst::Event::kNoteOnEvent;
                        e.noteOn = { (Steinberg::int16) (m.getChannel() - 1), (Steinberg::int16) m.getNoteNumber(), 0.0f, m.getFloatVelocity(), 0, -1 };
                    }
                    else
                    {
                        e.type = vst::Event::kNoteOffEvent;
                        e.noteOff = { (Steinberg::int16) (m.getChannel() - 1), (Steinberg::int16) m.getNoteNumber(), 0.0f, -1, 0.0f };
                    }
                    events.addEvent (e);
                }
            }

            // The output goes to buffers of its own and is copied back, so a
            // plug-in that only passed its input pointers on would not pass.
            const int n = buffer.getNumSamples();
            output.setSize (2, n, false, false, true);
            output.clear();
            float* in[] = { buffer.getWritePointer (0), buffer.getWritePointer (1) };
            float* out[] = { output.getWritePointer (0), output.getWritePointer (1) };
            vst::AudioBusBuffers inBus, outBus;
            inBus.numChannels = outBus.numChannels = 2;
            inBus.channelBuffers32 = in;
            outBus.channelBuffers32 = out;

            vst::ProcessData data;
            data.processMode = vst::kRealtime;
            data.symbolicSampleSize = vst::kSample32;
            data.numSamples = n;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inBus;
            data.outputs = &outBus;
            data.inputParameterChanges = &changes;
            data.inputEvents = &events;

            if (processor->process (data) != Steinberg::kResultOk)
                return false;
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, output, ch, 0, n);
            return true;
        }

    private:
        explicit DirectProcess (vst::IAudioProcessor& p) : processor (&p) {}

        struct Release
        {
            void operator() (vst::IAudioProcessor* p) const { p->release(); }
        };
        std::unique_ptr<vst::IAudioProcessor, Release> processor;
        juce::AudioBuffer<float> output { 2, maxBlock };
    };

    /** Notes the parameters a block through JUCE's hosting changed. */
    struct ChangeWatch final : juce::AudioProcessorParameter::Listener
    {
        void parameterValueChanged (int index, float) override { changed.push_back (index); }
        void parameterGestureChanged (int, bool) override {}
        std::vector<int> changed;
    };

    using ProcessFn = std::function<bool (size_t block, juce::AudioBuffer<float>&, const BlockMidi&)>;

    /** Runs the signal through process; returns how many samples came out
        changed, or nothing when the plug-in refused a block. */
    std::optional<juce::int64> runSignal (int channels, const e2e::StereoSignal& signal, juce::int64 tailFrames,
                                          const std::vector<Event>& events, const ProcessFn& process)
    {
        const juce::int64 total = signal.frames() + tailFrames;

        juce::AudioBuffer<float> buffer (channels, maxBlock);
        juce::int64 mismatches = 0;
        size_t nextSize = 0;

        auto input = [&signal] (int ch, juce::int64 f) {
            if (f >= signal.frames())
                return 0.0f;
            return ch == 0 ? signal.left[(size_t) f] : signal.right[(size_t) f];
        };

        for (juce::int64 pos = 0; pos < total;)
        {
            const size_t block = nextSize;
            const int n = (int) juce::jmin ((juce::int64) blockSizes[nextSize++ % std::size (blockSizes)], total - pos);
            buffer.setSize (channels, n, false, false, true);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, input (ch, pos + i));

            BlockMidi midi;
            for (const auto& e : events)
                if (e.block == block && e.offset < n)
                {
                    midi.emplace_back (e.offset, e.message);
                    if (e.name != nullptr)
                        std::cout << e.name << "=" << pos + e.offset << std::endl;
                }

            if (! process (block, buffer, midi))
                return std::nullopt;

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    if (buffer.getSample (ch, i) != input (ch, pos + i))
                        ++mismatches;

            pos += n;
        }

        return mismatches;
    }

    /** Which triggers a run learns. */
    struct TriggerKind
    {
        const char* name;
        int kind; // as the state packs it: 1 a note, 2 a controller
        int saveNumber, markNumber;
    };

    constexpr TriggerKind triggerKinds[] = { { "note", 1, 62, 60 }, { "cc", 2, 64, 65 } };

    /** Gives the plug-in's state the trigger settings of the "triggers" run,
        as a host restoring a session would: JUCE's host keeps the plug-in's
        own state block, base64 in the IComponent element of its XML. */
    bool learnTriggers (juce::AudioPluginInstance& plugin, const TriggerKind& kind)
    {
        juce::MemoryBlock state;
        plugin.getStateInformation (state);
        auto xml = juce::AudioPluginInstance::getXmlFromBinary (state.getData(), (int) state.getSize());
        auto* component = xml != nullptr ? xml->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock block;
        if (component == nullptr || ! block.fromBase64Encoding (component->getAllSubText()))
            return false;

        auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());
        if (! tree.hasType ("Retrograb"))
            return false;

        // Packed as kind << 16 | channel << 8 | number.
        tree.setProperty ("saveLastSeconds", 2.0, nullptr);
        tree.setProperty ("midiSaveTrigger", (kind.kind << 16) | (1 << 8) | kind.saveNumber, nullptr);
        tree.setProperty ("midiMarkTrigger", (kind.kind << 16) | (1 << 8) | kind.markNumber, nullptr);
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        component->deleteAllTextElements();
        component->addTextElement (out.getMemoryBlock().toBase64Encoding());

        juce::MemoryBlock changed;
        juce::AudioPluginInstance::copyXmlToBinary (*xml, changed);
        plugin.setStateInformation (changed.getData(), (int) changed.getSize());
        return true;
    }

    /** A press and a release of a trigger, as the kind sends them. */
    std::pair<juce::MidiMessage, juce::MidiMessage> pressOf (const TriggerKind& kind, int number)
    {
        if (kind.kind == 1)
            return { juce::MidiMessage::noteOn (1, number, (juce::uint8) 100), juce::MidiMessage::noteOff (1, number) };
        return { juce::MidiMessage::controllerEvent (1, number, 127), juce::MidiMessage::controllerEvent (1, number, 0) };
    }

    int run (const juce::String& bundle, int tones, const TriggerKind* triggers)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundle);

        if (types.size() != 1)
            return fail ("expected one plug-in in the bundle, found " + juce::String (types.size()));

        const auto& desc = *types[0];
        std::cout << "name=" << desc.name << "\nmanufacturer=" << desc.manufacturerName
                  << "\nversion=" << desc.version << "\ninputs=" << desc.numInputChannels
                  << "\noutputs=" << desc.numOutputChannels << std::endl;

        juce::String error;
        auto plugin = format.createInstanceFromDescription (desc, sampleRate, maxBlock, error);
        if (plugin == nullptr)
            return fail ("cannot create the plug-in: " + error);

        plugin->enableAllBuses();
        if (plugin->getTotalNumInputChannels() != 2 || plugin->getTotalNumOutputChannels() != 2
            || plugin->getBusCount (true) != 1 || plugin->getBusCount (false) != 1)
            return fail ("the plug-in is not one stereo bus in and out");

        plugin->setRateAndBufferSizeDetails (sampleRate, maxBlock);
        plugin->prepareToPlay (sampleRate, maxBlock);

        std::vector<Event> events;
        std::unique_ptr<DirectProcess> direct;
        ChangeWatch watch;
        if (triggers != nullptr)
        {
            if (! learnTriggers (*plugin, *triggers))
                return fail ("the plug-in's state could not be read");
            direct = DirectProcess::of (*plugin);
            if (direct == nullptr)
                return fail ("the plug-in has no IAudioProcessor");

            const auto [markOn, markOff] = pressOf (*triggers, triggers->markNumber);
            const auto [saveOn, saveOff] = pressOf (*triggers, triggers->saveNumber);
            // Each controller at 0 (no press) in a block of its own through JUCE,
            // to see which parameter it changes; then, mid-signal, in blocks of
            // 1024 and 777 frames (block sizes repeat every six), the presses.
            events = { { 0, 0, juce::MidiMessage::controllerEvent (1, triggers->saveNumber, 0), nullptr },
                       { 1, 0, juce::MidiMessage::controllerEvent (1, triggers->markNumber, 0), nullptr },
                       { 242, 301, markOn, "mark_frame" },
                       { 244, 0, markOff, nullptr },
                       { 365, 613, saveOn, "save_frame" },
                       { 366, 17, saveOff, nullptr } };
            if (triggers->kind != 2)
                events.erase (events.begin(), events.begin() + 2);
            for (auto* p : plugin->getParameters())
                p->addListener (&watch);
        }

        // Blocks that go through JUCE's hosting: all of them, or in the triggers
        // runs the first two, which find the controllers' parameters.
        const size_t throughJuce = triggers != nullptr ? 2 : std::numeric_limits<size_t>::max();
        juce::MidiBuffer midi;
        juce::String problem = "the plug-in did not process a block";
        const auto process = [&] (size_t block, juce::AudioBuffer<float>& buffer, const BlockMidi& inBlock) {
            if (block >= throughJuce)
                return direct->process (buffer, inBlock);

            midi.clear();
            for (const auto& [offset, m] : inBlock)
                midi.addEvent (m, offset);
            watch.changed.clear();
            plugin->processBlock (buffer, midi);

            for (const auto& [offset, m] : inBlock)
                if (m.isController())
                {
                    const std::set<int> changed (watch.changed.begin(), watch.changed.end());
                    auto* param = changed.size() == 1 ? plugin->getHostedParameter (*changed.begin()) : nullptr;
                    if (param == nullptr)
                    {
                        problem = "controller " + juce::String (m.getControllerNumber()) + " changed "
                                  + juce::String ((int) changed.size()) + " parameters, not one";
                        return false;
                    }
                    direct->controllerParams[m.getControllerNumber()] = (vst::ParamID) param->getParameterID().getLargeIntValue();
                }
            return true;
        };

        const auto signal = e2e::makeSignal ((int) sampleRate, tones);
        const juce::int64 tail = (juce::int64) sampleRate / 4;
        const auto mismatches = runSignal (plugin->getTotalNumOutputChannels(), signal, tail, events, process);
        if (! mismatches.has_value())
            return fail (problem);
        std::cout << "frames=" << signal.frames() + tail << "\nmismatches=" << *mismatches << std::endl;

        // The plug-in's recorder drains its queue in the background; give it
        // time before the plug-in (and the file it writes) is closed.
        juce::Thread::sleep (1500);
        plugin->releaseResources();
        direct = nullptr;
        plugin = nullptr;

        return *mismatches == 0 ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    const TriggerKind* triggers = nullptr;
    if (argc == 5 && juce::String (argv[3]) == "triggers")
        for (const auto& kind : triggerKinds)
            if (juce::String (argv[4]) == kind.name)
                triggers = &kind;

    if (argc != 3 && triggers == nullptr)
    {
        std::cerr << "usage: " << argv[0] << " BUNDLE.vst3 TONES [triggers note|cc]" << std::endl;
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return run (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getFullPathName(), std::atoi (argv[2]), triggers);
}
