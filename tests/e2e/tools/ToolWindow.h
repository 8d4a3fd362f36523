#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace e2e
{
    /** The window bounds given as --bounds X,Y,W,H, or the fallback. */
    inline juce::Rectangle<int> boundsFromCommandLine (juce::Rectangle<int> fallback)
    {
        const auto args = juce::JUCEApplicationBase::getCommandLineParameterArray();
        const int i = args.indexOf ("--bounds");
        if (i < 0 || i + 1 >= args.size())
            return fallback;

        juce::StringArray parts;
        parts.addTokens (args[i + 1], ",", {});
        if (parts.size() != 4)
            return fallback;

        return { parts[0].getIntValue(), parts[1].getIntValue(), parts[2].getIntValue(), parts[3].getIntValue() };
    }

    /** A plain top-level window at fixed bounds (there is no window manager
        under the test display to place it) that quits the app when closed. */
    class ToolWindow : public juce::DocumentWindow
    {
    public:
        ToolWindow (const juce::String& title, juce::Component* content, juce::Rectangle<int> bounds)
            : juce::DocumentWindow (title, juce::Colours::black, juce::DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (content, false);
            setBounds (bounds);
            setVisible (true);
        }

        void closeButtonPressed() override { juce::JUCEApplication::quit(); }
    };
}
