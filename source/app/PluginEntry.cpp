#include "capture/PluginProcessor.h"
#include "editor/PluginEditor.h"

// The two places the processor meets its editor and its host. They sit above both so the
// processor's folder need not know the editor's.
juce::AudioProcessorEditor* RetrograbProcessor::createEditor() { return new RetrograbEditor (*this); }

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new RetrograbProcessor();
}
