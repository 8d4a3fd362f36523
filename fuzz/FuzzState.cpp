// Feeds arbitrary bytes to the plug-in's state loader, then runs everything
// that consumes the loaded settings: the posted ring resize, the editor's
// resize, timer and renderer hooks, the menu, a paint, a block of audio, the
// recorder taking the folder, and a save.
#include "editor/PluginEditor.h"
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
            proc.prepareToPlay (1000.0, 64); // small rates keep wild loop lengths cheap
            editor.reset (dynamic_cast<RetrograbEditor*> (proc.createEditorIfNeeded()));
            // Nothing a state names may open anything on this machine.
            editor->openFolder = [] (const juce::String&, std::function<void (bool)> onDone) { if (onDone != nullptr) onDone (true); };
            editor->openInBrowser = [] (const juce::String&, std::function<void (bool)> onDone) { if (onDone != nullptr) onDone (true); };
            sandbox.deleteRecursively();
        }

        ~Rig()
        {
            proc.diskRecorder.setFolder ({});
            proc.editorBeingDeleted (editor.get());
            editor.reset();
        }

        juce::ScopedJuceInitialiser_GUI juce;
        RetrograbProcessor proc;
        std::unique_ptr<RetrograbEditor> editor;
        // The recorder writes whatever folder a state names, but only under here.
        juce::File sandbox = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                 .getChildFile ("retrograb-fuzz-" + juce::String ((int) ::getpid()));
        int runs = 0;
    };
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static Rig rig;
    auto& proc = rig.proc;

    proc.setStateInformation (data, (int) size);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);

    const auto loaded = proc.diskRecorder.getFolder();
    proc.diskRecorder.setFolder (loaded.isEmpty() ? juce::String() : rig.sandbox.getChildFile (loaded.trimCharactersAtStart ("/")).getFullPathName());

    const auto menu = rig.editor->buildMenu();
    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        juce::ignoreUnused (it.getItem().text.length());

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

    // Now and then the recorder gets a moment to act on the folder, and what
    // it made is cleared away.
    if (++rig.runs % 200 == 0)
    {
        juce::Thread::sleep (120);
        proc.diskRecorder.setFolder ({});
        juce::Thread::sleep (120);
        rig.sandbox.deleteRecursively();
    }
    return 0;
}
