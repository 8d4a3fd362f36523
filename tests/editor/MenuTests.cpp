/*
 * Builds the editor's options menu and checks its text, its ticks, what its entries do and the
 * label functions behind it. The menu tests start from a rig holding a processor and an editor.
 * Settings are changed on the processor or by running an entry's action, and results are read back
 * from the processor, the editor or a newly built menu. A menu is a snapshot: its ticks and
 * enabled states belong to the moment it was built. Item pointers reach into the menu they came
 * from, which has to stay alive while they are used.
 */
#include "BuildConfig.h"
#include "control/HandsFree.h"
#include "EditorTestSupport.h"
#include "editor/MenuLabels.h"
#include "files/PrivateTempDir.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    /** One line per entry: kind, text and state, sub-menus indented. */
    void describe (const juce::PopupMenu& menu, juce::StringArray& lines, const juce::String& indent = {})
    {
        // The iterator stays on one level, because recursion is off by default; sub-menus are
        // reached by the recursive call below, which adds two spaces per level. Letting the
        // iterator descend as well would list nested entries twice.
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            if (item.isSeparator)
                lines.add (indent + "---");
            else if (item.isSectionHeader)
                lines.add (indent + "# " + item.text);
            else if (item.subMenu != nullptr)
            {
                lines.add (indent + item.text + " >" + (item.isEnabled ? "" : " (disabled)"));
                describe (*item.subMenu, lines, indent + "  ");
            }
            else
                lines.add (indent + item.text + (item.shortcutKeyDescription.isNotEmpty() ? " <" + item.shortcutKeyDescription + ">" : juce::String())
                           + (item.isTicked ? " [x]" : "") + (item.isEnabled ? "" : " (disabled)"));
        }
    }

    /** The entry at a path such as "Settings|Various|Keep files|1 h". */
    const juce::PopupMenu::Item* find (const juce::PopupMenu& menu, const juce::String& path)
    {
        // With no "|" left, head is the whole path and rest is empty. For "Settings|Visual|Stereo
        // (L / R)" head is "Settings" and rest "Visual|Stereo (L / R)"; two calls deeper head is
        // "Stereo (L / R)" and rest is empty, which ends the search.
        const auto head = path.upToFirstOccurrenceOf ("|", false, false);
        const auto rest = path.fromFirstOccurrenceOf ("|", false, false);
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            // The text has to match in full, including a suffix such as " (empties the loop)".
            // Section headers are passed over so that a header can't be taken for an entry of the
            // same text.
            if (item.text != head || item.isSectionHeader)
                continue;
            // The address points into the menu passed in, so the caller has to keep that menu in a
            // variable for as long as it uses the item.
            if (rest.isEmpty())
                return &item;
            // The first entry with a matching text and a sub-menu decides the result: if the rest
            // isn't found below it, later entries of the same text aren't tried.
            if (item.subMenu != nullptr)
                return find (*item.subMenu, rest);
        }
        return nullptr;
    }

    // Replaces the editor's two openers with ones that note the text and report success at once,
    // so running an entry starts no browser or file manager and a test can read the requests, in
    // order, from opened and folders.
    struct MenuRig : EditorRig
    {
        MenuRig()
        {
            // An empty folder means auto-save is off, which gives the tests a known start.
            proc.diskRecorder.setFolder ({});
            editor->openInBrowser = [this] (const juce::String& u, std::function<void (bool)> onDone) { opened.add (u); onDone (true); };
            editor->openFolder = [this] (const juce::String& p, std::function<void (bool)> onDone) { folders.add (p); onDone (true); };
            // Evaluated when the editor asks, not here. No "Clips" folder is created inside the
            // temporary one, and the default layout accordingly expects "Open clips folder" to be
            // disabled.
            editor->clipsFolder = [this] { return clips.dir.getChildFile ("Clips"); };
        }

        /** Picks an entry of a freshly built menu, as a click would. */
        void pick (const juce::String& path)
        {
            const auto menu = editor->buildMenu();
            const auto* item = find (menu, path);
            // A failed ASSERT leaves only this method, not the test that called it: the test goes
            // on without the action having run, so its later checks may fail too.
            ASSERT_NE (item, nullptr) << path;
            ASSERT_TRUE (item->isEnabled) << path;
            ASSERT_TRUE (item->action != nullptr) << path;
            item->action();
        }

        bool ticked (const juce::String& path)
        {
            const auto menu = editor->buildMenu();
            const auto* item = find (menu, path);
            // A path that isn't in the menu gives false just like an unticked entry, so a test
            // that expects false depends on the path being spelled exactly.
            return item != nullptr && item->isTicked;
        }

        juce::StringArray opened, folders;
        TempFolder clips;
    };
}

