/*
 * Rebuilds the PCM list that JUCE's ALSA type shows, so that a displayed name can be turned back
 * into a PCM id, and tries a PCM by id to see whether it moves audio. The hints read from ALSA go
 * through juceAlsaList, which filters, names, reorders and numbers them, and pcmIdOf then searches
 * the result. The list building is a plain function of the hints, so it needs no sound hardware. A
 * trial runs on a thread of its own through askWithin, because a call into ALSA may not return.
 */
#include "AlsaPcm.h"

#include "AskWithin.h"

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
#endif

namespace retrograb::standalone
{
    namespace
    {
        /** JUCE's ALSA type keeps its names and ids in parallel arrays and moves them together. */
        struct Parallel
        {
            juce::StringArray names, ids;

            void add (const juce::String& name, const juce::String& id)
            {
                names.add (name);
                ids.add (id);
            }

            // The position is looked up once, before either array changes, so name and id stay a
            // pair.
            void toFront (const juce::String& id)
            {
                const auto index = ids.indexOf (id);
                ids.move (index, 0);
                names.move (index, 0);
            }

            std::vector<AlsaPcm> finished()
            {
                // Matching is case-sensitive and the first instance is numbered too: two entries
                // "USB" become "USB (1)" and "USB (2)". It has to run after the reordering, since
                // the numbers follow the final order.
                names.appendNumbersToDuplicates (false, true);
                std::vector<AlsaPcm> list;
                for (int i = 0; i < names.size(); ++i)
                    list.push_back ({ names[i], ids[i] });
                return list;
            }
        };

#if JUCE_LINUX
        juce::String hintText (const void* hint, const char* field)
        {
            // ALSA hands over a malloc'ed string, or null when the hint lacks the field. Null
            // becomes an empty string here, which for IOID means both directions, and free accepts
            // it.
            char* text = snd_device_name_get_hint (hint, field);
            auto s = juce::String::fromUTF8 (text);
            ::free (text);
            return s;
        }

        DeviceTrial tryOnce (const juce::String& id, bool capture, int timeoutMs)
        {
            snd_pcm_t* pcm = nullptr;
            // Non-blocking mode makes a busy device fail here instead of waiting for it, and also
            // applies to the writes below.
            if (snd_pcm_open (&pcm, id.toRawUTF8(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
                return DeviceTrial::cannotOpen;

            constexpr unsigned int rate = 48000, channels = 2;
            auto result = DeviceTrial::stalls;
            // Allows ALSA to resample and asks for a latency of 100000 microseconds, which is 4800
            // frames at 48 kHz.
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
                    // A full buffer makes the non-blocking write return an error, which ends the
                    // loop. The bound of 64 writes, 65536 frames, stops a device that keeps
                    // accepting data from holding the loop.
                    for (int i = 0; i < 64 && snd_pcm_writei (pcm, silence.data(), 1024) > 0; ++i)
                    {
                    }
                }
                // Capture needs this explicit start. Filling the playback buffer may have started
                // the stream already, so the result is not checked.
                snd_pcm_start (pcm);
                const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
                // The signed difference survives the wrap of the 32-bit counter: 16 ms before the
                // wrap, a timeout of 100 gives until = 84, and the difference is still -100.
                while ((juce::int32) (juce::Time::getMillisecondCounter() - until) < 0)
                {
                    const auto avail = snd_pcm_avail_update (pcm);
                    if (avail > 0)
                    {
                        result = DeviceTrial::runs;
                        break;
                    }
                    // An underrun or suspend is recovered and the loop goes on; an error that
                    // cannot be recovered leaves the result at stalls.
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

    AlsaPcmList juceAlsaList (const std::vector<AlsaHint>& hints)
    {
        Parallel inputs, outputs;
        for (const auto& hint : hints)
        {
            const auto& id = hint.id;
            // The colon matters: "default:CARD=x" is dropped while plain "default" stays.
            if (id.isEmpty() || id.startsWith ("default:") || id.startsWith ("sysdefault:") || id.startsWith ("plughw:") || id == "null")
                continue;

            auto name = hint.description.replace ("\n", "; ");
            if (name.isEmpty())
                name = id;

            // dmix only plays and dsnoop only records, whatever their hints say.
            if (hint.ioid != "Output" && ! id.startsWith ("dmix"))
                inputs.add (name, id);
            if (hint.ioid != "Input" && ! id.startsWith ("dsnoop"))
                outputs.add (name, id);
        }

        // JUCE asks for both only when its output list lacks them.
        for (const auto& [id, output, input] : { std::tuple<const char*, const char*, const char*> { "default", "Default ALSA Output", "Default ALSA Input" },
                                                 { "pulse", "Pulseaudio output", "Pulseaudio input" } })
        {
            if (! outputs.ids.contains (id))
            {
                inputs.add (input, id);
                outputs.add (output, id);
            }
        }

        // Each pass moves its id to index 0, so the last one wins: "default" ends up first and
        // "pulse" second.
        for (const auto* id : { "pulse", "default" })
        {
            outputs.toFront (id);
            inputs.toFront (id);
        }
        return { inputs.finished(), outputs.finished() };
    }

    std::vector<AlsaHint> alsaHints()
    {
        std::vector<AlsaHint> list;
#if JUCE_LINUX
        void** hints = nullptr;
        if (snd_device_name_hint (-1, "pcm", &hints) == 0)
        {
            // The hint array ends with a null pointer, and it is freed only after the strings have
            // been copied out.
            for (void** h = hints; *h != nullptr; ++h)
                list.push_back ({ hintText (*h, "NAME"), hintText (*h, "DESC"), hintText (*h, "IOID") });
            snd_device_name_free_hint (hints);
        }
#endif
        return list;
    }

    // The name must match exactly, including any number added to a duplicate.
    juce::String pcmIdOf (const std::vector<AlsaPcm>& list, const juce::String& name)
    {
        for (const auto& pcm : list)
            if (pcm.name == name)
                return pcm.id;
        return {};
    }

    DeviceTrial tryAlsaPcm (const juce::String& id, bool capture, int timeoutMs)
    {
#if JUCE_LINUX
        // The extra second lets tryOnce reach its own deadline first, so noAnswer points to a call
        // that hung rather than a device that stalled. The captures are copies because the thread
        // can outlive this call.
        return askWithin<DeviceTrial> (
            timeoutMs + 1000, [id, capture, timeoutMs] { return tryOnce (id, capture, timeoutMs); }, DeviceTrial::noAnswer);
#else
        juce::ignoreUnused (id, capture, timeoutMs);
        return DeviceTrial::runs;
#endif
    }
}
