#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "SafeMath.h"
#include "StateStream.h"

namespace
{
    const juce::Identifier stateType ("Retrograb");

    /** The saved folder as a full path; anything that is not an absolute path
        (a relative path would land wherever the process was started) turns
        auto-save off. */
    juce::String folderFromState (const juce::String& saved)
    {
        if (saved.isEmpty() || ! juce::File::isAbsolutePath (saved))
            return {};

        return juce::File (saved).getFullPathName();
    }

    // JUCE's own var conversions cast doubles to int unchecked; a hand-made
    // state holding NaN or 1e300 must not reach such a cast.
    double readDouble (const juce::var& v) { return (double) v; }

    int readInt (const juce::var& v)
    {
        if (v.isInt() || v.isBool())
            return (int) v;
        return retrograb::toIntSaturated (readDouble (v));
    }

    bool readBool (const juce::var& v)
    {
        if (! v.isString())
            return (bool) v;
        const auto text = v.toString().trim();
        return readDouble (v) != 0.0 || text.equalsIgnoreCase ("true") || text.equalsIgnoreCase ("yes");
    }
}

void RetrograbProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::ValueTree state (stateType);
    state.setProperty ("folder", diskRecorder.getFolder(), nullptr);
    state.setProperty ("keepMinutes", diskRecorder.keepMinutes.load(), nullptr);
    state.setProperty ("bitDepth", diskRecorder.bitDepth.load(), nullptr);
    state.setProperty ("viewSeconds", viewSeconds.load(), nullptr);
    state.setProperty ("uiW", uiW.load(), nullptr);
    state.setProperty ("uiH", uiH.load(), nullptr);
    state.setProperty ("duration", duration.load(), nullptr);
    state.setProperty ("muteOutput", muteOutput.load(), nullptr);
    state.setProperty ("capturePlayback", capturePlayback.load(), nullptr);
    state.setProperty ("autoTrim", autoTrim.load(), nullptr);
    state.setProperty ("inputMode", inputMode.load(), nullptr);
    state.setProperty ("fps", fps.load(), nullptr);
    state.setProperty ("openGL", openGL.load(), nullptr);
    state.setProperty ("theme", theme.load(), nullptr);
    state.setProperty ("visualMode", visualMode.load(), nullptr);
    state.setProperty ("displayGain", (double) displayGain.load(), nullptr);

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

    auto get = [&state] (const char* key, const juce::var& fallback) { return state.getProperty (key, fallback); };

    diskRecorder.setFolder (folderFromState (get ("folder", juce::String()).toString()));
    diskRecorder.keepMinutes = readDouble (get ("keepMinutes", 10.0));
    diskRecorder.bitDepth = readInt (get ("bitDepth", 24));

    viewSeconds = readDouble (get ("viewSeconds", 0.0));
    uiW = readInt (get ("uiW", 1600));
    uiH = readInt (get ("uiH", 120));
    muteOutput = readBool (get ("muteOutput", false));
    capturePlayback = readBool (get ("capturePlayback", false));
    autoTrim = readBool (get ("autoTrim", true));
    inputMode = readInt (get ("inputMode", 0));
    fps = readInt (get ("fps", 30));
    openGL = readBool (get ("openGL", false));
    theme = readInt (get ("theme", 0));
    visualMode = readInt (get ("visualMode", 1));
    displayGain = retrograb::toFloatSaturated (readDouble (get ("displayGain", 0.0)));

    const double loadedDuration = readDouble (get ("duration", 30.0));

    // The ring is resized on the message thread, and never after this processor is gone.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<RetrograbProcessor> (this), loadedDuration]
                                     {
                                         auto* self = weak.get();
                                         if (self == nullptr)
                                             return;

                                         self->applyDuration (loadedDuration);

                                         if (auto* editor = dynamic_cast<RetrograbEditor*> (self->getActiveEditor()))
                                             editor->applyRestoredState();
                                     });
}
