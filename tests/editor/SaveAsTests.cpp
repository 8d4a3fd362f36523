// "Save ... As..." with the dialog held open while the loop moves on: what
// was chosen is what is saved, and what could not be had is said.
#include "EditorTestSupport.h"
#include "control/HandsFree.h"
#include "news/NewsTestSupport.h"
#include "SignalChecks.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    /** A one-second loop at 1000 Hz whose save dialog stays open until the test answers it. */
    struct HeldDialog : EditorRig
    {
        HeldDialog() : EditorRig (1000, 120, 1000.0, 1.0)
        {
            proc.diskRecorder.bitDepth = 32; // float: every sample exactly as captured
            editor->clipsFolder = [this] { return temp.dir.getChildFile ("Clips"); };
            editor->chooseSaveFile = [this] (const juce::File&, std::function<void (const juce::File&)> onChosen) {
                ++dialogs;
                answer = std::move (onChosen);
            };
        }

        /** Where the user's cache folder keeps clips waiting for their dialog. */
        juce::File waiting() const { return cacheHome.dir.getChildFile ("Retrograb").getChildFile ("Saving"); }
        int filesWaiting() const { return waiting().getNumberOfChildFiles (juce::File::findFiles); }

        /** Picks the menu entry; the dialog opens and stays open. */
        void choose (const juce::String& entry, bool takenPrivately = true)
        {
            const auto menu = editor->buildMenu();
            for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
                if (it.getItem().text == entry && it.getItem().isEnabled)
                {
                    waitingBefore = filesWaiting();
                    it.getItem().action();
                    ASSERT_EQ (dialogs, 1) << entry;
                    // While the user looks for a folder, the clip is taken.
                    if (takenPrivately)
                        runUntil ([this] { return waiting().getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles) > 0; }, 3000);
                    return;
                }
            FAIL() << entry << " is not there to pick";
        }

        /** Answers the dialog and waits for what the strip says. */
        juce::String answerWith (const juce::File& file)
        {
            auto onChosen = std::move (answer);
            EXPECT_TRUE (onChosen != nullptr);
            if (onChosen != nullptr)
                onChosen (file);
            runUntil ([this] { return editor->stripMessage().isNotEmpty(); }, 5000);
            return editor->stripMessage();
        }

        /** Cancels the dialog; true once no more waits than before it opened. */
        bool cancel()
        {
            auto onChosen = std::move (answer);
            EXPECT_TRUE (onChosen != nullptr);
            if (onChosen != nullptr)
                onChosen ({});
            return runUntil ([this] { return filesWaiting() <= waitingBefore; }, 3000);
        }

        /** Selects absolute ring frames [from, to) in the History view. */
        void selectInHistory (juce::int64 from, juce::int64 to)
        {
            editor->showHistory (true);
            auto& strip = *editor->historyStrip;
            strip.tick();
            const auto at = strip.timeline().findRingFrame (from);
            ASSERT_TRUE (at.has_value());
            const auto& run = strip.timeline().runs[(size_t) at->first];
            strip.selFrom = run.secondsAt (at->second);
            strip.selTo = run.secondsAt (at->second + (to - from));
        }

        TempFolder temp, cacheHome;
        news_testing::ScopedEnv cache { "XDG_CACHE_HOME", cacheHome.dir.getFullPathName().toStdString() };
        std::function<void (const juce::File&)> answer;
        int dialogs = 0, waitingBefore = 0;
    };

    /** The file holds exactly the signal's frames [first, first + count). */
    void expectSignal (const juce::File& file, juce::int64 first, int count)
    {
        ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();
        testing_helpers::expectSignal (file, { first, count });
    }

    /** The cue points' offsets in a clip, as JUCE's reader gives them. */
    std::vector<juce::int64> cueOffsets (const juce::File& file)
    {
        if (! file.existsAsFile())
            return {};
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
        std::vector<juce::int64> offsets;
        if (reader != nullptr)
            for (int i = 0; i < reader->metadataValues.getValue ("NumCuePoints", "0").getIntValue(); ++i)
                offsets.push_back (reader->metadataValues.getValue ("Cue" + juce::String (i) + "Offset", "-1").getLargeIntValue());
        return offsets;
    }

    enum class View
    {
        loop,
        history
    };
}

