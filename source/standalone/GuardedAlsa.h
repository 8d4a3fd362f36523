#pragma once

#include "AlsaPcm.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>
#include <memory>

/**
    JUCE's ALSA device type with devices that never take the app down.

    JUCE's ALSA device blocks for ever in a read or write of a PCM that is
    never scheduled (PipeWire's ALSA device with no sink), gives up its open
    after 5 s, and its close then kills its thread, which aborts the app. The
    guarded type is JUCE's under JUCE's own name, "ALSA" (settings files stay
    JUCE's), with two guards around each device:
    - an open first tries the PCMs it will use without blocking, and is
      refused with an error JUCE's settings dialog shows when one moves no
      audio within the trial;
    - a device whose thread is stuck in its I/O (an open that "didn't start",
      or no callback within stuckMs when stopped) is never closed: it is set
      aside, open, until the process ends, where JUCE's close would kill it.
*/
namespace retrograb::standalone
{
    /** What the guard needs of ALSA, injectable for tests. */
    struct AlsaAccess
    {
        /** The PCMs behind the names JUCE shows; asked on each scan. */
        std::function<AlsaPcmList()> list;
        /** Tries one PCM for capture or playback. */
        std::function<DeviceTrial (const juce::String& pcmId, bool capture)> trial;
    };

    /** The real thing: ALSA's hints and a trial of trialMs. */
    AlsaAccess systemAlsa (int trialMs);

    /** JUCE's ALSA type with guarded devices (see above); like JUCE's JACK
        type, its devices must not outlive it. */
    class GuardedAlsaType final : public juce::AudioIODeviceType, private juce::AudioIODeviceType::Listener
    {
    public:
        GuardedAlsaType (std::unique_ptr<juce::AudioIODeviceType> juceAlsa, AlsaAccess alsa);
        ~GuardedAlsaType() override;

        void scanForDevices() override;
        juce::StringArray getDeviceNames (bool wantInputNames) const override;
        int getDefaultDeviceIndex (bool forInput) const override;
        int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
        bool hasSeparateInputsAndOutputs() const override;
        juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

        /** Told the name of each device whose open was refused, on the thread that opened it. */
        std::function<void (const juce::String& deviceName)> onRefused;

        /** How long a started device may go without a callback before it counts as stuck. */
        static constexpr int stuckMs = 1000;

    private:
        void audioDeviceListChanged() override { callDeviceChangeListeners(); }

        std::unique_ptr<juce::AudioIODeviceType> inner;
        AlsaAccess alsa;
        AlsaPcmList pcms;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GuardedAlsaType)
    };

    /** Devices set aside because their thread was stuck, since the process began. */
    int setAsideDevices();

    /** The error a refused open returns; JUCE's settings dialog shows it. */
    juce::String refusalText (const juce::String& deviceName);

    /** The strip's line while a refused device leaves the app without one. */
    juce::String doesNotRunText (const juce::String& deviceName);

    /**
        Puts a guarded type in the place of the manager's ALSA type, keeping
        the order of the types: all of them are made anew (JUCE's ALSA type
        resets ALSA's error handler when it goes, so none may outlive a new
        one) and scanned. Only with no device open, which the manager's
        types own none of then; returns the guarded type, or null (nothing
        changed) when a device is open or there is no ALSA type.
    */
    GuardedAlsaType* installGuardedAlsa (juce::AudioDeviceManager& manager, AlsaAccess alsa);

    /** The strip's line about the device: the first refusal since the
        manager last changed, kept until a device plays. */
    class DeviceTrouble
    {
    public:
        void refused (const juce::String& deviceName)
        {
            if (pending.isEmpty())
                pending = deviceName;
        }

        /** After the manager changed: the line to show now. */
        juce::String changed (bool devicePlays)
        {
            if (devicePlays)
                text.clear();
            else if (pending.isNotEmpty())
                text = doesNotRunText (pending);
            pending.clear();
            return text;
        }

    private:
        juce::String pending, text;
    };
}