TEST (OptionsMenu, LayoutWithDefaultSettings)
{
    MenuRig rig;
    juce::StringArray lines;
    describe (rig.editor->buildMenu(), lines);

    // No length under Duration carries a tick, since the 1 s loop matches none of them. The OSC
    // line is asked from the rig's own processor because its text depends on the instance.
    const juce::StringArray expected {
        "# Retrograb",
        "Settings >",
        "  # File",
        "  Set Recording Path...",
        "  Format >",
        "    WAV 16-bit",
        "    WAV 24-bit [x]",
        "    WAV 32-bit float",
        "  Auto-save format >",
        "    WAV [x]",
        "    FLAC",
        "  Various >",
        "    Auto Trim silence [x]",
        "    Auto-save to folder",
        "    Keep files >",
        "      5 min",
        "      10 min [x]",
        "      30 min",
        "      1 h",
        "      3 h",
        "      12 h",
        "      24 h",
        "    Open recording folder (disabled)",
        "    Open clips folder (disabled)",
        "  # Display",
        "  Performance >",
        "    # Waveform FPS:",
        "    60",
        "    30 [x]",
        "    20",
        "    15",
        "    10",
        "    5",
        "    ---",
        "    Use OpenGL",
        "  Display Gain >",
        "    -6 dB",
        "    0 dB [x]",
        "    +6 dB",
        "    +12 dB",
        "    +18 dB",
        "    +24 dB",
        "  Visual >",
        "    Mono (single wave) [x]",
        "    Stereo (L / R)",
        "  Input >",
        "    Stereo [x]",
        "    Mono (L+R)",
        "    Left only",
        "    Right only",
        "  # Recording",
        "  Capture Playback",
        "  ---",
        "  Open Online Manual",
        "Duration >",
        // The rig's loop is 1 s long: every length empties it.
        "  30 sec (empties the loop)",
        "  1 min (empties the loop)",
        "  2 min (empties the loop)",
        "  5 min (empties the loop)",
        "  10 min (empties the loop)",
        "  15 min (empties the loop)",
        "Mute Output",
        "Pause Capture",
        "---",
        "Save Selection As... <Enter> (disabled)",
        "Save Whole Loop As... (disabled)", // nothing captured yet
        "Selection > (disabled)",
        "  Clear <Esc>",
        "  End 10 ms Later <Shift+Right>",
        "  End 10 ms Earlier <Shift+Left>",
        "  Start 10 ms Later <Ctrl+Shift+Right>",
        "  Start 10 ms Earlier <Ctrl+Shift+Left>",
        "Zoom >",
        "  Zoom In <+>",
        "  Zoom Out <->",
        "  Whole Loop <0>",
        "Save Last 30 s <Ctrl+Shift+S> (disabled)",
        "Mark <M> (disabled)",
        "Marks > (disabled)", // nothing to go to yet
        "  No marks yet (disabled)",
        "Save Last Length >",
        "  10 s",
        "  30 s [x]",
        "  1 min",
        "  2 min",
        "  5 min",
        "  Whole loop",
        "MIDI Triggers >",
        "  Learn Save Last",
        "  Learn Mark",
        "  Forget",
        "  ---",
        "  Save Last: none (disabled)",
        "  Mark: none (disabled)",
        rig.proc.handsFree->oscStatus() + " (disabled)",
        "---",
        "Themes >",
        "  Graphite [x]",
        "  Cyan Night",
        "  Midnight Blue",
        "  Teal",
        "  Amber",
        "  Crimson",
        "  Violet",
        "  Lime",
        "  Mono",
        "  Light Studio",
        "History <H>",
        "---",
        "About - Orvane",
    };
    EXPECT_EQ (lines.joinIntoString ("\n"), expected.joinIntoString ("\n"));
}

