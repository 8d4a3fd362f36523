// Feeds arbitrary bytes to the plug-in's state loader, then runs everything
// that consumes the loaded settings: the posted ring resize, the editor's
// resize, timer and renderer hooks, a paint, a block of audio and a save.
#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <juce_events/juce_events.h>

namespace
{
    struct Rig
    {
        Rig()
        {
            juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
            proc.diskRecorder.setFolder ({});
            proc.prepareToPlay (1000.0, 64); // small rates keep wild loop lengths cheap
            editor.reset (dynamic_cast<RetrograbEditor*> (proc.createEditorIfNeeded()));
        }

        ~Rig()
        {
            proc.editorBeingDeleted (editor.get());
            editor.reset();
        }

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        std::unique_ptr<RetrograbEditor> editor;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    auto& proc = rig.proc;

    proc.setStateInformation (data, (int) size);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    // A state may point the recorder anywhere; the fuzzer never writes files.
    proc.diskRecorder.setFolder ({});

    juce::Image image (juce::Image::RGB, 64, 16, false);
    juce::Graphics g (image);
    rig.editor->paint (g);
    rig.editor->timerCallback();

    juce::AudioBuffer<float> block (2, 64);
    block.clear();
    juce::MidiBuffer midi;
    proc.processBlock (block, midi);

    juce::MemoryBlock saved;
    proc.getStateInformation (saved);
    return 0;
}
