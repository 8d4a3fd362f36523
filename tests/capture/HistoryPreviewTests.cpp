#include "capture/PluginProcessor.h"
#include "history/RecordedHistory.h"

#include <gtest/gtest.h>

// The History view's preview as the processor plays it.

using namespace history_testing;
namespace history = retrograb::history;

// With the output muted and the preview captured, the preview is played into
// the block before the capture and the mute clears it: what the History view's
// preview added must be played again after the mute, as the loop's preview is.
TEST_F (FailingClip, AMutedOutputStillPlaysTheHistoryPreviewWhenThePreviewIsCaptured)
{
    RetrograbProcessor proc;
    proc.diskRecorder.setFolder ({});
    proc.engine.settings.duration = 1.0;
    proc.prepareToPlay (48000.0, 512);
    proc.engine.settings.capturePlayback = true;
    proc.engine.settings.muteOutput = true;
    proc.historyPreview.play (timeline, history::sourcesFor (timeline, timeline.runs[0], 10000, 12000));

    std::vector<float> heard;
    juce::AudioBuffer<float> block (2, 512);
    juce::MidiBuffer midi;
    const auto until = juce::Time::getMillisecondCounter() + 10000;
    while (heard.size() < 2000 && juce::Time::getMillisecondCounter() < until)
    {
        block.clear();
        proc.processBlock (block, midi);
        for (int i = 0; i < block.getNumSamples(); ++i)
            if (block.getSample (0, i) != 0.0f)
                heard.push_back (block.getSample (0, i));
        juce::Thread::sleep (1);
    }
    expectSequence (heard, 10000, 2000);
}
