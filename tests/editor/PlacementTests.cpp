// Clips that know where on the host's timeline they were played, and the
// "Save ... As..." way out for when dragging is not possible.
#include "clip/ClipExport.h"
#include "EditorTestSupport.h"
#include "BuildConfig.h"
#include "news/NewsTestSupport.h"
#include "PlayHeads.h"
#include "WavMarks.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    /** What the transport does at a given absolute capture frame (blocks of 100). */
    enum class Transport
    {
        rolling, // from 48000 on, all along
        stopped,
        noPlayHead,
        jumpAt2000,   // rolling from 0, relocated to 100000 at frame 2000
        startsAt1500, // stopped, rolling from 1500 on
    };

    // Feeds the test signal from frame 0 in blocks of 100 and sets the play head anew before each
    // block, so the transport can only change on a block edge. A frame count that is not a
    // multiple of 100 is rounded up to a whole block.
    void drive (CapturedProcessor& rig, FixedPlayHead& head, Transport t, juce::int64 frames)
    {
        rig.proc.setPlayHead (&head);
        juce::MidiBuffer midi;
        for (juce::int64 f = 0; f < frames; f += 100)
        {
            head.present = t != Transport::noPlayHead;
            // Without a play head this still says playing, so only the present flag tells that
            // case from a rolling transport.
            head.playing = t != Transport::stopped && ! (t == Transport::startsAt1500 && f < 1500);
            // The position counts on with the capture even when the transport is stopped or
            // absent, so a plausible number is there to be taken by mistake. After the jump, frame
            // 2100 is at 100000 + 100 = 100100.
            head.samples = t == Transport::rolling      ? 48000 + f
                           : t == Transport::jumpAt2000 ? (f < 2000 ? f : 100000 + (f - 2000))
                                                        : f;
            auto block = signalBlock (f, 100);
            rig.proc.processBlock (block, midi);
        }
        // The head is a local of the calling test and is destroyed before the rig, so the
        // processor must not keep a pointer to it.
        rig.proc.setPlayHead (nullptr);
    }
}