// Sets a value on the processor directly, past the menu, and then asks whether one entry is
// ticked. This reaches values the menu doesn't offer, such as a gain of 0.5 dB, 7 fps or theme 12,
// for which the named entry has to stay unticked.
TEST (OptionsMenu, TicksFollowExactValues)
{
    struct Case
    {
        std::function<void (RetrograbProcessor&)> set;
        const char* path;
        bool ticked;
    };
    // -0.0f compares equal to 0.0f, so "0 dB" is ticked. Themes count from 0, so "Light Studio",
    // tenth in the list, is 9, while 12 lies past the end and mustn't be clamped to it. FLAC with
    // a bit depth of 32 is looked up under a longer label, because the label changes with the
    // depth.
    const Case cases[] = {
        { [] (auto& p) { p.view.displayGain = -0.0f; }, "Settings|Display Gain|0 dB", true },
        { [] (auto& p) { p.view.displayGain = 0.5f; }, "Settings|Display Gain|0 dB", false },
        { [] (auto& p) { p.diskRecorder.keepMinutes = 60.0; }, "Settings|Various|Keep files|1 h", true },
        { [] (auto& p) { p.engine.settings.duration = 60.0; }, "Duration|1 min", true },
        { [] (auto& p) { p.engine.settings.duration = 45.0; }, "Duration|30 sec (empties the loop)", false },
        { [] (auto& p) { p.view.fps = 7; }, "Settings|Performance|30", false },
        { [] (auto& p) { p.view.theme = 12; }, "Themes|Light Studio", false },
        { [] (auto& p) { p.view.theme = 9; }, "Themes|Light Studio", true },
        { [] (auto& p) { p.diskRecorder.bitDepth = 32; }, "Settings|Format|WAV 32-bit float", true },
        { [] (auto& p) { p.diskRecorder.format = DiskRecorder::Format::flac; }, "Settings|Auto-save format|FLAC", true },
        { [] (auto& p) { p.diskRecorder.format = DiskRecorder::Format::flac; }, "Settings|Auto-save format|WAV", false },
        { [] (auto& p) { p.diskRecorder.format = DiskRecorder::Format::flac; p.diskRecorder.bitDepth = 32; },
          "Settings|Auto-save format|FLAC (24-bit: FLAC has no float)", true },
        { [] (auto& p) { p.engine.settings.muteOutput = true; }, "Mute Output", true },
        { [] (auto& p) { p.engine.setPaused (true); }, "Pause Capture", true },
        { [] (auto& p) { p.engine.settings.inputMode = 3; }, "Settings|Input|Right only", true },
        { [] (auto& p) { p.view.visualMode = 0; }, "Settings|Visual|Stereo (L / R)", true },
    };

    for (const auto& c : cases)
    {
        MenuRig rig;
        c.set (rig.proc);
        EXPECT_EQ (rig.ticked (c.path), c.ticked) << c.path;
    }
}

TEST (OptionsMenu, ChoicesStoreTheirValues)
{
    MenuRig rig;
    rig.pick ("Settings|Format|WAV 16-bit");
    EXPECT_EQ (rig.proc.diskRecorder.bitDepth.load(), 16);
    rig.pick ("Settings|Auto-save format|FLAC");
    EXPECT_EQ (rig.proc.diskRecorder.format.load(), DiskRecorder::Format::flac);
    rig.pick ("Settings|Auto-save format|WAV");
    EXPECT_EQ (rig.proc.diskRecorder.format.load(), DiskRecorder::Format::wav);
    rig.pick ("Settings|Various|Keep files|12 h");
    // The age is stored in minutes: 12 h x 60 = 720.
    EXPECT_EQ (rig.proc.diskRecorder.keepMinutes.load(), 720.0);
    rig.pick ("Settings|Display Gain|+18 dB");
    EXPECT_EQ (rig.proc.view.displayGain.load(), 18.0f);
    rig.pick ("Settings|Visual|Stereo (L / R)");
    // Stereo is stored as 0 although it comes second in the sub-menu, so the value isn't the
    // position of the entry.
    EXPECT_EQ (rig.proc.view.visualMode.load(), 0);
    rig.pick ("Settings|Input|Mono (L+R)");
    EXPECT_EQ (rig.proc.engine.settings.inputMode.load(), 1);
    rig.pick ("Themes|Violet");
    EXPECT_EQ (rig.proc.view.theme.load(), 6);
    rig.pick ("Settings|Performance|10");
    EXPECT_EQ (rig.proc.view.fps.load(), 10);
    // The new rate takes effect at once: 1000 ms / 10 fps gives a timer interval of 100 ms.
    EXPECT_EQ (rig.editor->getTimerInterval(), 100);

    rig.pick ("Settings|Capture Playback");
    EXPECT_TRUE (rig.proc.engine.settings.capturePlayback.load());
    rig.pick ("Settings|Various|Auto Trim silence");
    EXPECT_FALSE (rig.proc.clips.autoTrim.load());
    rig.pick ("Mute Output");
    EXPECT_TRUE (rig.proc.engine.settings.muteOutput.load());
    // pick builds a new menu, so the second run of the same entry starts from the state the first
    // one left and switches back.
    rig.pick ("Mute Output");
    EXPECT_FALSE (rig.proc.engine.settings.muteOutput.load());
    rig.pick ("Pause Capture");
    EXPECT_TRUE (rig.proc.engine.paused.load());

    rig.pick ("Settings|Performance|Use OpenGL");
    EXPECT_TRUE (rig.proc.view.openGL.load());
    EXPECT_EQ (rig.editor->glContext.getTargetComponent(), rig.editor.get());
}

