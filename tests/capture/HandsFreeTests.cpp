#include "control/HandsFree.h"
#include "capture/PluginProcessor.h"
#include "EditorTestSupport.h"
#include "SignalChecks.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <thread>

using retrograb::control::HandsFree;
using retrograb::control::OscServer;

using namespace testing_helpers;

namespace
{
    /** A processor at 1000 frames a second with a 10 s ring, writing clips into a temporary folder. */
    struct HandsRig : CapturedProcessor
    {
        HandsRig() : CapturedProcessor (1000.0, 10.0)
        {
            hands().clipsFolder = [this] { return folder.dir.getChildFile ("Clips"); };
        }

        HandsFree& hands() { return *proc.handsFree; }

        juce::Array<juce::File> clips() const
        {
            auto found = folder.dir.getChildFile ("Clips").findChildFiles (juce::File::findFiles, false, "*.wav");
            found.sort();
            return found;
        }

        TempFolder folder;
    };

    /** The file holds count frames of the signal from frame first, after `at` frames of anything. */
    void expectSignal (const WavContent& wav, juce::int64 first, int count, int at = 0)
    {
        testing_helpers::expectSignal (wav, { first, count, at, 1, 2.0e-7f });
    }

    struct Cue
    {
        juce::int64 offset;
        juce::String label;
        bool operator== (const Cue& o) const { return offset == o.offset && label == o.label; }
    };

    std::ostream& operator<< (std::ostream& os, const Cue& c) { return os << c.offset << " " << c.label; }

    /** The cue points as libsndfile reads them, labels from JUCE's reader
        (each cue's identifier matched to its label's). */
    std::vector<Cue> cuesIn (const juce::File& file)
    {
        std::vector<Cue> cues;
        SF_INFO info {};
        SNDFILE* sf = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
        if (sf == nullptr)
            return cues;

        uint32_t count = 0;
        SF_CUES points {};
        if (sf_command (sf, SFC_GET_CUE_COUNT, &count, sizeof (count)) == SF_TRUE && count > 0
            && sf_command (sf, SFC_GET_CUE, &points, sizeof (points)) == SF_TRUE)
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
            const auto metadata = reader != nullptr ? reader->metadataValues : juce::StringPairArray();

            for (uint32_t i = 0; i < points.cue_count && i < count; ++i)
            {
                const auto& p = points.cue_points[i];
                juce::String label;
                for (int l = 0; l < metadata.getValue ("NumCueLabels", "0").getIntValue(); ++l)
                    if (metadata.getValue ("CueLabel" + juce::String (l) + "Identifier", {}).getIntValue() == p.indx)
                        label = metadata.getValue ("CueLabel" + juce::String (l) + "Text", {});
                EXPECT_EQ (p.position, p.sample_offset) << "play position and offset differ";
                cues.push_back ({ (juce::int64) p.sample_offset, label });
            }
        }
        sf_close (sf);
        return cues;
    }

    /** Asks for a Save Last and waits for the worker to write it; an empty
        result when it was refused. */
    retrograb::clip::Result savedBy (HandsFree& hands, const std::function<bool()>& ask)
    {
        const auto before = hands.savesFinished();
        if (! ask())
            return {};
        EXPECT_TRUE (runUntil ([&] { return hands.savesFinished() > before; }, 10000)) << "the save never finished";
        return hands.lastSave();
    }

    /** A block of the signal from frame first, with a MIDI message at offset. */
    void feedWithMidi (RetrograbProcessor& proc, juce::int64 first, int frames, const juce::MidiMessage& message, int offset)
    {
        auto block = signalBlock (first, frames);
        juce::MidiBuffer midi;
        midi.addEvent (message, offset);
        proc.processBlock (block, midi);
    }
}