TEST (ClipPlacement, TimeReferenceIsTheHostTimelineOnlyWhereTheTransportRolledThrough)
{
    struct Case
    {
        const char* name;
        Transport transport;
        juce::int64 from, to;
        // Also picks the branch of checks below: zero or more is compared exactly, while -1
        // expects a time of day within a tolerance.
        juce::int64 timeline;  // -1: wall clock
        double rate = 48000.0; // a one-second ring at this rate
        // Frames fed before the export. With the default rate, 4000 frames do not fill the ring of
        // 48000, so frame 0 is still held; only the row with its own rate laps the ring.
        juce::int64 captured = 4000;
    };
    // Expected positions follow from drive: a clip from frame 1000 of a rolling transport starts
    // at 48000 + 1000 = 49000, and one from frame 2100 after the jump at 100100. A clip with a
    // stop, start or jump inside it has no single position that holds for all its frames, hence
    // the wall clock.
    const Case cases[] = {
        { "rolling, mid-block start", Transport::rolling, 1000, 3000, 49000 },
        { "rolling, whole first block", Transport::rolling, 0, 512, 48000 },
        { "rolling, short clip in one block", Transport::rolling, 2600, 2700, 50600 },
        { "stopped", Transport::stopped, 1000, 3000, -1 },
        { "no play head (standalone)", Transport::noPlayHead, 1000, 3000, -1 },
        { "relocated in the middle", Transport::jumpAt2000, 1000, 3000, -1 },
        { "after the relocation", Transport::jumpAt2000, 2100, 2900, 100100 },
        { "before the relocation", Transport::jumpAt2000, 300, 1700, 300 },
        { "transport starts in the middle", Transport::startsAt1500, 1000, 3000, -1 },
        { "after the transport started", Transport::startsAt1500, 1600, 2400, 1600 },
        // The oldest block began before the oldest frame and carries the newer lap's position.
        { "lapped, starting in a partly overwritten block", Transport::rolling, 1300, 1500, -1, 1000.0, 2300 },
    };

    for (const auto& c : cases)
    {
        // Names the row in a failure message. A failed ASSERT below leaves the whole test, so the
        // rows after it do not run.
        SCOPED_TRACE (c.name);
        CapturedProcessor rig (c.rate, 1.0);
        FixedPlayHead head;
        drive (rig, head, c.transport, c.captured);

        TempFolder temp;
        const retrograb::clip::Source source { rig.proc.engine.ring, rig.proc.engine.writeCounter, rig.proc.engine.writeLimit, c.rate,
                                               &rig.proc.engine.hostPositions, RetrograbProcessor::overviewBlockFrames };
        // Taken once and handed to the export, so that the expected time of day further down is
        // worked out from the same instant.
        const auto now = juce::Time::getCurrentTime();
        const auto result = retrograb::clip::exportClip (source, { c.from, c.to }, false, 32, temp.dir, now);
        ASSERT_TRUE (result.written());
        const auto bext = bextOf (result.file);
        const auto reference = bext[juce::WavAudioFormat::bwavTimeReference].getLargeIntValue();
        if (c.timeline >= 0)
        {
            // The description is checked along with the number, because the time reference alone
            // does not say which clock it was counted on.
            EXPECT_EQ (bext[juce::WavAudioFormat::bwavDescription], "Retrograb clip, host timeline");
            EXPECT_EQ (reference, c.timeline);
        }
        else
        {
            EXPECT_EQ (bext[juce::WavAudioFormat::bwavDescription], "Retrograb clip, wall clock");
            // The newest frame counts as captured now, so the clip began as many frames earlier as
            // lie between its start and the end of the capture: 4000 - 1000 = 3000 frames, or 62.5
            // ms at 48000 Hz.
            const auto expected = retrograb::files::samplesSinceMidnight (now, c.rate) - (c.captured - c.from);
            // Half a second either way, in frames of this row's rate: 24000 at 48000 Hz, 500 at
            // 1000 Hz.
            EXPECT_NEAR ((double) reference, (double) expected, c.rate * 0.5);
        }
    }
}

TEST (ClipPlacement, TimelineCountsFromTheRingsFirstSlotAfterAWrap)
{
    // A one-second ring lapped: the clip crosses the ring's end, where block
    // numbering starts again from slot 0.
    CapturedProcessor rig (1000.0, 1.0);
    FixedPlayHead head;
    drive (rig, head, Transport::rolling, 2300);
    // Frame 1400 sits in slot 400, inside the block of slots 256 to 511, whose entry the newer lap
    // has already replaced. The next block starts at slot 512, frame 1512, played at 49512; 112
    // frames back from there gives 49400.
    EXPECT_EQ (retrograb::clip::hostTimelinePosition (rig.proc.engine.hostPositions, 256, 1000, { 1400, 2300 }, 1300), 49400);
    // Frame 1990 is slot 990, in the ring's short last block, which starts at slot 768, frame
    // 1768. That block was played at 49768, and 222 frames on is 49990. The clip's other half
    // begins at slot 0 again, as frame 2000.
    EXPECT_EQ (retrograb::clip::hostTimelinePosition (rig.proc.engine.hostPositions, 256, 1000, { 1990, 2010 }, 1300), 49990);
    // The block holding the oldest frames began before them and now carries
    // the newer lap's position (50556 for its slot 256): no block is left to
    // vouch for these frames, so no timeline position rather than a wrong one.
    EXPECT_EQ (rig.proc.engine.hostPositions[1], 48000 + 2256);
    // Slots 300 to 499 all lie in that one replaced block, so unlike the clip from 1400 to 2300
    // this one reaches no later block to count back from.
    EXPECT_EQ (retrograb::clip::hostTimelinePosition (rig.proc.engine.hostPositions, 256, 1000, { 1300, 1500 }, 1300), std::nullopt);
}

