// Feeds arbitrary datagrams to the OSC handler through the loopback socket it
// listens on, as any local process could, and lets the commands that get
// through run against a live processor: saves into a private folder, marks,
// the rate limit. The packet parser is JUCE's; the handler, its checks and
// what they drive are ours.
#include "capture/HandsFree.h"
#include "capture/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

namespace
{
    struct Rig
    {
        Rig()
        {
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            proc.diskRecorder.setFolder ({});
            proc.prepareToPlay (1000.0, 64);
            proc.handsFree->clipsFolder = [this] { return folder; };
            juce::AudioBuffer<float> block (2, 64);
            block.clear();
            juce::MidiBuffer midi;
            for (int i = 0; i < 40; ++i)
                proc.processBlock (block, midi);
            port = proc.handsFree->oscStatus().fromLastOccurrenceOf (":", false, false).getIntValue();
        }

        ~Rig() { folder.deleteRecursively(); }

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        juce::DatagramSocket sender;
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("retrograb-fuzz-osc-" + juce::String ((int) ::getpid()));
        int port = 0;
        int runs = 0;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    if (rig.port == 0 || size == 0 || size > 65000)
        return 0;

    rig.sender.write ("127.0.0.1", rig.port, data, (int) size);
    // The receiving thread parses it; what it posts runs here.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2);

    if (++rig.runs % 500 == 0)
        rig.folder.deleteRecursively();
    return 0;
}
