// The floor a JUCE standalone plug-in costs on its own, for
// bench/standalone_hidden.py: stereo audio passed through unchanged and an
// editor of the app's default size that paints one flat colour and never
// repaints of its own accord (no timer).
//
// With RETROGRAB_BARE_LINE_FPS set to a frame rate, the editor instead moves
// one line across itself at that rate and at the record line's speed for a
// 30-s loop, taking its frames on the blanks as the app does and repainting
// only the line's old and new place: the least any moving strip costs in JUCE.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "../../source/editor/FramePacer.h"

#include <cstdlib>

namespace
{
    class BareEditor : public juce::AudioProcessorEditor
    {
    public:
        explicit BareEditor (juce::AudioProcessor& p)
            : AudioProcessorEditor (p)
        {
            setOpaque (true);
            setSize (1600, 120);

            if (const char* fps = std::getenv ("RETROGRAB_BARE_LINE_FPS"))
            {
                moving = true;
                pacer.setInterval (1000 / juce::jlimit (1, 60, std::atoi (fps)));
                blanks = juce::VBlankAttachment (this, [this] { onBlank(); });
            }
        }

        void paint (juce::Graphics& g) override
        {
            g.fillAll (juce::Colour (0xff0f1418));
            if (moving)
            {
                g.setColour (juce::Colour (0xffff5a36));
                g.fillRect (juce::Rectangle<float> (lineX - 0.5f, 0.0f, 1.5f, (float) getHeight()));
            }
        }

    private:
        juce::Rectangle<int> lineArea() const { return { (int) lineX - 2, 0, 5, getHeight() }; }

        void onBlank()
        {
            const double now = juce::Time::getMillisecondCounterHiRes();
            if (! pacer.take (now))
                return;

            repaint (lineArea());
            lineX = (float) std::fmod (now / 30000.0, 1.0) * (float) getWidth();
            repaint (lineArea());
        }

        bool moving = false;
        retrograb::FramePacer pacer;
        float lineX = 0.0f;
        juce::VBlankAttachment blanks;
    };

    class BareProcessor : public juce::AudioProcessor
    {
    public:
        BareProcessor()
            : AudioProcessor (BusesProperties()
                                  .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                  .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
        {
        }

        const juce::String getName() const override { return JucePlugin_Name; }

        bool isBusesLayoutSupported (const BusesLayout& layouts) const override
        {
            return layouts.getMainInputChannelSet() == juce::AudioChannelSet::stereo()
                   && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
        }

        void prepareToPlay (double, int) override {}
        void releaseResources() override {}

        // Input and output share the buffer, so leaving it alone passes audio through.
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}

        bool hasEditor() const override { return true; }
        juce::AudioProcessorEditor* createEditor() override { return new BareEditor (*this); }

        double getTailLengthSeconds() const override { return 0.0; }
        bool acceptsMidi() const override { return false; }
        bool producesMidi() const override { return false; }

        int getNumPrograms() override { return 1; }
        int getCurrentProgram() override { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override { return {}; }
        void changeProgramName (int, const juce::String&) override {}

        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BareProcessor)
    };
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new BareProcessor();
}
