#include "ProcessorSources.h"
#include "PluginProcessor.h"
#include "control/MidiTriggers.h"

namespace retrograb::capture
{
    namespace
    {
        class ProcessorCapture final : public control::CaptureSource
        {
        public:
            explicit ProcessorCapture (RetrograbProcessor& p) : processor (p) {}

            // The engine's ring without the marks: hands-free keeps those itself.
            clip::Source ring() const override { return processor.engine.clipSource(); }
            int ringLength() const override { return processor.getRingLength(); }
            history::RingState ringState() const override { return processor.ringState(); }

            int bitDepth() const override { return processor.diskRecorder.bitDepth.load(); }
            juce::String autoSaveFolder() const override { return processor.diskRecorder.getFolder(); }
            juce::String instanceId() const override { return processor.diskRecorder.getInstanceId(); }
            std::vector<DiskRecorder::WrittenFile> recordedFiles() const override { return processor.diskRecorder.writtenFiles(); }
            void addMark (juce::int64 frame, int generation, const juce::String& label) override
            {
                processor.diskRecorder.addMark (frame, generation, label);
            }
            void removeMark (juce::int64 frame, int generation) override { processor.diskRecorder.removeMark (frame, generation); }

            bool popTrigger (control::TriggerEvent& event) override { return processor.engine.triggerQueue.pop (event); }
            bool midiTriggersListening() const override
            {
                namespace trigger = control::trigger;
                const auto& engine = processor.engine;
                return trigger::isValid (engine.settings.midiSaveTrigger.load()) || trigger::isValid (engine.settings.midiMarkTrigger.load())
                       || engine.midiTriggers.learningFor() != 0;
            }

            control::ClipSettings& clipSettings() override { return processor.clips; }

        private:
            RetrograbProcessor& processor;
        };
    }

    std::unique_ptr<control::CaptureSource> captureSourceOf (RetrograbProcessor& processor)
    {
        return std::make_unique<ProcessorCapture> (processor);
    }
}
