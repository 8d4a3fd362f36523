/*
 * Builds the popup menu afresh on each opening and carries out what its entries choose. The
 * submenus are filled from the processor's current settings, then nested into Settings and the
 * main menu. View and file settings are written to their fields or handed to the recorder, while
 * engine settings go through the engine's calls. The actions run later, at the click, so they hold
 * copies of local values or references into the processor.
 */
#include "BuildConfig.h"
#include "ManualPage.h"
#include "MenuLabels.h"
#include "PluginEditor.h"
#include "files/PrivateTempDir.h"
#include "Themes.h"

namespace
{
    juce::String defaultRecordingFolder()
    {
        return juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile ("Retrograb").getFullPathName();
    }

    /** Adds one entry per value, ticked when the field holds exactly that value. */
    template <typename Value, typename Field, typename Label, typename After>
    void addChoices (juce::PopupMenu& menu, Field& field, std::initializer_list<Value> values, Label label, After after)
    {
        // The value is captured by copy because the loop variable is gone by the click. The field
        // is captured by reference, so it has to outlive the menu.
        for (auto v : values)
            menu.addItem (label (v), true, field.load() == v, [&field, v, after] { field = v; after(); });
    }

    /** Says failure on the strip when an open did not work, if the editor is still there by then. */
    std::function<void (bool)> noticeUnlessOpened (RetrograbEditor& editor, const juce::String& failure)
    {
        // The answer may come after the window has closed. The safe pointer turns null with the
        // editor, where a plain reference would dangle.
        return [safe = juce::Component::SafePointer<RetrograbEditor> (&editor), failure] (bool opened) {
            if (! opened && safe != nullptr)
                safe->showNotice (failure);
        };
    }

    template <typename Field>
    void addToggle (juce::PopupMenu& menu, const juce::String& text, Field& field, std::function<void()> after = {})
    {
        // The tick shows the value at opening, but the click flips whatever the field holds then.
        // The follow-up is optional and tested first, as calling an empty std::function throws.
        menu.addItem (text, true, field.load(), [&field, after] {
            field = ! field.load();
            if (after)
                after();
        });
    }

    /** A toggle of a field the editor only reads: the change goes through a
        command, given the opposite of what the field holds at the click. */
    template <typename Field>
    void addCommandToggle (juce::PopupMenu& menu, const juce::String& text, const Field& field, std::function<void (bool)> set)
    {
        menu.addItem (text, true, field.load(), [&field, set] { set (! field.load()); });
    }
}

void RetrograbEditor::showMenu()
{
    presentMenu (buildMenu());
}

