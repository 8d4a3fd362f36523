/*
 * Drives the editor's hands-free controls as a user would, through key presses, menu entries and
 * painted pixels. Each test builds a KeysRig with 500 frames already captured, acts on the editor
 * or the processor, and then reads back marks, settings, clip files, strip text or a snapshot.
 * Saves finish some time after the key press, so tests that look at clips first wait on
 * savesFinished. The audio runs at 1000 frames a second, which is why 0.25 s comes to 250 samples
 * in the checks.
 */
#include "control/HandsFree.h"
#include "EditorTestSupport.h"
#include "editor/Themes.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    struct KeysRig : EditorRig
    {
        KeysRig()
        {
            // Clips go into the rig's own temporary folder, so a test that counts WAV files sees
            // just the ones it saved.
            proc.handsFree->clipsFolder = [this] { return folder.dir.getChildFile ("Clips"); };
            feed (0, 500);
        }

        /** The first entry with that text, or the one under a sub-menu: "Save Last Length|1 min". */
        const juce::PopupMenu::Item* item (const juce::PopupMenu& menu, const juce::String& path)
        {
            const auto head = path.upToFirstOccurrenceOf ("|", false, false);
            const auto rest = path.fromFirstOccurrenceOf ("|", false, false);
            // A plain text is searched for through the sub-menus too. With a path, the head must
            // be an entry of this menu itself, and the rest is looked up below it.
            for (juce::PopupMenu::MenuItemIterator it (menu, rest.isEmpty()); it.next();)
            {
                const auto& found = it.getItem();
                if (found.text != head)
                    continue;
                // The pointer leads into the menu's own items, so the menu must outlive it. A menu
                // built inside an expression is gone at the end of that statement.
                if (rest.isEmpty())
                    return &found;
                // A match without a sub-menu is passed over, and the search goes on to a later
                // entry with the same text.
                if (found.subMenu != nullptr)
                    return item (*found.subMenu, rest);
            }
            return nullptr;
        }

        TempFolder folder;
    };
}