TEST (SaveAsHeldOpen, WhatWasChosenIsSavedWholeAfterTheLoopOverwroteIt)
{
    struct Case
    {
        const char* name;
        View view;
        const char* entry;
        int selStart, selEnd;     // ring indices (loop view)
        juce::int64 first, count; // what was chosen, in absolute frames
        int heldFor = 1000;       // frames captured while the dialog is open: a whole lap
    };
    // The loop holds frames 1300..2300 when the entry is chosen; the record line is at index 300.
    const Case cases[] = {
        { "a selection the loop overwrites while the dialog is open", View::loop, "Save Selection As...", 400, 900, 1400, 500 },
        { "a selection the loop overwrites part of", View::loop, "Save Selection As...", 400, 900, 1400, 500, 300 },
        { "the record line inside the selection", View::loop, "Save Selection As...", 100, 600, 2100, 200 },
        { "the whole loop", View::loop, "Save Whole Loop As...", -1, -1, 1300, 1000 },
        { "a History selection of ring frames", View::history, "Save Selection As...", -1, -1, 1400, 500 },
        { "a History selection the loop overwrites part of", View::history, "Save Selection As...", -1, -1, 1400, 500, 300 },
        { "a History selection up to the newest frame", View::history, "Save Selection As...", -1, -1, 2000, 300 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HeldDialog rig;
        rig.feed (0, 2300);
        rig.proc.handsFree->mark (c.first + 50, "inside");
        if (c.view == View::history)
        {
            rig.selectInHistory (c.first, c.first + c.count);
        }
        else
        {
            rig.editor->selStart = c.selStart;
            rig.editor->selEnd = c.selEnd;
        }

        rig.choose (c.entry);
        rig.feedConstant (c.heldFor, 0.0f, 0.0f); // silence while the dialog is open, over the chosen frames
        if (rig.editor->historyStrip != nullptr)
            rig.editor->historyStrip->tick();

        const auto target = rig.temp.dir.getChildFile ("take.wav");
        EXPECT_EQ (rig.answerWith (target), "Saved take.wav");
        expectSignal (target, c.first, (int) c.count);
        EXPECT_EQ (cueOffsets (target), std::vector<juce::int64> { 50 }) << "the mark, counted from the clip's first frame";
        EXPECT_TRUE (runUntil ([&rig] { return rig.filesWaiting() == 0; }, 3000)) << "the waiting clip was moved, not copied";
    }
}

TEST (SaveAsHeldOpen, WhatTheLoopTookBeforeItCouldBeReadIsSaid)
{
    struct Case
    {
        const char* name;
        View view;
        juce::int64 overwrittenFirst; // frames the loop takes of [1400, 1900) before they are read
        const char* said;
        juce::int64 savedFirst, savedCount;
    };
    const Case cases[] = {
        { "loop view: taken while being read", View::loop, 200, "Saved 0.3 s of 0.5 s: the loop overwrote the rest", 1600, 300 },
        { "History view: taken before the entry was chosen", View::history, 200, "Saved 0.3 s of 0.5 s: the loop overwrote the rest", 1600, 300 },
        { "History view: a few frames short", View::history, 20, "Saved 0.48 s of 0.50 s: the loop overwrote the rest", 1420, 480 },
        { "History view: all of it gone", View::history, 600, "Clip not written: the loop overwrote it", 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HeldDialog rig;
        rig.feed (0, 2300); // the loop holds 1300..2300
        rig.proc.handsFree->mark (1750);
        const auto target = rig.temp.dir.getChildFile ("take.wav");
        if (c.view == View::loop)
        {
            rig.editor->selStart = 400; // frames 1400..1900
            rig.editor->selEnd = 900;
            // The capture gets there first: the frames are overwritten as the
            // clip starts to be written, before any of it was read.
            auto fed = std::make_shared<std::atomic<bool>> (false);
            rig.editor->openClipStream = [&rig, c, fed] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
                if (! fed->exchange (true))
                    rig.feedConstant ((int) (100 + c.overwrittenFirst), 0.0f, 0.0f);
                auto out = std::make_unique<juce::FileOutputStream> (f);
                out->setPosition (0);
                return out;
            };
        }
        else
        {
            rig.selectInHistory (1400, 1900);
            rig.feedConstant ((int) (100 + c.overwrittenFirst), 0.0f, 0.0f); // auto-save is off: nothing else holds them
            rig.editor->historyStrip->tick();
        }

        rig.editor->saveAs (false);
        ASSERT_EQ (rig.dialogs, c.savedCount > 0 ? 1 : 0);
        if (rig.dialogs == 0)
        {
            EXPECT_EQ (rig.editor->stripMessage(), c.said) << "nothing to ask about";
            continue;
        }
        EXPECT_EQ (rig.answerWith (target), c.said);
        EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::failed) << "not all of it: said as a failure";
        expectSignal (target, c.savedFirst, (int) c.savedCount);
        EXPECT_EQ (cueOffsets (target), std::vector<juce::int64> { 1750 - c.savedFirst }) << "marks count from the first frame saved";
    }
}

