// A minimal VST3 host: loads one plug-in bundle, feeds it the test signal in
// blocks of changing size (as real hosts do) and checks that every output
// sample equals its input sample. What the plug-in records on its own is
// checked by the caller from the files it leaves behind.
//
//   retrograb_vst3_host BUNDLE.vst3 TONES [triggers]
//
// With "triggers", the plug-in's state gets a Save Last length of 2 s and
// notes as its triggers (62 on channel 1 saves, 60 marks); the host sends
// them at odd offsets inside blocks and prints the absolute frames it sent
// them at (mark_frame, save_frame). Notes, not a controller: JUCE's host
// hands a controller to a VST3 plug-in as a parameter change at the block's
// start, so its offset would not reach the plug-in from here.
//
// Prints key=value lines; exits 0 when the audio came through unchanged,
// 1 when it did not, 2 when the plug-in could not be run at all.

#include "TestSignal.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <iostream>
#include <iterator>

namespace
{
    constexpr double sampleRate = 48000.0;
    constexpr int maxBlock = 1024;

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

    /** Runs the signal through the plug-in; returns how many samples came out changed. */
    juce::int64 runSignal (juce::AudioPluginInstance& plugin, const e2e::StereoSignal& signal, juce::int64 tailFrames,
                           const std::vector<Event>& events = {})
    {
        static constexpr int blockSizes[] = { 512, 441, 1024, 64, 1, 777 };
        const juce::int64 total = signal.frames() + tailFrames;
        const int channels = plugin.getTotalNumOutputChannels();

        juce::AudioBuffer<float> buffer (channels, maxBlock);
        juce::MidiBuffer midi;
        juce::int64 mismatches = 0;
        size_t nextSize = 0;

        auto input = [&signal] (int ch, juce::int64 f)
        {
            if (f >= signal.frames())
                return 0.0f;
            return ch == 0 ? signal.left[(size_t) f] : signal.right[(size_t) f];
        };

        for (juce::int64 pos = 0; pos < total;)
        {
            const int n = (int) juce::jmin ((juce::int64) blockSizes[nextSize++ % std::size (blockSizes)], total - pos);
            buffer.setSize (channels, n, false, false, true);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    buffer.setSample (ch, i, input (ch, pos + i));

            midi.clear();
            for (const auto& e : events)
                if (e.block == nextSize - 1 && e.offset < n)
                {
                    midi.addEvent (e.message, e.offset);
                    if (e.name != nullptr)
                        std::cout << e.name << "=" << pos + e.offset << std::endl;
                }

            plugin.processBlock (buffer, midi);

            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < n; ++i)
                    if (buffer.getSample (ch, i) != input (ch, pos + i))
                        ++mismatches;

            pos += n;
        }

        return mismatches;
    }

    /** Gives the plug-in's state the trigger settings of the "triggers" run,
        as a host restoring a session would: JUCE's host keeps the plug-in's
        own state block, base64 in the IComponent element of its XML. */
    bool learnTriggers (juce::AudioPluginInstance& plugin)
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

        // Packed as kind << 16 | channel << 8 | number; kind 1 a note, 2 a controller.
        tree.setProperty ("saveLastSeconds", 2.0, nullptr);
        tree.setProperty ("midiSaveTrigger", (1 << 16) | (1 << 8) | 62, nullptr);
        tree.setProperty ("midiMarkTrigger", (1 << 16) | (1 << 8) | 60, nullptr);
        juce::MemoryOutputStream out;
        tree.writeToStream (out);
        component->deleteAllTextElements();
        component->addTextElement (out.getMemoryBlock().toBase64Encoding());

        juce::MemoryBlock changed;
        juce::AudioPluginInstance::copyXmlToBinary (*xml, changed);
        plugin.setStateInformation (changed.getData(), (int) changed.getSize());
        return true;
    }

    int run (const juce::String& bundle, int tones, bool triggers)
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
        if (plugin->getTotalNumInputChannels() != 2 || plugin->getTotalNumOutputChannels() != 2)
            return fail ("the plug-in is not stereo in and out");

        plugin->setRateAndBufferSizeDetails (sampleRate, maxBlock);
        plugin->prepareToPlay (sampleRate, maxBlock);

        std::vector<Event> events;
        if (triggers)
        {
            if (! learnTriggers (*plugin))
                return fail ("the plug-in's state could not be read");
            // Mid-signal, in blocks of 1024 and 777 frames (block sizes repeat every six).
            events = { { 242, 301, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), "mark_frame" },
                       { 244, 0, juce::MidiMessage::noteOff (1, 60), nullptr },
                       { 365, 613, juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), "save_frame" },
                       { 366, 17, juce::MidiMessage::noteOff (1, 62), nullptr } };
        }

        const auto signal = e2e::makeSignal ((int) sampleRate, tones);
        const juce::int64 tail = (juce::int64) sampleRate / 4;
        const auto mismatches = runSignal (*plugin, signal, tail, events);
        std::cout << "frames=" << signal.frames() + tail << "\nmismatches=" << mismatches << std::endl;

        // The plug-in's recorder drains its queue in the background; give it
        // time before the plug-in (and the file it writes) is closed.
        juce::Thread::sleep (1500);
        plugin->releaseResources();
        plugin = nullptr;

        return mismatches == 0 ? 0 : 1;
    }
}

int main (int argc, char** argv)
{
    const bool triggers = argc == 4 && juce::String (argv[3]) == "triggers";
    if (argc != 3 && ! triggers)
    {
        std::cerr << "usage: " << argv[0] << " BUNDLE.vst3 TONES [triggers]" << std::endl;
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return run (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getFullPathName(), std::atoi (argv[2]), triggers);
}
