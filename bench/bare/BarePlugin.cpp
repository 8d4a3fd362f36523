// The floor a JUCE standalone plug-in costs on its own, for
// bench/standalone_hidden.py: stereo audio passed through unchanged and an
// editor of the app's default size that paints one flat colour and never
// repaints of its own accord (no timer).
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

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
        }

        void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff0f1418)); }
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