TEST (SaveAsHeldOpen, ACancelledOrClosedDialogLeavesNothingBehind)
{
    struct Case
    {
        const char* name;
        View view;
        bool closeEditor; // else cancelled
    };
    const Case cases[] = {
        { "loop view, cancelled", View::loop, false },
        { "History view, cancelled", View::history, false },
        { "loop view, the window closed with the dialog open", View::loop, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HeldDialog rig;
        rig.feed (0, 2300);
        if (c.view == View::history)
        {
            rig.selectInHistory (1400, 1900);
        }
        else
        {
            rig.editor->selStart = 400;
            rig.editor->selEnd = 900;
        }
        rig.choose ("Save Selection As...");

        if (c.closeEditor)
        {
            rig.editor = nullptr;
            EXPECT_EQ (rig.filesWaiting(), 0) << "gone once the editor is";
        }
        else
        {
            EXPECT_TRUE (rig.cancel());
            pumpMessages (50);
            EXPECT_EQ (rig.editor->stripMessage(), juce::String()) << "a cancel is not a failure";
        }
        // No file; at most the Clips folder the dialog opened in.
        EXPECT_EQ (rig.temp.dir.findChildFiles (juce::File::findFiles, true).size(), 0);
        for (const auto& folder : rig.temp.dir.findChildFiles (juce::File::findDirectories, false))
            EXPECT_EQ (folder.getFileName(), "Clips");
    }
}

TEST (SaveAsHeldOpen, ALoopRebuiltWhileTheDialogIsOpenKeepsWhatWasChosen)
{
    HeldDialog rig;
    rig.feed (0, 2300);
    rig.editor->selStart = 400;
    rig.editor->selEnd = 900;
    rig.choose ("Save Selection As...");

    rig.proc.applyDuration (2.0);
    rig.feedConstant (300, 0.0f, 0.0f); // the new ring holds other audio
    const auto target = rig.temp.dir.getChildFile ("take.wav");
    EXPECT_EQ (rig.answerWith (target), "Saved take.wav");
    expectSignal (target, 1400, 500);
}

TEST (SaveAsHeldOpen, LeftoversOfACrashGoWhenTheNextClipWaits)
{
    HeldDialog rig;
    rig.feed (0, 2300);
    ASSERT_TRUE (rig.waiting().createDirectory());

    // Ours and old: goes, once the next clip waits. Ours but recent (another window's dialog is open): stays.
    // Not ours by name or by mark, or a link: stays.
    const auto source = rig.proc.clipSource();
    const auto old = rig.waiting().getChildFile ("Retrograb_saving_0123456789abcdef.wav");
    const auto recent = rig.waiting().getChildFile ("Retrograb_saving_fedcba9876543210.wav");
    const auto oldPart = rig.waiting().getChildFile (".Retrograb_saving_00000000000000aa.wav.part");
    for (const auto& f : { old, recent, oldPart })
        ASSERT_TRUE (retrograb::clip::saveClipAs (source, { 1400, 1500 }, 24, f.getSiblingFile ("made.wav"), juce::Time::getCurrentTime()).written()
                     && f.getSiblingFile ("made.wav").moveFileTo (f));
    const auto unmarked = rig.waiting().getChildFile ("Retrograb_saving_00000000000000bb.wav");
    unmarked.replaceWithText ("not a clip of ours");
    const auto otherName = rig.waiting().getChildFile ("Retrograb_saving_short.wav");
    ASSERT_TRUE (old.copyFileTo (otherName));
    const auto link = rig.waiting().getChildFile ("Retrograb_saving_00000000000000cc.wav");
    ASSERT_TRUE (old.createSymbolicLink (link, true));

    const auto dayAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (25);
    for (const auto& f : { old, oldPart, unmarked, otherName })
        ASSERT_TRUE (f.setLastModificationTime (dayAgo));

    rig.editor->selStart = 400;
    rig.editor->selEnd = 900;
    rig.choose ("Save Selection As...");
    EXPECT_FALSE (old.exists());
    EXPECT_FALSE (oldPart.exists());
    EXPECT_TRUE (recent.exists());
    EXPECT_TRUE (unmarked.exists());
    EXPECT_TRUE (otherName.exists());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (rig.cancel());
}

TEST (SaveAsHeldOpen, WithNoPrivateFolderTheClipIsWrittenWhenAnsweredAndWhatWasLostIsSaid)
{
    struct Case
    {
        const char* name;
        const char* entry;
        const char* said;
        juce::int64 first, count;
    };
    // Chosen while the loop holds 1300..2300; 300 frames of silence come in before the answer.
    const Case cases[] = {
        { "the whole loop", "Save Whole Loop As...", "Saved 0.7 s of 1.0 s: the loop overwrote the rest", 1600, 700 },
        { "a selection", "Save Selection As...", "Saved 0.4 s of 0.5 s: the loop overwrote the rest", 1600, 400 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        HeldDialog rig;
        rig.feed (0, 2300);
        rig.editor->selStart = 500; // frames 1500..2000
        rig.editor->selEnd = 1000;
        // Neither the cache folder nor the temporary folder can be had.
        const auto blocker = rig.temp.dir.getChildFile ("a-file");
        ASSERT_TRUE (blocker.replaceWithText ("x"));
        news_testing::ScopedEnv cache ("XDG_CACHE_HOME", blocker.getFullPathName().toStdString());
        news_testing::ScopedEnv tmp ("TMPDIR", blocker.getChildFile ("tmp").getFullPathName().toStdString());

        rig.choose (c.entry, false);
        rig.feedConstant (300, 0.0f, 0.0f);
        const auto target = rig.temp.dir.getChildFile ("take.wav");
        EXPECT_EQ (rig.answerWith (target), c.said);
        expectSignal (target, c.first, (int) c.count);
    }
}

TEST (SaveAsHeldOpen, RingFramesTheLoopTookAreReadBackFromTheAutoSaveFiles)
{
    HeldDialog rig;
    rig.proc.diskRecorder.bitDepth = 32;
    rig.proc.diskRecorder.setFolder (rig.temp.dir.getChildFile ("Auto").getFullPathName());
    rig.feed (0, 2300);
    rig.selectInHistory (1400, 1900); // as the strip showed them: in the loop, maybe not in a file yet

    // A lap before the entry is chosen, the strip not brought up to date
    // since; the recorder has the frames on disk by then.
    rig.feedConstant (1000, 0.0f, 0.0f);
    EXPECT_TRUE (runUntil ([&rig] { return rig.proc.diskRecorder.fifo.getNumReady() == 0; }, 5000));
    juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);

    rig.editor->saveAs (false);
    ASSERT_EQ (rig.dialogs, 1);
    const auto target = rig.temp.dir.getChildFile ("take.wav");
    EXPECT_EQ (rig.answerWith (target), "Saved take.wav");
    EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::done);
    expectSignal (target, 1400, 500);
}

