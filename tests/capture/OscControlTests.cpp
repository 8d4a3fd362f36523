// OSC commands as the receiving thread hands them over, and the socket's ports.
#include "control/HandsFree.h"
#include "capture/PluginProcessor.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

using retrograb::control::OscServer;

using namespace testing_helpers;

namespace
{
    /** An OSC string: the text, its NUL, zero padding to four bytes. */
    std::string oscString (const std::string& text)
    {
        std::string s = text;
        s.push_back ('\0');
        while (s.size() % 4 != 0)
            s.push_back ('\0');
        return s;
    }

    std::string bigEndian (juce::uint32 v)
    {
        return { (char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v };
    }
}

// A save without seconds takes the Save Last length the user set, as the menu
// entry and the key do; only a setting of the whole loop saves the whole loop.
TEST (OscControl, ASaveWithoutSecondsTakesTheSavedSaveLastLength)
{
    struct Case
    {
        const char* what;
        std::string packet;
        double setting;
        int frames;
        const char* notice;
    };
    const auto save = oscString ("/retrograb/save");
    const Case cases[] {
        { "no seconds, 2 s set", save + oscString (","), 2.0, 2000, "Saved last 2 s: " },
        { "3 s asked, 2 s set", save + oscString (",i") + bigEndian (3), 2.0, 3000, "Saved last 3 s: " },
        { "no seconds, the whole loop set", save + oscString (","), 0.0, 5000, "Saved the whole loop (5 s): " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder folder;
        CapturedProcessor rig (1000.0, 10.0);
        auto& hands = *rig.proc.handsFree;
        hands.clipsFolder = [&folder] { return folder.dir; };
        rig.proc.clips.saveLastSeconds = c.setting;
        rig.feed (0, 5000);

        hands.takeOscPacket (c.packet.data(), c.packet.size());
        ASSERT_TRUE (runUntil ([&] { return folder.dir.getNumberOfChildFiles (juce::File::findFiles, "*.wav") == 1; }, 3000));
        const auto clip = folder.dir.findChildFiles (juce::File::findFiles, false, "*.wav")[0];
        EXPECT_EQ (hands.notice, c.notice + clip.getFileName());

        const auto wav = readWav (clip);
        ASSERT_TRUE (wav.valid);
        ASSERT_EQ (wav.audio.getNumSamples(), c.frames);
        // The newest frames: the clip ends where the capture was.
        EXPECT_NEAR (wav.audio.getSample (0, c.frames - 1), signalValue (4999, 0), 1.0e-6f);
        EXPECT_NEAR (wav.audio.getSample (0, 0), signalValue (5000 - c.frames, 0), 1.0e-6f);
    }
}

// Each of firstPort..lastPort is tried, the last one too: with all but the
// last taken, an instance still gets one.
TEST (OscControl, TheLastPortOfTheRangeIsTriedToo)
{
    // Two neighbouring free ports, found by letting the system pick one and
    // trying the next; the lower one stays taken.
    juce::DatagramSocket taken (false);
    taken.setEnablePortReuse (false);
    int first = 0;
    for (int tries = 0; tries < 50 && first == 0; ++tries)
    {
        juce::DatagramSocket candidate (false);
        candidate.setEnablePortReuse (false);
        if (! candidate.bindToPort (0, "127.0.0.1"))
            continue;
        const int port = candidate.getBoundPort();
        juce::DatagramSocket next (false);
        next.setEnablePortReuse (false);
        if (port <= 0 || port >= 65535 || ! next.bindToPort (port + 1, "127.0.0.1"))
            continue;
        next.shutdown();
        candidate.shutdown();
        if (taken.bindToPort (port, "127.0.0.1"))
            first = port;
    }
    ASSERT_NE (first, 0) << "no two neighbouring free ports on loopback";

    OscServer lastFree ([] (const void*, size_t) {}, first, first + 1);
    EXPECT_EQ (lastFree.port(), first + 1);
}