TEST (SaveLast, WritesExactlyTheLastSecondsUntrimmedAndSaysSo)
{
    HandsRig rig;
    rig.proc.clips.autoTrim = true; // must not apply
    rig.feedConstant (2000, 0.0f, 0.0f);
    rig.feed (2000, 3000); // frames 2000..4999 hold the signal

    struct Case
    {
        double setting;
        juce::int64 from;
        const char* notice;
    };
    // Asked 4 s, 30 s, the whole loop: only 5 s were captured, the ring holds
    // 10 s. The strip names what was written, never more than that.
    const Case cases[] = { { 4.0, 1000, "Saved last 4 s: " }, { 30.0, 0, "Saved last 5 s: " }, { 0.0, 0, "Saved the whole loop (5 s): " } };
    for (const auto& c : cases)
    {
        rig.proc.clips.saveLastSeconds = c.setting;
        const auto result = savedBy (rig.hands(), [&] { return rig.hands().saveLastNow(); });
        ASSERT_TRUE (result.written()) << c.setting;
        EXPECT_EQ (rig.hands().notice, c.notice + result.file.getFileName());
        const auto wav = readWav (result.file);
        ASSERT_EQ (wav.audio.getNumSamples(), 5000 - c.from) << c.setting;
        EXPECT_EQ (wav.audio.getMagnitude (0, 2000 - (int) c.from), 0.0f) << "the silence before stays";
        expectSignal (wav, 2000, 3000, 2000 - (int) c.from);
        result.file.deleteFile();
    }
}

