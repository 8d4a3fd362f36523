// The History view: switching to it and back.
#include "PluginEditor.h"

// Builds the History view the first time it is shown and keeps it afterwards. Hiding it before
// then does nothing.
void RetrograbEditor::showHistory (bool shown)
{
    if (shown && historyStrip == nullptr)
    {
        // The view reaches the editor only through these callbacks here. They capture this, so the
        // editor has to outlive the strip.
        HistoryStrip::Host host;
        host.showMenu = [this] { showMenu(); };
        host.showNotice = [this] (const juce::String& text) { showNotice (text); };
        host.drawMessages = [this] (juce::Graphics& g, juce::Rectangle<int> strip) { drawStripMessages (g, strip); };
        host.startExternalDrag = [this] (const juce::String& path) { startExternalDrag (path); };
        host.clipsFolder = [this] { return clipsFolder(); };
        host.clipStreamOpener = [this] { return retrograb::clip::StreamOpener (openClipStream); };
        historyStrip = std::make_unique<HistoryStrip> (processorRef, std::move (host));

        // A press there is the user acting too.
        struct Presses : juce::MouseListener
        {
            explicit Presses (RetrograbEditor& e) : editor (e) {}
            void mouseDown (const juce::MouseEvent&) override { editor.userActed(); }
            RetrograbEditor& editor;
        };
        historyPresses = std::make_unique<Presses> (*this);
        // False limits the listener to presses on the strip itself, leaving out those on its child
        // components.
        historyStrip->addMouseListener (historyPresses.get(), false);
        // Added without being made visible; setVisible below decides that on each call.
        addChildComponent (*historyStrip, 0); // behind the news dot
        historyStrip->setBounds (getLocalBounds());
    }

    if (historyStrip == nullptr)
        return;

    // The loop view's preview and press end with it.
    if (shown && previewHeld)
    {
        previewHeld = false;
        processorRef.engine.stopPreview();
    }

    historyStrip->setVisible (shown);
    if (shown)
        historyStrip->tick();
    else
        repaint();
}
