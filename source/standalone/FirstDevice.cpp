#include "FirstDevice.h"

#include "AlsaPcm.h"
#include "AskWithin.h"

#if JUCE_LINUX
 #include <dlfcn.h>
 #include <jack/jack.h>
#endif

namespace retrograb::standalone
{
    namespace
    {
        /** JUCE's own JACK client name: another instance of the app is no device. */
        bool isOurs (const juce::String& client) { return client.startsWith ("Retrograb"); }

        juce::String pick (const juce::StringArray& clients)
        {
            // The hardware, where there is any; else what the server lists first.
            if (clients.contains ("system"))
                return "system";
            for (const auto& c : clients)
                if (! isOurs (c))
                    return c;
            return {};
        }

        std::unique_ptr<juce::XmlElement> jackSetup (const juce::String& input, const juce::String& output)
        {
            auto xml = std::make_unique<juce::XmlElement> ("DEVICESETUP");
            xml->setAttribute ("deviceType", "JACK");
            xml->setAttribute ("audioOutputDeviceName", output);
            xml->setAttribute ("audioInputDeviceName", input);
            return xml;
        }

#if JUCE_LINUX
        JackServer askJack()
        {
            JackServer server;
            // The library JUCE's JACK device loads, so PipeWire's under pw-jack.
            void* lib = ::dlopen ("libjack.so.0", RTLD_LAZY | RTLD_LOCAL);
            if (lib == nullptr)
                lib = ::dlopen ("libjack.so", RTLD_LAZY | RTLD_LOCAL);
            if (lib == nullptr)
                return server;

            using Open = jack_client_t* (*) (const char*, jack_options_t, jack_status_t*, ...);
            using Close = int (*) (jack_client_t*);
            using Ports = const char** (*) (jack_client_t*, const char*, const char*, unsigned long);
            using Free = void (*) (void*);
            auto open = reinterpret_cast<Open> (::dlsym (lib, "jack_client_open"));
            auto close = reinterpret_cast<Close> (::dlsym (lib, "jack_client_close"));
            auto ports = reinterpret_cast<Ports> (::dlsym (lib, "jack_get_ports"));
            auto release = reinterpret_cast<Free> (::dlsym (lib, "jack_free"));
            if (open == nullptr || close == nullptr || ports == nullptr || release == nullptr)
                return server; // the library stays loaded, as JUCE keeps it

            jack_status_t status {};
            auto* client = open ("RetrograbScan", JackNoStartServer, &status);
            if (client == nullptr)
                return server;

            server.running = true;
            for (const bool sources : { true, false })
            {
                if (const char** names = ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, sources ? JackPortIsOutput : JackPortIsInput))
                {
                    auto& list = sources ? server.sources : server.sinks;
                    for (const char** n = names; *n != nullptr; ++n)
                    {
                        const auto port = juce::String::fromUTF8 (*n);
                        // A sink's monitor (PipeWire's) plays back what goes to the
                        // sink: recording from it while playing to it is a loop.
                        if (sources && port.fromFirstOccurrenceOf (":", false, false).startsWith ("monitor"))
                            continue;
                        list.addIfNotAlreadyThere (port.upToFirstOccurrenceOf (":", false, false));
                    }
                    release (names);
                }
            }
            close (client);
            return server;
        }

#endif
    }

    JackServer findRunningJack (int timeoutMs)
    {
#if JUCE_LINUX
        return askWithin<JackServer> (timeoutMs, askJack, JackServer {});
#else
        juce::ignoreUnused (timeoutMs);
        return {};
#endif
    }

    DeviceTrial tryAlsaDefault (int timeoutMs)
    {
        // JUCE opens the input first and reads it before it writes, so a
        // stalled input blocks it as surely as a stalled output.
        for (const bool capture : { true, false })
        {
            const auto trial = tryAlsaPcm ("default", capture, timeoutMs);
            if (trial != DeviceTrial::runs)
                return trial;
        }
        return DeviceTrial::runs;
    }

    std::unique_ptr<juce::XmlElement> noDeviceSetup()
    {
        auto xml = std::make_unique<juce::XmlElement> ("DEVICESETUP");
        xml->setAttribute ("deviceType", "ALSA");
        xml->setAttribute ("audioOutputDeviceName", "");
        xml->setAttribute ("audioInputDeviceName", "");
        return xml;
    }

    StartingDevice startingDevice (const juce::XmlElement* stored, const JackServer& jack, const std::function<DeviceTrial()>& alsaDefault)
    {
        using Choice = StartingDevice::Choice;
        if (stored != nullptr && stored->hasTagName ("DEVICESETUP"))
        {
            const auto input = stored->getStringAttribute ("audioInputDeviceName", stored->getStringAttribute ("audioDeviceName"));
            const auto output = stored->getStringAttribute ("audioOutputDeviceName", stored->getStringAttribute ("audioDeviceName"));
            // No device at all is what a start without a working one leaves
            // behind; it is looked for again next time.
            const bool none = input.isEmpty() && output.isEmpty();

            if (! none && stored->getStringAttribute ("deviceType") != "JACK")
                return {}; // the user's choice

            const bool offered = (input.isEmpty() || jack.sources.contains (input)) && (output.isEmpty() || jack.sinks.contains (output));
            if (! none && jack.running && offered)
                return {};
        }

        const auto input = pick (jack.sources), output = pick (jack.sinks);
        if (jack.running && (input.isNotEmpty() || output.isNotEmpty()))
            return { Choice::setup, jackSetup (input, output) };

        // ALSA's default, unless it would block JUCE's device thread for ever.
        const auto trial = alsaDefault();
        if (trial == DeviceTrial::stalls || trial == DeviceTrial::noAnswer)
            return { Choice::setup, noDeviceSetup() };

        return { Choice::juceDefault, nullptr };
    }
}
