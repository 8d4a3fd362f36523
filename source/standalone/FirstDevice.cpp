#include "FirstDevice.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
 #include <dlfcn.h>
 #include <jack/jack.h>
#endif

namespace retrograb::standalone
{
    namespace
    {
        /** Runs ask on a thread of its own and waits at most timeoutMs for its
            answer; a thread that hangs in a server's library is left to end
            whenever it does, holding only what it shares with us. */
        template <typename Answer>
        Answer askWithin (int timeoutMs, std::function<Answer()> ask, Answer ifNoAnswer)
        {
            struct Shared
            {
                std::mutex lock;
                std::condition_variable done;
                bool answered = false;
                Answer answer {};
            };
            auto shared = std::make_shared<Shared>();
            std::thread ([shared, ask = std::move (ask)]
            {
                auto answer = ask();
                const std::lock_guard<std::mutex> l (shared->lock);
                shared->answer = std::move (answer);
                shared->answered = true;
                shared->done.notify_all();
            }).detach();

            std::unique_lock<std::mutex> l (shared->lock);
            if (! shared->done.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return shared->answered; }))
                return ifNoAnswer;
            return shared->answer;
        }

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

        DeviceTrial tryAlsa (const char* id, bool capture, int timeoutMs)
        {
            snd_pcm_t* pcm = nullptr;
            if (snd_pcm_open (&pcm, id, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
                return DeviceTrial::cannotOpen;

            constexpr unsigned int rate = 48000, channels = 2;
            auto result = DeviceTrial::stalls;
            if (snd_pcm_set_params (pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1, 100000) < 0)
            {
                result = DeviceTrial::cannotOpen;
            }
            else
            {
                // Playback is filled with silence first; either way the device
                // runs when frames come in or room appears.
                if (! capture)
                {
                    std::vector<short> silence (1024 * channels, 0);
                    for (int i = 0; i < 64 && snd_pcm_writei (pcm, silence.data(), 1024) > 0; ++i) {}
                }
                snd_pcm_start (pcm);
                const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
                while ((juce::int32) (juce::Time::getMillisecondCounter() - until) < 0)
                {
                    const auto avail = snd_pcm_avail_update (pcm);
                    if (avail > 0)
                    {
                        result = DeviceTrial::runs;
                        break;
                    }
                    if (avail < 0 && snd_pcm_recover (pcm, (int) avail, 1) < 0)
                        break;
                    snd_pcm_wait (pcm, 20);
                }
            }
            snd_pcm_close (pcm);
            return result;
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
       #if JUCE_LINUX
        // JUCE opens the input first and reads it before it writes, so a
        // stalled input blocks it as surely as a stalled output.
        for (const bool capture : { true, false })
        {
            const auto trial = askWithin<DeviceTrial> (timeoutMs + 1000, [capture, timeoutMs] { return tryAlsa ("default", capture, timeoutMs); },
                                                       DeviceTrial::noAnswer);
            if (trial != DeviceTrial::runs)
                return trial;
        }
        return DeviceTrial::runs;
       #else
        juce::ignoreUnused (timeoutMs);
        return DeviceTrial::runs;
       #endif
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