// The rig runs at 1000 frames a second, so 30 s need a ring of 30000. The first pass goes from 1 s
// to 30 s and empties the ring; the second picks 30 s again and keeps it. View and selection are
// reset both times.
TEST (OptionsMenu, DurationResetsTheViewAndReallocatesOnlyForANewLength)
{
    MenuRig rig; // one-second loop
    rig.feed (0, 600);

    for (double seconds : { 30.0, 30.0 })
    {
        // Zoom, scroll position and selection get values other than their reset ones, so the
        // checks after the pick can't pass on leftovers.
        rig.proc.view.viewSeconds = 0.5;
        rig.editor->viewStart = 300.0;
        rig.editor->selStart = 100;
        rig.editor->selEnd = 400;
        const auto counterBefore = rig.proc.engine.writeCounter.load();

        // The current length keeps the audio, and says so by not saying it empties the loop.
        rig.pick (counterBefore == 600 ? "Duration|30 sec (empties the loop)" : "Duration|30 sec");
        EXPECT_EQ (rig.proc.engine.settings.duration.load(), seconds);
        EXPECT_EQ (rig.proc.view.viewSeconds.load(), 0.0);
        EXPECT_EQ (rig.editor->viewStart, 0.0);
        EXPECT_EQ (rig.editor->selStart, -1);
        EXPECT_EQ (rig.editor->selEnd, -1);
        EXPECT_EQ (rig.proc.getRingLength(), 30000);

        if (counterBefore == 600)
        {
            EXPECT_EQ (rig.proc.engine.writeCounter.load(), 0); // a new length empties the ring
            // Gives the second pass something to lose, and a count other than 600, which is how
            // the two passes are told apart.
            rig.feed (0, 250);
        }
        else
        {
            EXPECT_EQ (rig.proc.engine.writeCounter.load(), 250); // the same length keeps the audio
        }
    }
}