namespace
{
    struct SaveRig : EditorRig
    {
        SaveRig() : EditorRig (1000, 120, 1000.0, 1.0)
        {
            // Stands in for the dialog and answers before it returns, so a test has to set the
            // answer before it picks an entry. An answer left at its default is an empty file,
            // which counts as a cancel.
            editor->chooseSaveFile = [this] (const juce::File& suggested, std::function<void (const juce::File&)> onChosen) {
                suggestions.add (suggested.getFullPathName());
                onChosen (answer);
            };
            editor->clipsFolder = [this] { return temp.dir.getChildFile ("Clips"); };
        }

        // Builds the menu afresh, so the entry's state is that of the moment, and runs its action
        // as a click would. It returns only once the save has settled, so callers can check files
        // and messages straight away.
        void pick (const juce::String& text)
        {
            const auto menu = editor->buildMenu();
            for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
                if (it.getItem().text == text)
                {
                    ASSERT_TRUE (it.getItem().isEnabled) << text;
                    it.getItem().action();
                    settle();
                    return;
                }
            FAIL() << text;
        }

        /** Waits until the clips taken are written and put in place, and said. */
        void settle()
        {
            EXPECT_TRUE (runUntil ([this] { return editor->pendingSaves->settled(); }, 5000));
        }

        // An entry that is not in the menu gives false as well, the same as one that is greyed
        // out; pick fails on both.
        bool enabled (const juce::String& text)
        {
            const auto menu = editor->buildMenu();
            for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
                if (it.getItem().text == text)
                    return it.getItem().isEnabled;
            return false;
        }

        TempFolder temp, cacheHome;
        // Must come after cacheHome, whose path it reads; members are initialised in the order
        // they are declared.
        news_testing::ScopedEnv cache { "XDG_CACHE_HOME", cacheHome.dir.getFullPathName().toStdString() };
        juce::File answer;
        juce::StringArray suggestions;
    };
}