juce::PopupMenu RetrograbEditor::buildMenu()
{
    auto& p = processorRef;
    auto& rec = p.diskRecorder;
    auto repaintEditor = [this] { repaint(); };
    auto nothing = [] {};
    // A copy, because the actions below need the path after this method has returned.
    const auto folderCopy = rec.getFolder();

    juce::PopupMenu format, fileFormat, keep, various, performance, gain, visual, input, settings, duration, themeMenu;

    addChoices<int> (format, rec.bitDepth, { 16, 24, 32 }, retrograb::labels::format, nothing);
    using Format = DiskRecorder::Format;
    // Taken once for the labels of the auto-save formats, whose text depends on the bit depth.
    const int bits = rec.bitDepth.load();
    addChoices<Format> (
        fileFormat, rec.format, { Format::wav, Format::flac },
        [bits] (Format f) { return retrograb::labels::autoSaveFormat (f == Format::flac, bits); }, nothing);
    // The values are minutes, from 5 up to 1440, which is 24 hours.
    addChoices<double> (keep, rec.keepMinutes, { 5.0, 10.0, 30.0, 60.0, 180.0, 720.0, 1440.0 }, retrograb::labels::keepFiles, nothing);

    addToggle (various, "Auto Trim silence", p.clips.autoTrim);
    // An empty folder means auto-save is off, and both tick and click go by the folder at opening.
    // Turning it off clears the path, so turning it on again here uses the default folder and not
    // the one chosen before.
    various.addItem ("Auto-save to folder", true, folderCopy.isNotEmpty(), [&rec, folderCopy] { rec.setFolder (folderCopy.isNotEmpty() ? juce::String() : defaultRecordingFolder()); });
    // Said where the setting is, so a failing auto-save is never a quiet one.
    if (const auto trouble = rec.statusText (juce::Time::getMillisecondCounter()); trouble.isNotEmpty())
        various.addItem (trouble, false, false, nothing);
    various.addSubMenu ("Keep files", keep);
    const bool folderExists = folderCopy.isNotEmpty() && juce::File (folderCopy).isDirectory();
    // Both folders are checked again at the click: either may have gone while the menu was open.
    various.addItem ("Open recording folder", folderExists, false, [this, folderCopy] {
        const juce::String failure ("Could not open the recording folder");
        if (folderCopy.isNotEmpty() && juce::File (folderCopy).isDirectory())
            openFolder (folderCopy, noticeUnlessOpened (*this, failure));
        else
            showNotice (failure);
    });
    // Fetched once and copied into the action, so the entry opens the folder it was greyed or
    // enabled for.
    const auto clips = clipsFolder();
    various.addItem ("Open clips folder", clips.isDirectory(), false, [this, clips] {
        const juce::String failure ("Could not open the clips folder");
        if (clips.isDirectory())
            openFolder (clips.getFullPathName(), noticeUnlessOpened (*this, failure));
        else
            showNotice (failure);
    });

    performance.addSectionHeader ("Waveform FPS:");
    addChoices<int> (
        performance, p.view.fps, { 60, 30, 20, 15, 10, 5 }, [] (int v) { return juce::String (v); }, [this] { applyFrameRate(); });
    performance.addSeparator();
    addToggle (performance, "Use OpenGL", p.view.openGL, [this] { applyOpenGL(); });

    addChoices<float> (gain, p.view.displayGain, { -6.0f, 0.0f, 6.0f, 12.0f, 18.0f, 24.0f }, retrograb::labels::displayGain, repaintEditor);

    // Changes a view field only, followed by a repaint; what is taken in is chosen under Input,
    // through the engine.
    visual.addItem ("Mono (single wave)", true, p.view.visualMode.load() == 1, [this] { processorRef.view.visualMode = 1; repaint(); });
    visual.addItem ("Stereo (L / R)", true, p.view.visualMode.load() == 0, [this] { processorRef.view.visualMode = 0; repaint(); });

    const char* inputNames[] = { "Stereo", "Mono (L+R)", "Left only", "Right only" };
    // The position in the array is the mode number given to the engine, so reordering the names
    // would select the wrong mode. The bound has to match the number of names.
    for (int mode = 0; mode < 4; ++mode)
        input.addItem (inputNames[mode], true, p.engine.settings.inputMode.load() == mode, [this, mode] { processorRef.engine.setInputMode (mode); });

    // addSubMenu stores the submenu as it is at that moment, so each one must be complete before
    // it is added. That is why the nesting comes after the filling.
    settings.addSectionHeader ("File");
    settings.addItem ("Set Recording Path...", [this] { chooseRecordingFolder(); });
    settings.addSubMenu ("Format", format);
    settings.addSubMenu ("Auto-save format", fileFormat);
    settings.addSubMenu ("Various", various);
    settings.addSectionHeader ("Display");
    settings.addSubMenu ("Performance", performance);
    settings.addSubMenu ("Display Gain", gain);
    settings.addSubMenu ("Visual", visual);
    settings.addSubMenu ("Input", input);
    settings.addSectionHeader ("Recording");
    addCommandToggle (settings, "Capture Playback", p.engine.settings.capturePlayback, [this] (bool v) { processorRef.engine.setCapturePlayback (v); });
    settings.addSeparator();
    settings.addItem ("Open Online Manual", [this] { openManualPage(); });

    // Every length but the current one throws the captured audio away.
    for (double seconds : { 30.0, 60.0, 120.0, 300.0, 600.0, 900.0 })
    {
        // If the stored duration is none of these, nothing is ticked and each entry carries the
        // warning.
        const bool current = p.engine.settings.duration.load() == seconds;
        duration.addItem (retrograb::labels::duration (seconds) + (current ? "" : " (empties the loop)"), true, current,
                          [this, seconds] { chooseLoopLength (seconds); });
    }

    // The index is what gets stored as the theme, so the order of the table matters, and the bound
    // must not exceed its size.
    for (int t = 0; t < 10; ++t)
        themeMenu.addItem (themes[t].name, true, p.view.theme.load() == t, [this, t] { processorRef.view.theme = t; repaint(); });

    juce::PopupMenu menu;
    menu.addSectionHeader ("Retrograb");
    menu.addSubMenu ("Settings", settings);
    menu.addSubMenu ("Duration", duration);
    addCommandToggle (menu, "Mute Output", p.engine.settings.muteOutput, [this] (bool v) { processorRef.engine.setMuteOutput (v); repaint(); });
    addCommandToggle (menu, "Pause Capture", p.engine.paused, [this] (bool v) { processorRef.engine.setPaused (v); repaint(); });
    menu.addSeparator();
    // For when a clip cannot be dragged: a host or desktop that takes no drops.
    juce::PopupMenu::Item saveSelection ("Save Selection As...");
    // Greyed by the same test that the key for this command makes before saving.
    saveSelection.setEnabled (canSaveSelection()).setAction ([this] { saveAs (false); });
    saveSelection.shortcutKeyDescription = retrograb::keys::describe (retrograb::keys::Command::saveSelection);
    menu.addItem (saveSelection);
    menu.addItem ("Save Whole Loop As...", p.getRingLength() > 0 && p.engine.writeCounter.load() > 0, false, [this] { saveAs (true); });
    addKeyItems (menu);
    addHandsFreeItems (menu);
    menu.addSeparator();
    menu.addSubMenu ("Themes", themeMenu);
    juce::PopupMenu::Item history ("History");
    // The tick is set at opening, while the click switches away from whichever view is showing by
    // then.
    history.setTicked (historyShown()).setAction ([this] { showHistory (! historyShown()); });
    history.shortcutKeyDescription = retrograb::keys::describe (retrograb::keys::Command::history);
    menu.addItem (history);
    menu.addSeparator();
    menu.addItem ("About - Orvane", [this] { openInBrowser (retrograb::buildconfig::socialUrl, noticeUnlessOpened (*this, "Could not open a web browser")); });
    return menu;
}

