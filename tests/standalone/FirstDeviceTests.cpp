/*
 * Checks the choice of the audio device to start with: the stored setup, a new setup for JACK or
 * for no device, or JUCE's default. The first test runs a table through sa::startingDevice(),
 * which gets the stored XML, a description of the JACK server and a callback that tries ALSA, and
 * checks both the answer and whether the callback was used. The second asks sa::findRunningJack()
 * about a server name that nothing uses, with the environment changed for the two calls.
 */
#include "standalone/FirstDevice.h"

#include <gtest/gtest.h>

namespace sa = retrograb::standalone;
using Choice = sa::StartingDevice::Choice;

namespace
{
    // Uses the tag and attribute names of the XML that juce::AudioDeviceManager saves, so a case
    // can start from what an earlier run would have left.
    std::unique_ptr<juce::XmlElement> setup (const char* type, const char* input, const char* output)
    {
        auto xml = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        xml->setAttribute ("deviceType", type);
        xml->setAttribute ("audioInputDeviceName", input);
        xml->setAttribute ("audioOutputDeviceName", output);
        return xml;
    }

    // The leading true makes the server a running one even when it has no ports, as noPorts needs.
    sa::JackServer jack (juce::StringArray sources, juce::StringArray sinks) { return { true, std::move (sources), std::move (sinks) }; }
}

TEST (StartingDevice, ARunningJackServerComesFirstAndAChoiceThatIsThereIsKept)
{
    const sa::JackServer none;
    // "rgprobe" stands before "system" in the sources, yet the cases expect "system", so list
    // order alone does not decide.
    const auto withSystem = jack ({ "rgprobe", "system" }, { "system", "rgprobe" });
    const auto pipeWire = jack ({ "Retrograb", "nullsink" }, { "Retrograb", "nullsink" });
    const auto noPorts = jack ({}, {});

    struct Case
    {
        const char* name;
        std::unique_ptr<juce::XmlElement> stored;
        sa::JackServer server;
        sa::DeviceTrial alsa;
        Choice choice;
        // The three strings are compared just when the choice is Choice::setup; "ALSA" with both
        // names empty is the setup of no device.
        const char* type = "";
        const char* input = "";
        const char* output = "";
        // False where the answer must come without trying ALSA: a stored choice is kept, or JACK
        // has ports to offer.
        bool asksAlsa = true;
    };
    Case cases[] = {
        { "nothing stored, jackd running: the hardware", nullptr, withSystem, sa::DeviceTrial::runs, Choice::setup, "JACK", "system", "system", false },
        { "nothing stored, PipeWire's JACK: the first client that is not us", nullptr, pipeWire, sa::DeviceTrial::runs, Choice::setup, "JACK", "nullsink", "nullsink", false },
        { "nothing stored, no JACK: ALSA's default", nullptr, none, sa::DeviceTrial::runs, Choice::juceDefault },
        { "nothing stored, no JACK, ALSA's default cannot open: JUCE fails at once", nullptr, none, sa::DeviceTrial::cannotOpen, Choice::juceDefault },
        { "nothing stored, JACK without ports, ALSA's default stalls: no device", nullptr, noPorts, sa::DeviceTrial::stalls, Choice::setup, "ALSA" },
        { "nothing stored, ALSA's trial never answered: no device", nullptr, none, sa::DeviceTrial::noAnswer, Choice::setup, "ALSA" },
        { "a stored ALSA choice is kept, JACK or not", setup ("ALSA", "Null", "Null"), withSystem, sa::DeviceTrial::stalls, Choice::keepStored, "", "", "", false },
        { "a stored JACK choice that is there is kept", setup ("JACK", "rgprobe", "rgprobe"), withSystem, sa::DeviceTrial::runs, Choice::keepStored, "", "", "", false },
        { "a stored JACK choice that is gone: what a first run takes", setup ("JACK", "gone", "gone"), withSystem, sa::DeviceTrial::runs, Choice::setup, "JACK", "system", "system", false },
        { "a stored JACK choice with JACK stopped and ALSA stalling: no device", setup ("JACK", "system", "system"), none, sa::DeviceTrial::stalls, Choice::setup, "ALSA" },
        { "a stored setup of no device is looked at again", setup ("ALSA", "", ""), withSystem, sa::DeviceTrial::runs, Choice::setup, "JACK", "system", "system", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        bool asked = false;
        const auto start = sa::startingDevice (c.stored.get(), c.server, [&] { asked = true; return c.alsa; });
        EXPECT_EQ (start.choice, c.choice);
        EXPECT_EQ (asked, c.asksAlsa);
        if (c.choice == Choice::setup)
        {
            ASSERT_NE (start.setup, nullptr);
            EXPECT_TRUE (start.setup->hasTagName ("DEVICESETUP"));
            EXPECT_EQ (start.setup->getStringAttribute ("deviceType"), c.type);
            EXPECT_EQ (start.setup->getStringAttribute ("audioInputDeviceName"), c.input);
            EXPECT_EQ (start.setup->getStringAttribute ("audioOutputDeviceName"), c.output);
        }
    }
}

TEST (StartingDevice, NoJackServerIsStartedToAnswer)
{
    // An address no server listens at: the answer is "not running", at once,
    // and no server appears there.
    const auto old = juce::SystemStats::getEnvironmentVariable ("JACK_DEFAULT_SERVER", {});
    ::setenv ("JACK_DEFAULT_SERVER", "retrograb-unit-no-such-server", 1);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto server = sa::findRunningJack (5000);
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    // Asked again because a server started by the first question would be found running by the
    // second.
    const auto again = sa::findRunningJack (5000);
    // The variable belongs to the whole process, so it is put back before the checks; code that
    // runs later would otherwise look for the made-up server.
    if (old.isNotEmpty())
        ::setenv ("JACK_DEFAULT_SERVER", old.toRawUTF8(), 1);
    else
        ::unsetenv ("JACK_DEFAULT_SERVER");

    EXPECT_FALSE (server.running);
    EXPECT_FALSE (again.running) << "the first question started a server";
    EXPECT_LT (waited, 5000.0) << "the question waited for its time-out";
}
