// A window that accepts file drops from other applications (XDND on Linux)
// and prints each dropped path on stdout, one per line, flushed at once.
// Progress notes go to stderr so stdout carries nothing but paths.
//
//   retrograb_drop_target [--bounds X,Y,W,H]

#include "ToolWindow.h"

#include <iostream>

namespace
{
    // Takes any file drag over its area. The drag callbacks update two fields, which paint() turns
    // into a background colour and a running total, so each of them ends with repaint(). JUCE runs
    // these callbacks and paint() on the message thread, so plain fields need no locking.
    class DropArea : public juce::Component, public juce::FileDragAndDropTarget
    {
    public:
        // Answering false would make JUCE withhold the enter and drop callbacks for that drag.
        bool isInterestedInFileDrag (const juce::StringArray&) override { return true; }

        void fileDragEnter (const juce::StringArray&, int, int) override
        {
            hovering = true;
            std::cerr << "drop target: drag entered" << std::endl;
            repaint();
        }

        void fileDragExit (const juce::StringArray&) override
        {
            hovering = false;
            repaint();
        }

        void filesDropped (const juce::StringArray& files, int, int) override
        {
            // A drop ends the drag without a fileDragExit(), so the highlight must be cleared here
            // too.
            hovering = false;
            for (const auto& f : files)
                std::cout << f << std::endl;
            // Adds the number of files, not one per drop: three files dropped together take the
            // total from 0 to 3.
            drops += files.size();
            repaint();
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (hovering ? juce::Colours::darkgreen : juce::Colours::darkslategrey);
            g.setColour (juce::Colours::white);
            g.drawFittedText ("Drop files here (" + juce::String (drops) + " received)",
                              getLocalBounds(),
                              juce::Justification::centred,
                              2);
        }

    private:
        bool hovering = false;
        int drops = 0;
    };

    class DropTargetApp : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "Retrograb drop target"; }
        const juce::String getApplicationVersion() override { return "1.0.0"; }
        // If false, JUCE would make a second launch quit while another instance is running.
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override
        {
            window = std::make_unique<e2e::ToolWindow> (getApplicationName(),
                                                        new DropArea(),
                                                        e2e::boundsFromCommandLine ({ 700, 400, 400, 300 }));
            // Comes after the window is constructed, so whoever reads stderr can wait for this
            // line before dragging.
            std::cerr << "drop target: ready" << std::endl;
        }

        // JUCE windows must be destroyed here, before the framework shuts down its GUI.
        void shutdown() override { window = nullptr; }

    private:
        std::unique_ptr<e2e::ToolWindow> window;
    };
}

START_JUCE_APPLICATION (DropTargetApp)