TEST (HandsFreeKeys, MMarksAndCtrlShiftSSavesTheLastSeconds)
{
    KeysRig rig;
    rig.proc.clips.saveLastSeconds = 0.25;

    EXPECT_FALSE (rig.editor->keyPressed (juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 0))) << "Ctrl+S is Save As's";
    EXPECT_FALSE (rig.editor->keyPressed (juce::KeyPress ('m', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_TRUE (rig.proc.handsFree->currentMarks().empty());

    EXPECT_TRUE (rig.editor->keyPressed (juce::KeyPress ('m')));
    ASSERT_EQ (rig.proc.handsFree->currentMarks().size(), 1u);
    // The mark falls at the record line, which stands at 500 after the frames the rig fed.
    EXPECT_EQ (rig.proc.handsFree->currentMarks()[0].frame, 500);

    EXPECT_TRUE (rig.editor->keyPressed (juce::KeyPress ('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0)));
    ASSERT_TRUE (runUntil ([&] { return rig.proc.handsFree->savesFinished() == 1; }, 10000));
    rig.editor->timerCallback(); // the frame that shows it
    const auto clips = rig.folder.dir.getChildFile ("Clips").findChildFiles (juce::File::findFiles, false, "*.wav");
    ASSERT_EQ (clips.size(), 1);
    EXPECT_EQ (readWav (clips[0]).audio.getNumSamples(), 250);
    EXPECT_EQ (rig.editor->stripMessage(), "Saved last 0.25 s: " + clips[0].getFileName());
    EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::done);
}

TEST (HandsFreeKeys, MenuShowsTheEntriesWithTheirKeys)
{
    KeysRig rig;
    const auto menu = rig.editor->buildMenu();

    const auto* save = rig.item (menu, "Save Last 30 s");
    ASSERT_NE (save, nullptr);
    EXPECT_TRUE (save->isEnabled);
    EXPECT_EQ (save->shortcutKeyDescription, "Ctrl+Shift+S");

    const auto* mark = rig.item (menu, "Mark");
    ASSERT_NE (mark, nullptr);
    // Upper-cased first, so the check holds whichever case the key's description uses.
    EXPECT_EQ (mark->shortcutKeyDescription.toUpperCase(), "M");
    mark->action();
    EXPECT_EQ (rig.proc.handsFree->currentMarks().size(), 1u);

    const auto* minute = rig.item (menu, "Save Last Length|1 min");
    ASSERT_NE (minute, nullptr);
    minute->action();
    EXPECT_EQ (rig.proc.clips.saveLastSeconds.load(), 60.0);
    // The menu built earlier keeps its old text, so the new length shows only in a fresh one.
    EXPECT_NE (rig.item (rig.editor->buildMenu(), "Save Last 1 min"), nullptr);

    const auto* learn = rig.item (menu, "Learn Mark");
    ASSERT_NE (learn, nullptr);
    learn->action();
    EXPECT_TRUE (rig.editor->buildMenu().containsAnyActiveItems());
    EXPECT_TRUE (rig.item (rig.editor->buildMenu(), "Learn Mark")->isTicked) << "waiting for a press";

    EXPECT_NE (rig.item (menu, rig.proc.handsFree->oscStatus()), nullptr);
}

TEST (HandsFreeKeys, MarksAreFlagsInTheThemesAccentColour)
{
    for (const int theme : { 0, 4, 9 })
    {
        KeysRig rig;
        rig.proc.view.theme = theme;
        const auto accent = juce::Colour (themes[theme].recordLine);
        // Without a mark this pixel must differ from the accent, or the match below would prove
        // nothing about the flag.
        ASSERT_NE (rig.snapshot().getPixelAt (203, 4), accent);

        rig.proc.handsFree->mark (200);
        const auto img = rig.snapshot();
        EXPECT_EQ (img.getPixelAt (203, 4), accent) << "the pennant, theme " << theme;
        EXPECT_EQ (img.getPixelAt (200, 100), accent) << "the staff, theme " << theme;
        EXPECT_NE (img.getPixelAt (203, 20), accent) << "the pennant is small, theme " << theme;
    }
}

// A label stands beside its flag in the accent colour: right of the pennant,
// cut short where the next flag comes; left of the staff where the right has
// no room; left out where neither side has. The flags stay whole.
TEST (HandsFreeKeys, LabelsStandBesideTheirFlagsCutToTheRoomTheyHave)
{
    KeysRig rig; // a frame a pixel, the record line at 500
    rig.proc.view.theme = 0;
    const auto accent = juce::Colour (themes[0].recordLine);
    // Counts the pixels in the top 12 rows, from x0 up to but not including x1, that come close to
    // the accent colour.
    auto inkIn = [&] (const juce::Image& img, int x0, int x1) {
        int n = 0;
        for (int y = 0; y < 12; ++y)
            for (int x = x0; x < x1; ++x)
            {
                const auto p = img.getPixelAt (x, y);
                // The three channel differences are summed before the comparison, so softened
                // glyph edges count too: 20 off in each channel gives 60 and counts, 30 off in
                // each gives 90 and does not.
                n += std::abs (p.getRed() - accent.getRed()) + std::abs (p.getGreen() - accent.getGreen()) + std::abs (p.getBlue() - accent.getBlue()) < 90 ? 1 : 0;
            }
        return n;
    };

    const auto before = rig.snapshot();
    rig.proc.handsFree->mark (100, "Take 3 of the chorus");
    rig.proc.handsFree->mark (200);          // unnamed: a flag alone
    rig.proc.handsFree->mark (260, "Verse"); // the next flag is 12 px on: its label goes left
    rig.proc.handsFree->mark (272, "Bridge");
    rig.proc.handsFree->mark (400);
    rig.proc.handsFree->mark (412, "Tight"); // 12 px from a flag either side: no label
    rig.proc.handsFree->mark (424);
    const auto img = rig.snapshot();

    // Taken before any mark, this shows that the ink found in this stretch later comes from the
    // labels.
    EXPECT_EQ (inkIn (before, 110, 198), 0);
    EXPECT_GT (inkIn (img, 110, 190), 40) << "the label beside the first flag";
    EXPECT_EQ (inkIn (img, 197, 200), 0) << "stops before the next flag";
    // Begins 10 px right of the flag at 200, past its pennant, and ends at 213, where the count
    // for the "Verse" label begins.
    EXPECT_EQ (inkIn (img, 210, 213), 0) << "an unnamed mark has no label";
    EXPECT_GT (inkIn (img, 213, 258), 20) << "no room on the right: left of the staff";
    EXPECT_EQ (inkIn (img, 269, 272), 0) << "the pennant alone on the right";
    EXPECT_GT (inkIn (img, 283, 330), 20) << "the next one's label";
    // Neither count can be negative, so a sum of 0 means that both gaps, left of the staff and
    // right of the pennant, are empty.
    EXPECT_EQ (inkIn (img, 409, 412) + inkIn (img, 421, 424), 0) << "no room either side";
    for (const int x : { 100, 200, 260, 272, 400, 412, 424 })
    {
        EXPECT_EQ (img.getPixelAt (x + 3, 4), accent) << "the pennant at " << x;
        EXPECT_EQ (img.getPixelAt (x, 100), accent) << "the staff at " << x;
    }
}

// The keys count against the same limit as MIDI and OSC, and the strip says
// at once why a save was refused.
TEST (HandsFreeKeys, SavesFromTheKeysAreLimitedAndTheStripSaysWhy)
{
    KeysRig rig;
    rig.proc.clips.saveLastSeconds = 0.25;
    const juce::KeyPress saveKey ('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0);
    // Four presses use up the limit and the last two are refused, yet the editor still takes each
    // key as handled.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE (rig.editor->keyPressed (saveKey));
    EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: at most 4 saves in 10 s");
    EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::failed);

    ASSERT_TRUE (runUntil ([&] { return rig.proc.handsFree->savesFinished() == 4; }, 10000));
    // Gives a wrongly accepted fifth save time to finish, so the counts below would show it.
    pumpMessages (200);
    EXPECT_EQ (rig.proc.handsFree->savesFinished(), 4);
    EXPECT_EQ (rig.folder.dir.getChildFile ("Clips").findChildFiles (juce::File::findFiles, false, "*.wav").size(), 4);
}

// A stored length past an hour (a hand-edited or hostile state) is used as an
// hour, in the menu and in the save, and the strip names what was written.
TEST (HandsFreeKeys, AStoredLengthBeyondAnHourIsUsedAsAnHour)
{
    KeysRig rig;
    rig.proc.clips.saveLastSeconds = 1.0e300;
    EXPECT_NE (rig.item (rig.editor->buildMenu(), "Save Last 60 min"), nullptr);

    EXPECT_TRUE (rig.editor->keyPressed (juce::KeyPress ('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0)));
    ASSERT_TRUE (runUntil ([&] { return rig.proc.handsFree->savesFinished() == 1; }, 10000));
    rig.editor->timerCallback();
    const auto clip = rig.proc.handsFree->lastSave().file;
    ASSERT_TRUE (clip.existsAsFile()) << rig.proc.handsFree->notice;
    // An hour is far more than was captured, so the clip holds just the 500 frames there are: 500
    // / 1000 = 0.5 s, the length the strip names.
    EXPECT_EQ (readWav (clip).audio.getNumSamples(), 500);
    EXPECT_EQ (rig.editor->stripMessage(), "Saved last 0.5 s: " + clip.getFileName());
}