// More seconds than the 1-s ring holds come from the auto-saved files, exactly,
// and never from before a pause.
TEST (SaveLast, MoreThanTheRingHoldsReachesBackIntoTheFilesUpToAPause)
{
    TempFolder folder;
    CapturedProcessor rig (1000.0, 1.0);
    HandsFree& hands = *rig.proc.handsFree;
    hands.clipsFolder = [&folder] { return folder.dir.getChildFile ("Clips"); };
    rig.proc.diskRecorder.bitDepth = 32;
    rig.proc.diskRecorder.setFolder (folder.dir.getChildFile ("Auto").getFullPathName());

    // In real time, so the blocks' wall-clock times say no device stalled.
    const auto play = [&rig] (juce::int64 first, int frames) {
        for (int done = 0; done < frames; done += 100)
        {
            juce::Thread::sleep (100);
            rig.feed (first + done, 100, 100);
        }
    };
    const auto settle = [&rig] {
        // Everything queued is on the disk once the open file's header caught up.
        EXPECT_TRUE (runUntil ([&rig] { return rig.proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
        juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);
    };
    const auto expectClip = [] (const juce::File& f, juce::int64 first, int frames) {
        const auto wav = readWav (f);
        ASSERT_TRUE (wav.valid);
        ASSERT_EQ (wav.audio.getNumSamples(), frames);
        for (int i = 0; i < frames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ (wav.audio.getSample (ch, i), signalValue (first + i, ch)) << "frame " << first + i;
    };

    play (0, 2500);
    settle();
    const auto back = savedBy (hands, [&] { return hands.saveLast (rig.proc.engine.writeCounter.load(), 2.0); });
    ASSERT_TRUE (back.written()) << hands.notice;
    EXPECT_EQ (hands.notice, "Saved last 2 s: " + back.file.getFileName());
    expectClip (back.file, 500, 2000);

    // A pause, then 1.5 s more: asked 2.5 s, the clip stops where capture began again.
    rig.proc.engine.setPaused (true);
    rig.feed (90000, 100, 100);
    rig.proc.engine.setPaused (false);
    play (2500, 1500);
    settle();
    const auto afterPause = savedBy (hands, [&] { return hands.saveLast (rig.proc.engine.writeCounter.load(), 2.5); });
    ASSERT_TRUE (afterPause.written()) << hands.notice;
    EXPECT_EQ (hands.notice, "Saved last 1.5 s: " + afterPause.file.getFileName());
    expectClip (afterPause.file, 2500, 1500);
}

TEST (SaveLast, NothingCapturedOrAFailingDiskIsSaidOnTheStrip)
{
    HandsRig rig;
    EXPECT_FALSE (savedBy (rig.hands(), [&] { return rig.hands().saveLastNow(); }).written());
    EXPECT_EQ (rig.hands().notice, "Clip not written: nothing captured yet");

    rig.feed (0, 1000);
    rig.hands().openClipStream = [] (const juce::File&) { return std::unique_ptr<juce::OutputStream>(); };
    const auto count = rig.hands().noticeCount;
    EXPECT_FALSE (savedBy (rig.hands(), [&] { return rig.hands().saveLastNow(); }).written());
    EXPECT_EQ (rig.hands().noticeCount, count + 1);
    EXPECT_TRUE (rig.hands().notice.startsWith ("Clip not written: ")) << rig.hands().notice;
    EXPECT_TRUE (rig.clips().isEmpty());
}

TEST (Marks, ClipsCarryTheirMarksAsCuePointsFromTheirFirstFrame)
{
    HandsRig rig;
    rig.feed (0, 2000);
    rig.hands().mark (500); // before the clip
    rig.hands().mark (1500);
    rig.hands().mark (1800, "Chorus");
    rig.feed (2000, 1000);
    rig.hands().markNow(); // 3000: the clip's end

    rig.proc.clips.saveLastSeconds = 2.0; // frames 1000..2999
    const auto result = savedBy (rig.hands(), [&] { return rig.hands().saveLastNow(); });
    ASSERT_TRUE (result.written());
    const std::vector<Cue> expected { { 500, "Mark 1" }, { 800, "Chorus" }, { 2000, "Mark 3" } };
    EXPECT_EQ (cuesIn (result.file), expected);

    // A dragged clip and Save As take them through the same source.
    const auto clip = retrograb::clip::exportClip (rig.proc.clipSource(), { 1400, 1600 }, false, 24,
                                                   rig.folder.dir, juce::Time::getCurrentTime());
    ASSERT_TRUE (clip.written());
    EXPECT_EQ (cuesIn (clip.file), (std::vector<Cue> { { 100, "Mark 1" } }));

    const auto target = rig.folder.dir.getChildFile ("chosen.wav");
    ASSERT_TRUE (retrograb::clip::saveClipAs (rig.proc.clipSource(), { 0, 3000 }, 16, target, juce::Time::getCurrentTime()).written());
    EXPECT_EQ (cuesIn (target), (std::vector<Cue> { { 500, "Mark 1" }, { 1500, "Mark 2" }, { 1800, "Chorus" }, { 3000, "Mark 4" } }));

    // No marks: no cue chunk at all.
    const auto plain = retrograb::clip::exportClip (rig.proc.clipSource(), { 100, 400 }, false, 24, rig.folder.dir, juce::Time::getCurrentTime());
    ASSERT_TRUE (plain.written());
    EXPECT_TRUE (cuesIn (plain.file).empty());
}

TEST (Marks, GoWithTheirAudioAndWithTheRing)
{
    HandsRig rig;
    rig.feed (0, 3000);
    rig.hands().mark (1000);
    rig.hands().mark (2500);
    ASSERT_EQ (rig.hands().currentMarks().size(), 2u);

    rig.feed (3000, 8500); // the ring (10000 frames) now holds 1500 on
    ASSERT_EQ (rig.hands().currentMarks().size(), 1u);
    EXPECT_EQ (rig.hands().currentMarks()[0].frame, 2500);

    rig.proc.applyDuration (20.0);
    EXPECT_TRUE (rig.hands().currentMarks().empty());
}

// A learned trigger fires exactly where its event sits in the block.
TEST (MidiTriggers, SaveEndsAndMarkLandsAtTheEventsFrame)
{
    HandsRig rig;
    rig.proc.clips.saveLastSeconds = 1.0;
    rig.feed (0, 4096, 512);

    rig.proc.engine.midiTriggers.learn (retrograb::control::Action::saveLast);
    feedWithMidi (rig.proc, 4096, 512, juce::MidiMessage::controllerEvent (2, 64, 127), 0);
    rig.proc.engine.midiTriggers.learn (retrograb::control::Action::mark);
    feedWithMidi (rig.proc, 4608, 512, juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100), 3);
    feedWithMidi (rig.proc, 5120, 512, juce::MidiMessage::controllerEvent (2, 64, 0), 0);
    rig.hands().drainTriggers();
    EXPECT_EQ (rig.hands().savesPending() + rig.hands().savesFinished(), 0) << "learning fired";
    EXPECT_TRUE (rig.clips().isEmpty()) << "learning fired";
    EXPECT_TRUE (rig.hands().currentMarks().empty()) << "learning fired";

    for (const int k : { 0, 1, 200, 511 })
    {
        const auto first = rig.proc.engine.writeCounter.load();
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::controllerEvent (2, 64, 127), k);
        midi.addEvent (juce::MidiMessage::noteOn (1, 40, (juce::uint8) 90), k);
        midi.addEvent (juce::MidiMessage::controllerEvent (2, 64, 0), juce::jmin (511, k + 1));
        auto block = signalBlock (first, 512);
        const auto played = block;
        rig.proc.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 512; ++i)
                ASSERT_EQ (block.getSample (ch, i), played.getSample (ch, i)) << "audio changed";

        savedBy (rig.hands(), [&] { rig.hands().drainTriggers(); return true; });
        const auto clips = rig.clips();
        ASSERT_EQ (clips.size(), 1) << k;
        expectSignal (readWav (clips[0]), first + k - 1000, 1000);
        ASSERT_FALSE (rig.hands().currentMarks().empty());
        EXPECT_EQ (rig.hands().currentMarks().back().frame, first + k) << k;
        clips[0].deleteFile();
    }
}

