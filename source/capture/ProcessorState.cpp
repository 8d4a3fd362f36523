#include "control/HandsFree.h"
#include "PluginProcessor.h"
#include "SettingsTable.h"
#include "StateStream.h"

namespace
{
    const juce::Identifier stateType ("Retrograb");
}

void RetrograbProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree state (stateType);
    for (const auto& setting : retrograb::settings::table())
        state.setProperty (setting.key, retrograb::settings::valueOf (setting, *this), nullptr);

    juce::MemoryOutputStream out (destData, false);
    state.writeToStream (out);
}

void RetrograbProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Checked before JUCE reads it: corrupt counts would make its reader hang,
    // exhaust memory or drop the missing properties of a block cut short.
    if (sizeInBytes <= 0 || ! retrograb::isWellFormedTree (data, (size_t) sizeInBytes))
        return;

    juce::MemoryInputStream in (data, (size_t) sizeInBytes, false);
    const auto state = juce::ValueTree::readFromStream (in);

    if (! state.isValid() || ! state.hasType (stateType))
        return;

    double loadedDuration = engine.settings.duration.load();
    for (const auto& setting : retrograb::settings::table())
    {
        // A missing folder means auto-save off; a missing instance id keeps this one's.
        const bool isFolder = std::holds_alternative<retrograb::settings::Folder> (setting.field);
        const bool isId = std::holds_alternative<retrograb::settings::InstanceId> (setting.field);
        const auto value = state.getProperty (setting.key, isFolder ? juce::var (juce::String())
                                                           : isId   ? juce::var()
                                                                    : juce::var (setting.fallback));

        if (setting.deferred)
            loadedDuration = retrograb::settings::readDouble (value);
        else
            retrograb::settings::store (setting, *this, value);
    }

    // The ring is resized on the message thread, and never after this processor
    // is gone; an open editor notices the count and takes the new size.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<RetrograbProcessor> (this), loadedDuration] {
        if (auto* self = weak.get())
        {
            self->applyDuration (loadedDuration);
            if (self->handsFree != nullptr)
                self->handsFree->watchTriggers();
            ++self->statesRestored;
        }
    });
}
