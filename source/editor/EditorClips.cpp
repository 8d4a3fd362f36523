// Clips out of the strip: the drag-out export, "Save ... As..." and Ctrl+S.
#include "BuildConfig.h"
#include "files/ClipExport.h"
#include "PluginEditor.h"

namespace
{
    /** Ctrl+S (Cmd+S on a Mac) anywhere in the window. */
    struct SaveShortcut : juce::KeyListener
    {
        explicit SaveShortcut (std::function<void()> save) : onSave (std::move (save)) {}

        bool keyPressed (const juce::KeyPress& key, juce::Component*) override
        {
            // The modifiers have to match exactly, so Ctrl+Shift+S is not taken; the text
            // character 0 matches whatever character the key produced.
            if (key != juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 0))
                return false;
            // The key counts as used even when the callback finds nothing to save.
            onSave();
            return true;
        }

        std::function<void()> onSave;
    };

    // Gives "take.wav" for both "take" and "take.aif"; a name that already ends in ".WAV" is kept
    // as typed, since the test ignores case.
    juce::File withWavExtension (const juce::File& f)
    {
        return f.hasFileExtension ("wav") ? f : f.withFileExtension ("wav");
    }
}

retrograb::clip::Source RetrograbEditor::clipSource() const
{
    return processorRef.clipSource();
}

// Gates both the shortcut and saveAs. While the history strip is shown its own selection decides,
// and the loop's selection is not looked at.
bool RetrograbEditor::canSaveSelection() const
{
    if (historyShown())
        return historyStrip->hasSelection();
    // 64 frames is also the shortest selection mouseUp keeps, but this can be asked during a drag,
    // when a shorter one may still exist.
    return hasSelection() && selEnd - selStart >= 64 && processorRef.getRingLength() > 0;
}

// Only starts the save: the file is written later, from the callback of the file dialog or of the
// overwrite question. A whole-loop save takes the loop even while the history strip is shown.
void RetrograbEditor::saveAs (bool wholeLoop)
{
    auto& p = processorRef;
    if (! wholeLoop && historyShown())
    {
        if (! historyStrip->hasSelection())
            return;
        // The remembered folder may have been removed since, so it is used only if it still
        // exists.
        const auto folder = p.lastSaveFolder.isDirectory() ? p.lastSaveFolder : clipsFolder().getParentDirectory();
        chooseSaveFile (folder.getChildFile (retrograb::files::autoSaveName (juce::Time::getCurrentTime())),
                        [safe = juce::Component::SafePointer<RetrograbEditor> (this)] (const juce::File& chosen)
                        {
                            // The editor or its history strip can be gone by the time the dialog
                            // answers. The null test on safe has to come first, because the last
                            // test reads through it.
                            if (safe == nullptr || chosen == juce::File() || safe->historyStrip == nullptr)
                                return;
                            const auto target = withWavExtension (chosen);
                            if (target == chosen || ! target.exists())
                            {
                                safe->historyStrip->saveSelectionInto (target);
                                return;
                            }
                            // This question is answered later too, so both pointers are tested
                            // again before use.
                            safe->confirmOverwrite (target, [safe, target] (bool replace)
                            {
                                if (replace && safe != nullptr && safe->historyStrip != nullptr)
                                    safe->historyStrip->saveSelectionInto (target);
                            });
                        });
        return;
    }

    const int length = p.getRingLength();
    if (length <= 0 || (! wholeLoop && ! canSaveSelection()))
        return;

    // A selection is what the user saw when asking; the whole loop is taken
    // as it stands once the file is chosen.
    const auto generation = p.ringGeneration.load();
    // Slots are turned into a range against the write counter of this moment. The range is then
    // carried by value through both dialogs, so a new drag on the strip meanwhile does not change
    // what gets saved.
    const auto selection = wholeLoop ? retrograb::clip::FrameRange {}
                                     : retrograb::clip::boundsFor (selStart, selEnd, p.writeCounter.load(), length);
    if (! wholeLoop && selection.length() <= 0)
        return;

    const auto folder = p.lastSaveFolder.isDirectory() ? p.lastSaveFolder : clipsFolder().getParentDirectory();
    const auto suggested = folder.getChildFile (retrograb::files::autoSaveName (juce::Time::getCurrentTime()));

    chooseSaveFile (suggested, [safe = juce::Component::SafePointer<RetrograbEditor> (this), wholeLoop, selection, generation] (const juce::File& chosen)
    {
        if (safe == nullptr || chosen == juce::File())
            return; // cancelled: nothing is written

        // The dialog asked about replacing the name as typed; the ".wav" added
        // here can name another file, which is not replaced unasked.
        const auto target = withWavExtension (chosen);
        if (target == chosen || ! target.exists())
        {
            safe->saveInto (target, wholeLoop, selection, generation);
            return;
        }

        safe->confirmOverwrite (target, [safe, target, wholeLoop, selection, generation] (bool replace)
        {
            if (replace && safe != nullptr)
                safe->saveInto (target, wholeLoop, selection, generation);
        });
    });
}

