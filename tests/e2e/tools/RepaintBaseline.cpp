// The CPU floor of a JUCE window repainted whole at a fixed rate, for the
// standalone resource bench: the same size and frame rate as the app, with
// nothing drawn but a fill (or, with --image, one cached RGB picture, the
// least a software-rendered waveform can cost).
#include "ToolWindow.h"

#include <iostream>

namespace
{
    class Strip : public juce::Component, private juce::Timer
    {
    public:
        Strip (int fps, bool drawImage)
            : useImage (drawImage)
        {
            setOpaque (true);
            startTimer (1000 / juce::jlimit (1, 60, fps));
        }

        void resized() override
        {
            picture = juce::Image (juce::Image::RGB, juce::jmax (1, getWidth()), juce::jmax (1, getHeight()), false);
            juce::Graphics g (picture);
            g.fillAll (juce::Colour (0xff0f1418));
            g.setColour (juce::Colour (0xff2ad4e0));
            g.fillRect (picture.getBounds().reduced (0, picture.getHeight() / 3));
        }

        void paint (juce::Graphics& g) override
        {
            if (useImage)
                g.drawImageAt (picture, 0, 0);
            else
                g.fillAll (juce::Colour (0xff0f1418));
        }

    private:
        void timerCallback() override { repaint(); }

        const bool useImage;
        juce::Image picture;
    };

    class RepaintBaselineApp : public juce::JUCEApplication
    {
    public:
        const juce::String getApplicationName() override { return "Retrograb repaint baseline"; }
        const juce::String getApplicationVersion() override { return "1.0.0"; }
        bool moreThanOneInstanceAllowed() override { return true; }

        void initialise (const juce::String&) override
        {
            const auto args = getCommandLineParameterArray();
            const int fpsAt = args.indexOf ("--fps");
            const int fps = fpsAt >= 0 ? args[fpsAt + 1].getIntValue() : 30;
            window = std::make_unique<e2e::ToolWindow> (getApplicationName(),
                                                        new Strip (fps, args.contains ("--image")),
                                                        e2e::boundsFromCommandLine ({ 100, 100, 1600, 120 }));
            std::cerr << "repaint baseline: ready" << std::endl;
        }

        void shutdown() override { window = nullptr; }

    private:
        std::unique_ptr<e2e::ToolWindow> window;
    };
}

START_JUCE_APPLICATION (RepaintBaselineApp)