// Applies a new loop length and returns the view to its starting state. This also happens when the
// current length is picked again.
void RetrograbEditor::chooseLoopLength (double seconds)
{
    watchLoop(); // the loop as it stands, so the change is said at once
    processorRef.applyDuration (seconds);
    // The second look comes after the change, so it can be compared with the state noted just
    // before.
    watchLoop();
    // Zoom, view start and selection are positions in the old loop and mean nothing in one of
    // another length. Zero seconds shows the whole loop.
    processorRef.view.viewSeconds = 0.0;
    viewStart = 0.0;
    selStart = selEnd = -1;
    repaint();
}

void RetrograbEditor::chooseRecordingFolder()
{
    const auto current = processorRef.diskRecorder.getFolder();
    // Held in a member because launchAsync returns at once, and the chooser has to live until its
    // callback runs.
    folderChooser = std::make_unique<juce::FileChooser> ("Recording path", juce::File (current), juce::String(), true);
    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [this] (const juce::FileChooser& chooser) {
                                    const auto chosen = chooser.getResult();
                                    // Cancelling gives an empty file, and the folder then stays as
                                    // it was.
                                    if (chosen != juce::File())
                                        processorRef.diskRecorder.setFolder (chosen.getFullPathName());
                                });
}

// Writes the built-in page to a file and opens that in the browser. The file is written again each
// time, so it matches the running build.
void RetrograbEditor::openManualPage()
{
    const auto dir = retrograb::files::privateTempDirectory();
    const auto page = dir.getChildFile ("Retrograb_Manual.html");
    const juce::String failure ("Could not open the manual page");
    // An empty directory means none could be had. It is tested first, so nothing is written in
    // that case, and a failed write ends in the same notice.
    if (dir == juce::File() || ! page.replaceWithText (retrograb::manualPageHtml))
        showNotice (failure);
    else
        openInBrowser (page.getFullPathName(), noticeUnlessOpened (*this, failure));
}