// A trigger names a frame of the ring it fired on; a ring rebuilt before the
// message thread gets to it holds other audio under that number.
TEST (MidiTriggers, TriggersFromARingSinceRebuiltWriteAndMarkNothing)
{
    HandsRig rig;
    rig.proc.engine.settings.midiSaveTrigger = (2 << 16) | (1 << 8) | 64;
    rig.proc.engine.settings.midiMarkTrigger = (1 << 16) | (1 << 8) | 60;
    rig.feed (0, 3000);
    feedWithMidi (rig.proc, 3000, 500, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    feedWithMidi (rig.proc, 3500, 500, juce::MidiMessage::controllerEvent (1, 64, 100), 20);

    rig.proc.applyDuration (20.0);
    rig.feed (0, 5000);
    rig.hands().drainTriggers();
    EXPECT_TRUE (rig.clips().isEmpty());
    EXPECT_TRUE (rig.hands().currentMarks().empty());
    EXPECT_EQ (rig.hands().notice, "Clip not written: the loop was reset");
}

TEST (MidiTriggers, LearnedTriggersAndSaveLastLengthAreSavedInTheState)
{
    HandsRig rig;
    rig.proc.clips.saveLastSeconds = 120.0;
    rig.proc.engine.midiTriggers.learn (retrograb::control::Action::mark);
    feedWithMidi (rig.proc, 0, 64, juce::MidiMessage::controllerEvent (5, 20, 100), 10);
    ASSERT_NE (rig.proc.engine.settings.midiMarkTrigger.load(), 0);

    juce::MemoryBlock state;
    rig.proc.getStateInformation (state);
    CapturedProcessor other (1000.0, 10.0);
    other.proc.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_EQ (other.proc.clips.saveLastSeconds.load(), 120.0);
    EXPECT_EQ (other.proc.engine.settings.midiMarkTrigger.load(), rig.proc.engine.settings.midiMarkTrigger.load());
    EXPECT_EQ (other.proc.engine.settings.midiSaveTrigger.load(), 0);

    feedWithMidi (other.proc, 0, 64, juce::MidiMessage::controllerEvent (5, 20, 100), 10);
    other.proc.handsFree->drainTriggers();
    ASSERT_EQ (other.proc.handsFree->currentMarks().size(), 1u);
    EXPECT_EQ (other.proc.handsFree->currentMarks()[0].frame, 10);
}

// Real datagrams to the bound port, as a desktop shortcut's oscsend sends them.
TEST (OscControl, MarkAndSaveArriveOverLoopbackAndSavesAreLimited)
{
    HandsRig rig;
    rig.feed (0, 5000);
    ASSERT_TRUE (rig.hands().oscStatus().startsWith ("OSC: 127.0.0.1:")) << rig.hands().oscStatus();
    const int port = rig.hands().oscStatus().fromLastOccurrenceOf (":", false, false).getIntValue();

    juce::OSCSender sender;
    ASSERT_TRUE (sender.connect ("127.0.0.1", port));
    ASSERT_TRUE (sender.send ("/retrograb/mark", juce::String ("Verse")));
    ASSERT_TRUE (runUntil ([&] { return ! rig.hands().currentMarks().empty(); }, 3000));
    EXPECT_EQ (rig.hands().currentMarks()[0].frame, 5000);
    EXPECT_EQ (rig.hands().currentMarks()[0].label, "Verse");

    // Junk and unknown addresses change nothing.
    juce::DatagramSocket raw;
    const char junk[] = "\x00\x01garbage that is no OSC at all";
    raw.write ("127.0.0.1", port, junk, (int) sizeof (junk));
    ASSERT_TRUE (sender.send ("/retrograb/pause"));
    ASSERT_TRUE (sender.send ("/retrograb/save", juce::String ("thirty")));

    ASSERT_TRUE (sender.send ("/retrograb/save", 2));
    ASSERT_TRUE (runUntil ([&] { return rig.clips().size() == 1; }, 3000));
    expectSignal (readWav (rig.clips()[0]), 3000, 2000);
    EXPECT_EQ (cuesIn (rig.clips()[0]), (std::vector<Cue> { { 2000, "Verse" } }));
    rig.clips()[0].deleteFile();

    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE (sender.send ("/retrograb/save", 0.5f));
    pumpMessages (1500);
    // Each clip has a name of its own, so a count of files is a count of saves.
    EXPECT_LE (rig.clips().size(), 10);
    EXPECT_GE (rig.clips().size(), 1);
}

TEST (OscControl, FurtherInstancesTakeTheNextFreePort)
{
    // A range of its own, clear of the app's ports and of the other tests'.
    struct PrivateRange
    {
        PrivateRange() { OscServer::setInstancePorts ({ 29500, 29509 }); }
        ~PrivateRange() { OscServer::setInstancePorts ({ 0, 0 }); }
    } range;

    HandsRig a, b;
    const auto portOf = [] (HandsRig& r) { return r.hands().oscStatus().fromLastOccurrenceOf (":", false, false).getIntValue(); };
    ASSERT_TRUE (a.hands().oscStatus().startsWith ("OSC: 127.0.0.1:295")) << a.hands().oscStatus();
    ASSERT_TRUE (b.hands().oscStatus().startsWith ("OSC: 127.0.0.1:295")) << b.hands().oscStatus();
    EXPECT_NE (portOf (a), portOf (b));
    EXPECT_GE (juce::jmin (portOf (a), portOf (b)), 29500);
    EXPECT_LE (juce::jmax (portOf (a), portOf (b)), 29509);

    // A taken port is not shared, whatever the other socket allows; with
    // none of its ports free a server has none, and the strip says which.
    juce::DatagramSocket reusing (false);
    reusing.setEnablePortReuse (true);
    EXPECT_FALSE (reusing.bindToPort (portOf (a), "127.0.0.1"));
    OscServer none ([] (const void*, size_t) {}, portOf (a), portOf (a));
    EXPECT_EQ (none.port(), 0);
    OscServer::setInstancePorts ({ portOf (a), portOf (a) });
    HandsRig c;
    EXPECT_EQ (c.hands().oscStatus(), "OSC: no free port from " + juce::String (portOf (a)) + " to " + juce::String (portOf (a)));
}

// Closing while datagrams pour in: the receiving thread stops at once (it is
// never killed, which would abort the host) and hands nothing on afterwards.
TEST (OscControl, ClosingDuringAFloodIsQuickAndNothingArrivesAfterIt)
{
    std::atomic<bool> closed { false };
    std::atomic<int> handled { 0 }, afterClose { 0 };
    auto server = std::make_unique<OscServer> ([&] (const void*, size_t) {
        ++handled;
        if (closed)
            ++afterClose;
    },
                                               29470, 29499); // clear of the ports the app and other tests take
    ASSERT_NE (server->port(), 0);
    const int port = server->port();

    std::atomic<bool> flooding { true };
    std::vector<std::thread> senders;
    for (int s = 0; s < 3; ++s)
        senders.emplace_back ([&] {
            juce::DatagramSocket out (false);
            const char packet[] = "/retrograb/mark\0,\0\0\0";
            for (int sent = 0; flooding && sent < 5000000; ++sent)
                out.write ("127.0.0.1", port, packet, (int) sizeof (packet) - 1);
        });
    ASSERT_TRUE (runUntil ([&] { return handled.load() > 2000; }, 10000)) << "the flood never arrived";

    const auto start = juce::Time::getMillisecondCounterHiRes();
    server.reset();
    closed = true;
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    flooding = false;
    for (auto& t : senders)
        t.join();

    EXPECT_LT (waited, 1000.0) << "the flood held the close";
    EXPECT_EQ (afterClose.load(), 0);
}
