#include "ClipExport.h"
#include "PluginEditor.h"
#include "PrivateTempDir.h"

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

    auto clip = retrograb::clip::copyFromRing (p.ring, range.from, (int) range.length());
    if (p.autoTrim.load())
        retrograb::clip::trimSilence (clip);

    const auto base = retrograb::privateTempDirectory();
    if (base == juce::File())
        return;

    const auto folder = base.getChildFile ("Retrograb");
    folder.createDirectory();

    const auto file = retrograb::clip::writeClip (clip, p.sampleRate.load(), p.diskRecorder.bitDepth.load(), folder, juce::Time::getCurrentTime());
    if (file != juce::File())
        startExternalDrag (file.getFullPathName());
}
