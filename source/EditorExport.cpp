/*
 * Turns a mouse drag into a clip file cut from the selected part of the ring, then starts an
 * external drag with it or shows why writing failed.
 */
#include "ClipExport.h"
#include "PluginEditor.h"

void RetrograbEditor::exportSelection (const juce::MouseEvent& e)
{
    // Movement under 5 pixels still counts as a click, so a press alone writes no file.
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

    const auto result = retrograb::clip::exportClip (clipSource(), range, p.autoTrim.load(), p.diskRecorder.bitDepth.load(),
                                                     clipsFolder(), juce::Time::getCurrentTime(), openClipStream);
    // A result that is neither written nor marked as a failure ends silently.
    if (result.written())
        startExternalDrag (result.file.getFullPathName());
    else if (result.failure != retrograb::files::Failure::none)
        showNotice ("Clip not written: " + retrograb::files::describe (result.failure));
}
