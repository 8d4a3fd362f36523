#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

/**
    The standalone app's audio device when the user has chosen none that is
    there: a running JACK server (jackd, or PipeWire's) before ALSA's default,
    and no device at all rather than an ALSA default that would never run.
    JUCE's ALSA device blocks for ever in a read or write of a device that is
    never scheduled (PipeWire with no sink), and its close then kills its
    thread, which aborts the app.

    The answers come from the machine's audio servers, asked without starting
    one and given up on after a bounded wait; the choice itself is a plain
    function of them, tested apart.
*/
namespace retrograb::standalone
{
    /** What a JACK server offers JUCE's JACK device, by client name. */
    struct JackServer
    {
        bool running = false;
        /** Clients with audio output ports (what the app can record from), in the server's order. */
        juce::StringArray sources;
        /** Clients with audio input ports (what the app can play to). */
        juce::StringArray sinks;
    };

    /** Whether a device opened, started and moved audio within the wait. */
    enum class DeviceTrial
    {
        runs,
        /** Failed to open or to take the settings: JUCE fails the same way, at once. */
        cannotOpen,
        /** Opened but moved no audio: JUCE's device thread would block in it. */
        stalls,
        /** The trial itself did not return in time. */
        noAnswer
    };

    /** Asks the JACK server the environment names, never starting one, for at most timeoutMs. */
    JackServer findRunningJack (int timeoutMs);

    /** Opens ALSA's default device both ways without blocking and sees audio move, for at most timeoutMs each. */
    DeviceTrial tryAlsaDefault (int timeoutMs);

    /** What the app starts with. */
    struct StartingDevice
    {
        enum class Choice
        {
            /** What is stored: the user's choice, which JUCE opens. */
            keepStored,
            /** JUCE's default: ALSA's default device, which runs. */
            juceDefault,
            /** The setup below, in JUCE's own form (a DEVICESETUP element, as
                its settings file keeps it). */
            setup
        };
        Choice choice = Choice::keepStored;
        std::unique_ptr<juce::XmlElement> setup;
    };

    /** The device to start with, given what is stored (null for nothing) and
        the answers of the servers. A stored JACK setup whose clients the
        server does not offer now counts as nothing stored (JUCE would drop
        it for its default too), and so does a stored setup of no device.
        alsaDefault is asked only when it matters. */
    StartingDevice startingDevice (const juce::XmlElement* stored, const JackServer& jack, const std::function<DeviceTrial()>& alsaDefault);

    /** The setup that opens no device: JUCE then shows none chosen. */
    std::unique_ptr<juce::XmlElement> noDeviceSetup();
}