// A new length empties the loop at once: every other length's entry says
// so, and the strip says it was done, in ink, however it came (the menu, a
// loaded state, a device at another rate). Nothing is said where nothing was
// emptied: the same length, or a loop that held nothing yet.
TEST (OptionsMenu, ALoopEmptiedIsSaidInTheMenuAndOnTheStrip)
{
    struct Case
    {
        const char* name;
        int framesHeld;
        std::function<void (MenuRig&)> change;
        juce::String said;
    };
    const Case cases[] = {
        { "a new length from the menu", 600, [] (MenuRig& r) { r.pick ("Duration|5 min (empties the loop)"); }, "Loop emptied: now 5 min" },
        { "the same length", 600, [] (MenuRig& r) { r.pick ("Duration|1 min"); }, {} },
        { "a new length with nothing held", 0, [] (MenuRig& r) { r.pick ("Duration|30 sec (empties the loop)"); }, {} },
        { "a new length from a loaded state", 600,
          [] (MenuRig& r) {
              // The length changes on the processor, not through the editor, so one timer tick is
              // run by hand before the strip is read. The cases that use the menu are checked
              // without one.
              r.proc.applyDuration (120.0);
              r.editor->timerCallback();
          },
          "Loop emptied: now 2 min" },
        { "a device at another rate", 600,
          [] (MenuRig& r) {
              // Here the length stays 60 s and only the rate changes, so the notice names the rate
              // in place of a length: 44100 / 1000 = 44.1 kHz.
              r.proc.prepareToPlay (44100.0, 512);
              r.editor->timerCallback();
          },
          "Loop emptied: the device now runs at 44.1 kHz" },
    };

    for (const auto& c : cases)
    {
        MenuRig rig;
        rig.proc.applyDuration (60.0); // before the editor's first look: nothing said of it
        if (c.framesHeld > 0)
            rig.feed (0, c.framesHeld);
        // Lets the editor take in the 60 s length and the frames held. The strip has to be blank
        // before the change, so that text found afterwards comes from the change.
        rig.editor->timerCallback();
        ASSERT_EQ (rig.editor->stripMessage(), juce::String()) << c.name;
        c.change (rig);
        EXPECT_EQ (rig.editor->stripMessage(), c.said) << c.name;
        if (c.said.isNotEmpty())
        {
            EXPECT_EQ (rig.editor->shownNotice().kind, retrograb::NoticeKind::done) << c.name;
        }
    }

    // Only the current length keeps the audio, and its entry says nothing more.
    MenuRig rig;
    // 300 s is the 5 min entry, which is therefore the one listed without the suffix.
    rig.proc.applyDuration (300.0);
    juce::StringArray entries;
    const auto menu = rig.editor->buildMenu();
    const auto* duration = find (menu, "Duration");
    ASSERT_TRUE (duration != nullptr && duration->subMenu != nullptr);
    for (juce::PopupMenu::MenuItemIterator it (*duration->subMenu); it.next();)
        entries.add (it.getItem().text);
    EXPECT_EQ (entries.joinIntoString ("|"), "30 sec (empties the loop)|1 min (empties the loop)|2 min (empties the loop)|5 min"
                                             "|10 min (empties the loop)|15 min (empties the loop)");
}

// The auto-save switch is observed through the folder alone: a set folder ticks the entry, and
// switching it off clears the folder.
TEST (OptionsMenu, AutoSaveSwitchAndFolderEntriesUseTheFolderAsTheMenuOpened)
{
    TempFolder temp;
    const auto musicDefault = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Retrograb").getFullPathName();

    MenuRig rig;
    rig.proc.diskRecorder.setFolder (temp.dir.getFullPathName());
    EXPECT_TRUE (rig.ticked ("Settings|Various|Auto-save to folder"));
    rig.pick ("Settings|Various|Auto-save to folder");
    EXPECT_TRUE (rig.proc.diskRecorder.getFolder().isEmpty());

    // Switching on always picks the music-folder default, never an earlier choice.
    rig.pick ("Settings|Various|Auto-save to folder");
    EXPECT_EQ (rig.proc.diskRecorder.getFolder(), musicDefault);

    // Entries act on the folder as it was when the menu was built.
    rig.proc.diskRecorder.setFolder (temp.dir.getFullPathName());
    const auto menu = rig.editor->buildMenu();
    // Cleared after the build, so that the live folder and the menu's copy differ and the next
    // checks show which one an action uses.
    rig.proc.diskRecorder.setFolder ({});
    const auto* open = find (menu, "Settings|Various|Open recording folder");
    ASSERT_NE (open, nullptr);
    EXPECT_TRUE (open->isEnabled);
    open->action();
    EXPECT_EQ (rig.folders, juce::StringArray (temp.dir.getFullPathName()));
    // Had the action looked at the live, empty folder, it would have switched auto-save on and set
    // the music-folder default.
    find (menu, "Settings|Various|Auto-save to folder")->action();
    EXPECT_TRUE (rig.proc.diskRecorder.getFolder().isEmpty()); // the copy was set: switch off

    // A folder that does not exist greys the entry out.
    rig.proc.diskRecorder.setFolder (temp.dir.getChildFile ("missing").getFullPathName());
    // Whether the folder exists decides the enabled state when a menu is built, so a second menu
    // is needed to see the change.
    const auto menu2 = rig.editor->buildMenu();
    EXPECT_FALSE (find (menu2, "Settings|Various|Open recording folder")->isEnabled);
}