// Writes the clip and reports the outcome as a notice. The selection and generation arguments
// matter only when wholeLoop is false; a whole loop takes its range from the write counter as it
// stands here.
void RetrograbEditor::saveInto (const juce::File& target, bool wholeLoop, retrograb::clip::FrameRange selection, int generation)
{
    auto& proc = processorRef;
    const int ringLength = proc.getRingLength();
    // Tested again because the ring may have changed while a dialog was open.
    if (ringLength <= 0)
        return;

    // A selection names frames of the ring it was made on; a rebuilt ring holds other audio.
    if (! wholeLoop && proc.ringGeneration.load() != generation)
    {
        showNotice ("Clip not written: " + retrograb::files::describe (retrograb::files::Failure::loopReset));
        return;
    }

    const auto range = wholeLoop ? retrograb::clip::wholeLoop (proc.writeCounter.load(), ringLength) : selection;
    const auto result = retrograb::clip::saveClipAs (clipSource(), range, proc.diskRecorder.bitDepth.load(),
                                                     target, juce::Time::getCurrentTime(), openClipStream);
    if (result.written())
    {
        // Remembered only after a successful write, so a folder that failed is not suggested next
        // time.
        proc.lastSaveFolder = target.getParentDirectory();
        showNotice ("Saved " + target.getFileName());
    }
    else
    {
        // An unwritten clip without a failure means the range yielded no audio, which needs its
        // own wording.
        showNotice ("Clip not written: " + (result.failure == retrograb::files::Failure::none
                                                ? juce::String ("nothing left to save")
                                                : retrograb::files::describe (result.failure)));
    }
}

void RetrograbEditor::chooseSaveFileWithDialog (const juce::File& suggested, std::function<void (const juce::File&)> onChosen)
{
   #if RETROGRAB_E2E_SAVE_PATH
    // End-to-end tests cannot drive every desktop's native dialog; they name the
    // file here. Only their build has this: in a product, a variable left in
    // the environment would overwrite that file unasked.
    const auto forTests = juce::SystemStats::getEnvironmentVariable ("RETROGRAB_TEST_SAVE_PATH", {});
    // Here onChosen runs before this method returns, unlike with the dialog, so callers must not
    // count on it being called later. A relative path is ignored and the dialog opens as usual.
    if (forTests.isNotEmpty() && juce::File::isAbsolutePath (forTests))
    {
        onChosen (juce::File (forTests));
        return;
    }
   #endif

    showSaveDialog (suggested, std::move (onChosen));
}

void RetrograbEditor::launchSaveDialog (const juce::File& suggested, std::function<void (const juce::File&)> onChosen)
{
    // launchAsync returns at once, and the dialog lives only as long as its chooser, so the
    // chooser is held in a member. Launching again replaces the previous one.
    saveChooser = std::make_unique<juce::FileChooser> ("Save as WAV", suggested, "*.wav", true);
    // A cancelled dialog yields an empty File, which the callbacks in saveAs take as "write
    // nothing".
    saveChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting,
                              [onChosen] (const juce::FileChooser& chooser) { onChosen (chooser.getResult()); });
}

// Moves the save shortcut along with the editor: JUCE calls this whenever a parent changes, so the
// listener has to leave the old window before it joins the new one.
void RetrograbEditor::parentHierarchyChanged()
{
    fitOnScreenSoon();

    // Only the standalone window is ours to take keys from; in a host the
    // host's shortcuts win.
    if (processorRef.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return;

    auto* top = getTopLevelComponent();
    // Still the same window: adding or removing the listener again is not needed.
    if (top == keyWindow.getComponent())
        return;

    // One listener is made on first need and reused for later windows. It checks canSaveSelection
    // on each press, so a press with nothing selected opens no dialog.
    if (saveShortcut == nullptr)
        saveShortcut = std::make_unique<SaveShortcut> ([this]
                                                       {
                                                           if (canSaveSelection())
                                                               saveAs (false);
                                                       });

    if (auto* old = keyWindow.getComponent())
        old->removeKeyListener (saveShortcut.get());

    // Without a parent the editor is its own top-level component; that means it is in no window,
    // so no listener is attached.
    keyWindow = top != this ? top : nullptr;
    if (auto* now = keyWindow.getComponent())
        now->addKeyListener (saveShortcut.get());
}

// Runs on each mouse move of a dragOut press. The first 5 pixels are ignored so that a plain click
// inside the selection writes no file.
void RetrograbEditor::exportSelection (const juce::MouseEvent& e)
{
    if (dragOutStarted || e.getDistanceFromDragStart() < 5)
        return;

    dragOutStarted = true; // whatever follows, one export per press

    auto& p = processorRef;
    const int length = p.getRingLength();
    if (length <= 0)
        return;

    const auto range = retrograb::clip::boundsFor (selStart, selEnd, p.writeCounter.load(), length);
    if (range.length() <= 0)
        return;

    // The file is written before the drag starts, because an external drag hands over a path.
    // Unlike saveInto, this passes on the autoTrim setting and writes to the clips folder without
    // asking.
    const auto result = retrograb::clip::exportClip (clipSource(), range, p.autoTrim.load(), p.diskRecorder.bitDepth.load(),
                                                     clipsFolder(), juce::Time::getCurrentTime(), openClipStream);
    if (result.written())
        startExternalDrag (result.file.getFullPathName());
    else if (result.failure != retrograb::files::Failure::none)
        showNotice ("Clip not written: " + retrograb::files::describe (result.failure));
}