TEST (SaveAs, SelectionAndWholeLoopAreSavedExactlyInTheChosenFormat)
{
    SaveRig rig;
    EXPECT_FALSE (rig.enabled ("Save Selection As..."));
    EXPECT_FALSE (rig.enabled ("Save Whole Loop As...")) << "nothing captured yet";
    rig.feed (0, 2300); // lapped: the loop is frames 1300..2300

    // Under 64 frames is no selection to save.
    rig.editor->selStart = 100;
    // The end is exclusive: 100 to 163 is 63 frames, one too few, and 164 makes exactly 64.
    rig.editor->selEnd = 163;
    EXPECT_FALSE (rig.enabled ("Save Selection As..."));
    rig.editor->selEnd = 164;
    EXPECT_TRUE (rig.enabled ("Save Selection As..."));

    struct Case
    {
        const char* entry;
        int bits;
        juce::int64 first, count;
    };
    // Selections are ring indices while the expected frames are absolute. After 2300 frames in a
    // ring of 1000, indices 0 to 299 hold frames 2000 to 2299, so index 100 is frame 2100.
    const Case cases[] = {
        { "Save Selection As...", 32, 2100, 64 },
        { "Save Selection As...", 16, 2100, 64 },
        { "Save Whole Loop As...", 24, 1300, 1000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.entry + juce::String (" ") + juce::String (c.bits));
        rig.proc.diskRecorder.bitDepth = c.bits;
        // Typed without an extension; the file is then looked for under the same name with wav
        // added.
        rig.answer = rig.temp.dir.getChildFile ("chosen").getChildFile ("take " + juce::String (c.bits));
        rig.answer.getParentDirectory().createDirectory();
        rig.pick (c.entry);

        const auto saved = rig.answer.withFileExtension ("wav");
        const auto wav = readWav (saved);
        ASSERT_TRUE (wav.valid);
        EXPECT_EQ (wav.bitsPerSample, c.bits);
        // Has to stop the test on a mismatch, since the loop below reads that many samples from
        // the buffer.
        ASSERT_EQ (wav.audio.getNumSamples(), c.count);
        // Float files must match exactly. Integer formats may be off by one and a half steps,
        // which for 16 bits is 1.5 / 32768, about 0.00005.
        const float tolerance = c.bits == 32 ? 0.0f : 1.5f / (float) (1 << (c.bits - 1));
        for (int i = 0; i < c.count; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR (wav.audio.getSample (ch, i), signalValue (c.first + i, ch), tolerance) << i;
        EXPECT_EQ (rig.editor->stripMessage(), "Saved " + saved.getFileName());
    }

    // The first chooser opens in Clips, the next where the last file went, with a time-stamped name.
    ASSERT_GE (rig.suggestions.size(), 2);
    // Only the folder is really compared: the name carries a time stamp, so it is taken from the
    // suggestion itself.
    EXPECT_EQ (rig.suggestions[0], rig.temp.dir.getChildFile ("Clips").getChildFile (juce::File (rig.suggestions[0]).getFileName()).getFullPathName());
    const auto last = juce::File (rig.suggestions[rig.suggestions.size() - 1]);
    EXPECT_EQ (last.getParentDirectory(), rig.temp.dir.getChildFile ("chosen"));
    EXPECT_TRUE (retrograb::files::isAutoSaveName (last.getFileName()));
}

TEST (SaveAs, CancelWritesNothingAndAFailingFolderIsShown)
{
    SaveRig rig;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;

    rig.answer = juce::File(); // cancelled
    rig.pick ("Save Selection As...");
    // No file; at most the Clips folder the dialog opened in.
    EXPECT_EQ (rig.temp.dir.findChildFiles (juce::File::findFiles, true).size(), 0);
    for (const auto& folder : rig.temp.dir.findChildFiles (juce::File::findDirectories, false))
        EXPECT_EQ (folder.getFileName(), "Clips");
    EXPECT_EQ (rig.editor->stripMessage(), juce::String());

    // A plain file where a folder is needed makes the failure certain, even for a user whom folder
    // permissions would not stop.
    const auto blocker = rig.temp.dir.getChildFile ("a-file");
    blocker.replaceWithText ("x");
    rig.answer = blocker.getChildFile ("take.wav");
    rig.pick ("Save Selection As...");
    EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: folder unavailable");

    // A full disk leaves the file that was there as it was.
    const auto existing = rig.temp.dir.getChildFile ("keep.wav");
    existing.replaceWithText ("the user's earlier take");
    rig.answer = existing;
    // On Linux this device refuses every write as a full disk would. Asking for no buffer lets the
    // error show at the write and not at some later flush.
    rig.editor->openClipStream = [] (const juce::File&) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<juce::FileOutputStream> (juce::File ("/dev/full"), 0); };
    rig.pick ("Save Selection As...");
    EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: disk full");
    EXPECT_EQ (existing.loadFileAsString(), "the user's earlier take");
    // Hidden files are counted here, so a part file whose name starts with a dot would be found
    // too; the next count leaves hidden files out.
    EXPECT_EQ (rig.temp.dir.getNumberOfChildFiles (juce::File::findFiles, "*.part"), 0);
    EXPECT_EQ (rig.temp.dir.getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles), 2) << "a-file and keep.wav only";
}