TEST (OptionsMenu, ManualPageIsRewrittenAndAboutOpensTheMakersPage)
{
    ScopedTempDir tmp;
    MenuRig rig;
    rig.pick ("Settings|Open Online Manual");
    const auto page = retrograb::files::privateTempDirectory().getChildFile ("Retrograb_Manual.html");
    ASSERT_TRUE (page.existsAsFile());
    const auto text = page.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<!DOCTYPE html>\r\n"));
    EXPECT_TRUE (text.contains ("<title>Retrograb Manual</title>"));
    EXPECT_TRUE (text.contains ("<li><code>Ctrl+Shift</code>+click: zoom in (right-click: zoom out), <code>Ctrl</code>+wheel: zoom</li>"));
    EXPECT_TRUE (text.contains ("are deleted, but only the auto-save files Retrograb wrote itself"));
    EXPECT_TRUE (text.contains ("<li>Right-click or <code>Ctrl</code>+click: the menu</li>"));
    EXPECT_FALSE (text.contains ("pause / resume capture")) << "Ctrl+click opens the menu";

    // The page names every entry of the menu's top level, as the menu spells it.
    const auto menu = rig.editor->buildMenu();
    // Without recursion the iterator visits the top level only; entries inside sub-menus aren't
    // looked up in the page.
    for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
    {
        const auto& item = it.getItem();
        if (! item.isSectionHeader && ! item.isSeparator)
        {
            // The OSC line names the port this instance got; the page names the address.
            const auto named = item.text.startsWith ("OSC: ") ? item.text.upToLastOccurrenceOf (":", true, false) : item.text;
            // The cut keeps the last colon, so an OSC line ending in ":9000" is searched for up to
            // and including that ":". Other entries are searched for in full.
            EXPECT_TRUE (text.contains (named)) << item.text;
        }
    }
    for (auto c : text)
        ASSERT_LT ((int) c, 128); // all ASCII
    ASSERT_EQ (rig.opened.size(), 1);
    EXPECT_EQ (rig.opened[0], page.getFullPathName());

    // Changed on disk to show that the entry writes the page anew rather than opening the file it
    // finds.
    page.replaceWithText ("edited by the user");
    rig.pick ("Settings|Open Online Manual");
    EXPECT_TRUE (page.loadFileAsString().contains ("Retrograb Manual"));

    rig.pick ("About - Orvane");
    // Index 2, because 0 and 1 are the two openings of the manual.
    EXPECT_EQ (rig.opened[2], juce::String (retrograb::buildconfig::socialUrl));
}

TEST (MenuLabels, FollowTheirRules)
{
    namespace l = retrograb::labels;
    EXPECT_EQ (l::keepFiles (5.0), "5 min");
    // The unit switches between 59 and 60 minutes; further up, 1440 / 60 gives "24 h".
    EXPECT_EQ (l::keepFiles (59.0), "59 min");
    EXPECT_EQ (l::keepFiles (60.0), "1 h");
    EXPECT_EQ (l::keepFiles (1440.0), "24 h");
    EXPECT_EQ (l::duration (30.0), "30 sec");
    EXPECT_EQ (l::duration (60.0), "1 min");
    EXPECT_EQ (l::duration (900.0), "15 min");
    // A gain above 0 gets a written plus sign, while 0 has no sign.
    EXPECT_EQ (l::displayGain (0.0f), "0 dB");
    EXPECT_EQ (l::displayGain (-6.0f), "-6 dB");
    EXPECT_EQ (l::displayGain (24.0f), "+24 dB");
    EXPECT_EQ (l::format (16), "WAV 16-bit");
    EXPECT_EQ (l::format (24), "WAV 24-bit");
    EXPECT_EQ (l::format (32), "WAV 32-bit float");
    // The first argument selects FLAC, the second is the bit depth. The depth changes the label
    // only for FLAC at 32 bits; WAV at 32 stays plain.
    EXPECT_EQ (l::autoSaveFormat (false, 32), "WAV");
    EXPECT_EQ (l::autoSaveFormat (true, 24), "FLAC");
    EXPECT_EQ (l::autoSaveFormat (true, 16), "FLAC");
    EXPECT_EQ (l::autoSaveFormat (true, 32), "FLAC (24-bit: FLAC has no float)");
}
