// A window that starts an operating-system drag of one file when the mouse is
// dragged inside it, the way the Retrograb strip hands out clips. Used to
// prove that drops reach the drop target under the test display before the
// product is blamed for a missing one.
//
//   retrograb_drag_source --file PATH [--bounds X,Y,W,H]
//
// Prints "drag started" (or "drag refused") and "drag finished" on stdout.

#include "ToolWindow.h"

#include <iostream>

namespace
{
    class DragArea : public juce::Component
    {
    public:
        explicit DragArea (juce::String pathToDrag) : path (std::move (pathToDrag)) {}

        void mouseDown (const juce::MouseEvent&) override { dragging = false; }

        void mouseDrag (const juce::MouseEvent& e) override
        {
            if (dragging || e.getDistanceFromDragStart() < 5)
                return;

            dragging = true;
            const bool started = juce::DragAndDropContainer::performExternalDragDropOfFiles (
                { path }, false, this, [] { std::cout << "drag finished" << std::endl; });
            std::cout << (started ? "drag started" : "drag refused") << std::endl;
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colours::darkblue);
            g.setColour (juce::Colours::white);
            g.drawFittedText ("Drag from here: " + path, getLocalBounds().reduced (8), juce::Justification::centred, 3);
        }

    private:
        juce::String path;
        bool dragging = false;
    };

    class DragSourceApp : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "Retrograb drag source"; }
        const juce::String getApplicationVersion() override { return "1.0.0"; }
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override
        {
            const auto args = getCommandLineParameterArray();
            const int i = args.indexOf ("--file");
            const auto path = i >= 0 ? args[i + 1] : juce::String();

            window = std::make_unique<e2e::ToolWindow> (getApplicationName(),
                                                        new DragArea (path),
                                                        e2e::boundsFromCommandLine ({ 100, 400, 400, 300 }));
        }

        void shutdown() override { window = nullptr; }

    private:
        std::unique_ptr<e2e::ToolWindow> window;
    };
}

START_JUCE_APPLICATION (DragSourceApp)
