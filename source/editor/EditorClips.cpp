// Clips out of the strip: the drag-out export, "Save ... As..." and Ctrl+S.
#include "BuildConfig.h"
#include "clip/ClipExport.h"
#include "control/ClipActions.h"
#include "PluginEditor.h"

namespace
{
    /** Ctrl+S (Cmd+S on a Mac) anywhere in the window; and the strip's keys
        while the window itself has the focus, as it does until the strip is
        first clicked. */
    struct WindowKeys : juce::KeyListener
    {
        WindowKeys (RetrograbEditor& e, std::function<void()> save) : editor (e), onSave (std::move (save)) {}

        bool keyPressed (const juce::KeyPress& key, juce::Component*) override
        {
            if (key != juce::KeyPress ('s', juce::ModifierKeys::commandModifier, 0))
                return ! editor.hasKeyboardFocus (true) && editor.keyPressed (key);
            onSave();
            return true;
        }

        bool keyStateChanged (bool isKeyDown, juce::Component*) override
        {
            return ! editor.hasKeyboardFocus (true) && editor.keyStateChanged (isKeyDown);
        }

        RetrograbEditor& editor;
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

void RetrograbEditor::saveAs (bool wholeLoop)
{
    auto& p = processorRef;
    if (! wholeLoop && historyShown())
    {
        if (auto taken = historyStrip->takeSelection())
            askAndSave (std::move (taken->write), taken->rate);
        return;
    }

    const int length = p.getRingLength();
    if (length <= 0 || (! wholeLoop && ! canSaveSelection()))
        return;

    // The frames are taken now, while the dialog opens: it may stay open for
    // longer than the loop keeps them.
    const auto upTo = p.engine.writeCounter.load();
    const auto selection = wholeLoop ? retrograb::clip::FrameRange {} : retrograb::clip::boundsFor (selStart, selEnd, upTo, length);
    if (! wholeLoop && selection.length() <= 0)
        return;

    const auto source = clipSource(); // the marks as they are now
    const int bits = p.diskRecorder.bitDepth.load();
    auto write = [source, wholeLoop, selection, upTo, length, bits, opener = openClipStream] (const juce::File& file, const std::atomic<bool>& stop, bool late) {
        auto s = source;
        s.stop = &stop;
        const auto now = juce::Time::getCurrentTime();
        // The loop's oldest frames go one block after another: written at once,
        // the whole loop is what it holds when the copy begins; written late,
        // it is what it held when chosen.
        if (wholeLoop && ! late)
            return retrograb::clip::saveWholeLoopAs (s, upTo, bits, file, now, opener);
        return retrograb::clip::saveClipAs (s, wholeLoop ? retrograb::clip::wholeLoop (upTo, length) : selection, bits, file, now, opener);
    };
    askAndSave (std::move (write), source.sampleRate);
}

void RetrograbEditor::askAndSave (retrograb::files::PendingSaves::Write write, double rate)
{
    auto& p = processorRef;
    const auto id = pendingSaves->start (std::move (write));
    // Never the auto-save folder (the Clips folder's parent by default), full of 30-s files.
    auto folder = p.clips.lastSaveFolder.isDirectory() ? p.clips.lastSaveFolder : clipsFolder();
    // Before the first clip there may be no such folder yet: a dialog opened
    // on one would save nowhere.
    if (! folder.isDirectory() && ! folder.createDirectory())
        while (! folder.isDirectory() && folder.getParentDirectory() != folder)
            folder = folder.getParentDirectory();
    const auto suggested = folder.getChildFile (retrograb::files::autoSaveName (juce::Time::getCurrentTime()));

    chooseSaveFile (suggested, [safe = juce::Component::SafePointer<RetrograbEditor> (this), id, rate] (const juce::File& chosen) {
        if (safe == nullptr)
            return; // closing the editor removed the clip
        if (chosen == juce::File())
        {
            safe->pendingSaves->discard (id); // cancelled: nothing is left
            return;
        }

        // The dialog asked about replacing the name as typed; the ".wav" added
        // here can name another file, which is not replaced unasked.
        const auto target = withWavExtension (chosen);
        if (target == chosen || ! target.exists())
        {
            safe->finishSave (id, target, rate);
            return;
        }

        safe->confirmOverwrite (target, [safe, id, target, rate] (bool replace) {
            if (safe == nullptr)
                return;
            if (replace)
                safe->finishSave (id, target, rate);
            else
                safe->pendingSaves->discard (id);
        });
    });
}

void RetrograbEditor::finishSave (int id, const juce::File& target, double rate)
{
    pendingSaves->finish (id, target, [safe = juce::Component::SafePointer<RetrograbEditor> (this), rate] (const retrograb::clip::Result& result) {
        if (safe == nullptr)
            return;
        if (result.written())
            safe->processorRef.clips.lastSaveFolder = result.file.getParentDirectory();
        // A clip the loop cut short is written, but not what was asked: said as a failure.
        const auto outcome = retrograb::control::ClipOutcome::of (retrograb::control::ClipAction::saveAs, result, rate);
        safe->showNotice (outcome.message(), outcome.failed() ? retrograb::NoticeKind::failed : retrograb::NoticeKind::done);
    });
}

void RetrograbEditor::chooseSaveFileWithDialog (const juce::File& suggested, std::function<void (const juce::File&)> onChosen)
{
#if RETROGRAB_E2E_SAVE_PATH
    // End-to-end tests cannot drive every desktop's native dialog; they name the
    // file here. Only their build has this: in a product, a variable left in
    // the environment would overwrite that file unasked.
    const auto forTests = juce::SystemStats::getEnvironmentVariable ("RETROGRAB_TEST_SAVE_PATH", {});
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

void RetrograbEditor::parentHierarchyChanged()
{
    fitOnScreenSoon();

    // Only the standalone window is ours to take keys from; in a host the
    // host's shortcuts win.
    if (processorRef.wrapperType != juce::AudioProcessor::wrapperType_Standalone)
        return;

    auto* top = getTopLevelComponent();
    if (top == keyWindow.getComponent())
        return;

    if (saveShortcut == nullptr)
        saveShortcut = std::make_unique<WindowKeys> (*this, [this] {
            if (canSaveSelection())
                saveAs (false);
        });

    if (auto* old = keyWindow.getComponent())
        old->removeKeyListener (saveShortcut.get());

    keyWindow = top != this ? top : nullptr;
    if (auto* now = keyWindow.getComponent())
        now->addKeyListener (saveShortcut.get());
}

void RetrograbEditor::exportSelection (const juce::MouseEvent& e)
{
    if (dragOutStarted || e.getDistanceFromDragStart() < 5)
        return;

    dragOutStarted = true; // whatever follows, one export per press

    auto& p = processorRef;
    const int length = p.getRingLength();
    if (length <= 0)
        return;

    const auto range = retrograb::clip::boundsFor (selStart, selEnd, p.engine.writeCounter.load(), length);
    if (range.length() <= 0)
        return;

    const auto result = retrograb::clip::exportClip (clipSource(), range, p.clips.autoTrim.load(), p.diskRecorder.bitDepth.load(),
                                                     clipsFolder(), juce::Time::getCurrentTime(), openClipStream);
    if (result.written())
        startExternalDrag (result.file.getFullPathName());
    else if (const auto text = retrograb::control::ClipOutcome::notWritten (retrograb::control::ClipAction::dragOut, result.failure).message();
             text.isNotEmpty())
        showNotice (text);
}
