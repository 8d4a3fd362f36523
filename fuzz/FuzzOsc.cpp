// Feeds arbitrary datagrams to the OSC handler, as any local process could
// send them to its loopback socket, and lets the commands that get through
// run against a live processor: saves into a private folder, marks, the rate
// limit.
#include "control/HandsFree.h"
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
        }

        ~Rig() { folder.deleteRecursively(); }

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                .getChildFile ("retrograb-fuzz-osc-" + juce::String ((int) ::getpid()));
        int runs = 0;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    rig.proc.handsFree->takeOscPacket (data, size);
    // What a command posts runs here.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    if (++rig.runs % 500 == 0)
        rig.folder.deleteRecursively();
    return 0;
}
