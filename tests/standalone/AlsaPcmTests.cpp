/*
 * Checks how ALSA's PCM hints become the device names JUCE shows, each paired with the PCM id
 * behind it. The first test feeds fixed hints through sa::juceAlsaList(), compares the input and
 * output lists as text, and then looks ids up by name with sa::pcmIdOf(). The second takes the
 * hints of the machine it runs on and walks the result beside a scan by JUCE's own ALSA type,
 * which can show a difference the fixed hints do not foresee.
 */
#include "standalone/AlsaPcm.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <gtest/gtest.h>

namespace sa = retrograb::standalone;

namespace
{
    // Flattens a list to "name=id | name=id", so one string comparison covers names, ids, order
    // and length together.
    juce::String listed (const std::vector<sa::AlsaPcm>& list)
    {
        juce::StringArray entries;
        for (const auto& pcm : list)
            entries.add (pcm.name + "=" + pcm.id);
        return entries.joinIntoString (" | ");
    }
}

// The trial needs the PCM behind a name of JUCE's list; JUCE keeps its ids to
// itself, so the list is made again the way JUCE makes it.
TEST (AlsaPcm, NamesAreJucesWithThePcmBehindEach)
{
    struct Case
    {
        const char* name;
        std::vector<sa::AlsaHint> hints;
        const char* inputs;
        const char* outputs;
    };
    // Some rules show just in the expected text: "null" is in neither list, pulse appears even
    // without a hint, and a PCM with an empty description, such as "mic", takes its id as its
    // name. "mic" also has the direction "Input", which keeps it out of the outputs.
    const Case cases[] = {
        { "PipeWire's ALSA plugin",
          { { "null", "Discard all samples (playback) or generate zero samples (capture)", "" },
            { "pipewire", "PipeWire Sound Server", "" },
            { "default", "Default ALSA Output (currently PipeWire Media Server)", "" } },
          "Default ALSA Output (currently PipeWire Media Server)=default | Pulseaudio input=pulse | PipeWire Sound Server=pipewire",
          "Default ALSA Output (currently PipeWire Media Server)=default | Pulseaudio output=pulse | PipeWire Sound Server=pipewire" },
        { "a sound card: card-specific defaults skipped, lines joined, dmix plays and dsnoop records",
          { { "default:CARD=PCH", "HDA Intel PCH, ALC3246 Analog\nDefault Audio Device", "" },
            { "sysdefault:CARD=PCH", "HDA Intel PCH\nDefault Audio Device", "" },
            { "plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nHardware device with all software conversions", "" },
            { "hw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nDirect hardware device without any conversions", "" },
            { "dmix:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nDirect sample mixing device", "" },
            { "dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nDirect sample snooping device", "" },
            { "front:CARD=PCH,DEV=0", "HDA Intel PCH, ALC3246 Analog\nFront output / input", "Output" },
            { "mic", "", "Input" } },
          "Default ALSA Input=default | Pulseaudio input=pulse | HDA Intel PCH, ALC3246 Analog; Direct hardware device without any conversions=hw:CARD=PCH,DEV=0"
          " | HDA Intel PCH, ALC3246 Analog; Direct sample snooping device=dsnoop:CARD=PCH,DEV=0 | mic=mic",
          "Default ALSA Output=default | Pulseaudio output=pulse | HDA Intel PCH, ALC3246 Analog; Direct hardware device without any conversions=hw:CARD=PCH,DEV=0"
          " | HDA Intel PCH, ALC3246 Analog; Direct sample mixing device=dmix:CARD=PCH,DEV=0 | HDA Intel PCH, ALC3246 Analog; Front output / input=front:CARD=PCH,DEV=0" },
        { "two PCMs described alike are numbered in list order, default and pulse first",
          { { "usb1", "USB Audio", "" }, { "usb2", "USB Audio", "" }, { "pulse", "PulseAudio Sound Server", "" }, { "default", "", "" } },
          "default=default | PulseAudio Sound Server=pulse | USB Audio (1)=usb1 | USB Audio (2)=usb2",
          "default=default | PulseAudio Sound Server=pulse | USB Audio (1)=usb1 | USB Audio (2)=usb2" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto list = sa::juceAlsaList (c.hints);
        EXPECT_EQ (listed (list.inputs), c.inputs);
        EXPECT_EQ (listed (list.outputs), c.outputs);
    }

    // Index 2 is the case with two PCMs described alike, so the order of the table matters here.
    // The number is part of the name: "USB Audio (2)" finds usb2, while the bare "USB Audio"
    // matches no entry and gives an empty id.
    const auto usb = sa::juceAlsaList (cases[2].hints);
    EXPECT_EQ (sa::pcmIdOf (usb.outputs, "USB Audio (2)"), "usb2");
    EXPECT_EQ (sa::pcmIdOf (usb.outputs, "USB Audio"), juce::String());
}

// On this machine's ALSA: every name JUCE's type shows has its PCM, in JUCE's
// order (JUCE drops "default" and "pulse" when they do not open).
TEST (AlsaPcm, EveryNameJuceListsHereIsFound)
{
    std::unique_ptr<juce::AudioIODeviceType> juceAlsa (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
    ASSERT_NE (juceAlsa, nullptr);
    juceAlsa->scanForDevices();
    const auto ours = sa::juceAlsaList (sa::alsaHints());

    for (const bool inputs : { true, false })
    {
        const auto names = juceAlsa->getDeviceNames (inputs);
        const auto& list = inputs ? ours.inputs : ours.outputs;
        // The cursor moves forward and is not reset between names, which is what checks the order.
        // Our list may hold more: for A, C against A, B, C it skips B and finds C at index 2. A
        // missing name runs it to the end, and the names after it then fail as well.
        size_t next = 0;
        for (const auto& name : names)
        {
            while (next < list.size() && list[next].name != name)
                ++next;
            EXPECT_LT (next, list.size()) << (inputs ? "input " : "output ") << name << " is not found, or not in JUCE's order";
            ++next;
        }
    }
}