TEST (SaveAs, ALoopRebuiltWhileASelectionIsTakenRefusesIt)
{
    struct Case
    {
        const char* name;
        std::function<void (RetrograbProcessor&)> rebuild;
    };
    // The last row keeps both length and rate, so a rebuilt ring cannot be told by its size alone.
    const Case cases[] = {
        { "a new loop length", [] (RetrograbProcessor& p) { p.applyDuration (2.0); } },
        { "a new sample rate", [] (RetrograbProcessor& p) { p.prepareToPlay (2000.0, 512); } },
        { "the same loop rebuilt", [] (RetrograbProcessor& p) { p.reallocate(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SaveRig rig;
        rig.feed (0, 2300);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 300;
        rig.answer = rig.temp.dir.getChildFile ("take.wav");
        // The ring is rebuilt as the clip starts to be written, before any of it was read.
        auto rebuilt = std::make_shared<std::atomic<bool>> (false);
        // The flag is shared by all copies of the lambda, so the rebuild happens at the first
        // opening only, and any later one just opens its file.
        rig.editor->openClipStream = [&rig, &c, rebuilt] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
            if (! rebuilt->exchange (true))
            {
                // Rebuilding comes before feeding, so the 300 frames land in the new ring. They
                // fill indices 100 to 300 again, and a save that went by index would find
                // believable audio there instead of frames 2100 to 2300.
                c.rebuild (rig.proc);
                rig.feed (0, 300); // the new ring holds something, not what was selected
            }
            return std::make_unique<juce::FileOutputStream> (f);
        };

        rig.pick ("Save Selection As...");
        EXPECT_FALSE (rig.answer.exists());
        EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: the loop was reset");
    }
}

TEST (SaveAs, ANameWithoutWavAsksBeforeReplacingAWavOfThatName)
{
    struct Case
    {
        const char* name;
        bool exists, replace;
        bool asked, written;
    };
    const Case cases[] = {
        { "take.wav exists, the user keeps it", true, false, true, false },
        { "take.wav exists, the user replaces it", true, true, true, true },
        { "no take.wav", false, false, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SaveRig rig;
        rig.feed (0, 700);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 300;
        const auto wav = rig.temp.dir.getChildFile ("take.wav");
        if (c.exists)
            wav.replaceWithText ("the user's earlier take");
        juce::Array<juce::File> asked;
        rig.editor->confirmOverwrite = [&asked, &c] (const juce::File& f, std::function<void (bool)> onAnswer) {
            asked.add (f);
            onAnswer (c.replace);
        };
        rig.answer = rig.temp.dir.getChildFile ("take"); // typed without the extension

        rig.pick ("Save Selection As...");
        // Checks the number of questions, so asking twice fails as well as not asking.
        EXPECT_EQ (asked.size(), c.asked ? 1 : 0);
        // The check above does not stop the test, so the list may still be empty here.
        if (c.asked && ! asked.isEmpty())
        {
            // The question must name the file that would be replaced, not the name as it was
            // typed.
            EXPECT_EQ (asked[0], wav);
        }
        if (c.written)
        {
            const auto content = readWav (wav);
            ASSERT_TRUE (content.valid);
            EXPECT_EQ (content.audio.getNumSamples(), 200);
            EXPECT_EQ (rig.editor->stripMessage(), "Saved take.wav");
        }
        else
        {
            EXPECT_EQ (wav.loadFileAsString(), "the user's earlier take");
            EXPECT_EQ (rig.editor->stripMessage(), juce::String());
        }
        // The bare name must not appear as a file, whichever way the question was answered.
        EXPECT_FALSE (rig.answer.exists());
    }
}

TEST (SaveAs, AProductBuildIgnoresTheEndToEndSavePath)
{
    if (retrograb::buildconfig::endToEndSavePath)
        GTEST_SKIP() << "built for the end-to-end test, which names the file this way";

    // A variable left in the environment must not choose the file: the dialog
    // is shown instead (here a stand-in that is cancelled).
    TempFolder temp;
    const auto planted = temp.dir.getChildFile ("overwritten.wav");
    planted.replaceWithText ("the user's file");
    // Set before the editor is built, so the variable is already there if it is read during
    // construction, and it stays until after the editor is gone.
    news_testing::ScopedEnv env ("RETROGRAB_TEST_SAVE_PATH", planted.getFullPathName().toStdString());
    news_testing::ScopedEnv cache ("XDG_CACHE_HOME", temp.dir.getChildFile ("cache").getFullPathName().toStdString());
    EditorRig rig;
    int dialogs = 0;
    // Replaces the dialog itself and leaves chooseSaveFile, which the other tests override, as the
    // editor set it up, so the step that decides between variable and dialog is the one being run.
    rig.editor->showSaveDialog = [&dialogs] (const juce::File&, std::function<void (const juce::File&)> onChosen) {
        ++dialogs;
        onChosen ({});
    };
    rig.feed (0, 700);
    rig.editor->saveAs (true);
    // Both checks are needed: the count shows that the user was asked, and the file's text shows
    // that nothing was written to the planted path besides.
    EXPECT_EQ (dialogs, 1);
    EXPECT_EQ (planted.loadFileAsString(), "the user's file");
}