TEST (SaveAsHeldOpen, TheDialogOpensInTheLastFolderSavedToElseInClips)
{
    // A fresh system: no clip dragged yet, no music folder; auto-save would
    // fill Music/Retrograb with its 30-s files.
    HeldDialog rig;
    const auto music = rig.temp.dir.getChildFile ("Music");
    const auto clips = music.getChildFile ("Retrograb").getChildFile ("Clips");
    rig.editor->clipsFolder = [clips] { return clips; };
    rig.proc.diskRecorder.setFolder (clips.getParentDirectory().getFullPathName());
    juce::File suggested;
    rig.editor->chooseSaveFile = [&rig, &suggested] (const juce::File& s, std::function<void (const juce::File&)> onChosen) {
        suggested = s;
        rig.answer = std::move (onChosen);
    };
    const auto folderOffered = [&suggested] { return suggested.getParentDirectory().getFullPathName(); };
    rig.feed (0, 700);

    rig.editor->saveAs (true);
    EXPECT_EQ (folderOffered(), clips.getFullPathName()) << "not the auto-save folder";
    EXPECT_TRUE (clips.isDirectory()) << "a dialog opened on a folder that does not exist saves nowhere";
    EXPECT_EQ (rig.answerWith (suggested), "Saved " + suggested.getFileName());
    EXPECT_TRUE (suggested.existsAsFile());

    // Saved elsewhere, the next dialog opens there; once that folder is gone, in Clips again.
    const auto takes = rig.temp.dir.getChildFile ("Takes");
    ASSERT_TRUE (takes.createDirectory());
    rig.editor->saveAs (true);
    auto onChosen = std::move (rig.answer);
    ASSERT_TRUE (onChosen != nullptr);
    onChosen (takes.getChildFile ("a.wav"));
    ASSERT_TRUE (runUntil ([&rig, &takes] { return rig.proc.clips.lastSaveFolder == takes; }, 5000));
    rig.editor->saveAs (true);
    EXPECT_EQ (folderOffered(), takes.getFullPathName());
    ASSERT_TRUE (rig.cancel());
    ASSERT_TRUE (takes.deleteRecursively());
    rig.editor->saveAs (true);
    EXPECT_EQ (folderOffered(), clips.getFullPathName());
    ASSERT_TRUE (rig.cancel());
}
