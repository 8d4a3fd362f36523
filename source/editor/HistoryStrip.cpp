/*
 * Keeps a scrolling picture of captured audio in step with the files and the ring, and turns mouse
 * input into selections, previews, zooms and clips. The periodic tick rebuilds the timeline first,
 * then the layout from it, then the marks, and last the view's offset, since each step reads the
 * one before. Positions that must survive a rebuild are kept as capture times and looked up again,
 * because run indices and content x can change. The mouse handlers share the drag mode, the offset
 * and the hold: after moving the view they clamp the offset, then take a new hold, so the next
 * tick does not undo the move.
 */
#include "HistoryStrip.h"
#include "PressGesture.h"
#include "Readouts.h"
#include "StripMessages.h"
#include "Themes.h"
#include "control/ClipActions.h"
#include "history/HistoryClip.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"

#include <cmath>
#include <cstring>
#include <set>

namespace history = retrograb::history;
using retrograb::control::ClipAction;
using retrograb::control::ClipOutcome;

// The index picks its folder from the member host, not from h, which has been moved from by then.
// This relies on host being declared before index in the class.
HistoryStrip::HistoryStrip (RetrograbProcessor& p, Host h)
    : processor (p), host (std::move (h)),
      index (host.peakCacheFolder != juce::File() ? host.peakCacheFolder : history::PeakCache::defaultFolder())
{
    setOpaque (true);
    setWantsKeyboardFocus (false);
    index.watch (juce::File (processor.diskRecorder.getFolder()), processor.diskRecorder.getInstanceId());
    tick();
}

// A preview still held is playing from the processor, which the strip only refers to, so it has to
// be ended here.
HistoryStrip::~HistoryStrip()
{
    stopPreview();
}

void HistoryStrip::tick()
{
    const auto folder = processor.diskRecorder.getFolder();
    const auto id = processor.diskRecorder.getInstanceId();
    index.watch (folder.isNotEmpty() ? juce::File (folder) : juce::File(), id);

    // Alt can be let go without any mouse event arriving, so the real key state is polled. A
    // preview started with Space is left alone: Alt is not what holds it.
    if (previewHeld && ! previewByKey && ! juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown())
        stopPreview();
    if (previewHeld && previewFromFiles && processor.historyPreview.failed())
    {
        // Stopping clears previewHeld, so the next tick does not come back here and say the same
        // failure again.
        stopPreview();
        notice ("Preview stopped: " + retrograb::files::describe (retrograb::files::Failure::sourceGone));
    }

    auto latest = host.files != nullptr ? host.files() : index.snapshot();
    if (latest != snapshot && latest != nullptr)
    {
        // Each file of ours that could not be read is said once.
        for (const auto& e : latest->unreadable)
            if (saidUnreadable.insert (e.file.getFileName()).second)
                notice ("Could not read " + e.file.getFileName() + ": shown as a gap");
    }
    // The timeline callback below reads this member, so it has to be set before the update.
    snapshot = std::move (latest);
    // After a change of folder the snapshot in hand may still describe the old one. It is then
    // withheld from the timeline, so that another folder's files are not shown as this one's.
    const bool ownFolder = snapshot != nullptr && snapshot->folder == juce::File (folder);

    // The version is read before the scan's files: every file found has its record, if it is ours.
    const auto writtenVersion = processor.diskRecorder.writtenVersion();
    timelines.update (
        ownFolder ? std::shared_ptr<const void> (snapshot) : nullptr,
        [this] {
            // Asked only with the snapshot of this folder in hand.
            std::vector<history::FileEntry> entries;
            entries.reserve (snapshot->files.size());
            for (const auto& f : snapshot->files)
                entries.push_back (f.entry);
            return entries;
        },
        writtenVersion, [this] { return processor.diskRecorder.writtenFiles(); }, processor.ringState());

    // The first zoom waits for the index's first look through the folder.
    const bool filesKnown = folder.isEmpty() || (snapshot != nullptr && snapshot->folder == juce::File (folder) && snapshot->scanned);
    if (! fitted && filesKnown && getWidth() > 0 && ! current.runs.empty())
    {
        // The first look shows all of it, or at least a loop's length.
        double total = 0.0;
        // Only audio time is summed; breaks take a fixed number of pixels each and are subtracted
        // from the width instead.
        for (const auto& run : current.runs)
            total += (double) run.frames / run.rate;
        // The ring length is in frames. The floor of 1 keeps a sample rate that is still 0 from
        // dividing by zero.
        const double loop = processor.getRingLength() / juce::jmax (1.0, processor.engine.sampleRate.load());
        // With one run of 80 s, a shorter loop and a strip 808 pixels wide, 8 pixels are left free
        // and the scale is 80 / 800 = 0.1 s per pixel. The inner jmax keeps the divisor positive
        // when the breaks alone would fill the strip.
        secondsPerPixel = juce::jmax (total, loop, 1.0) / juce::jmax (1, getWidth() - (int) (history::Layout::gapPixels * (double) (current.runs.size() - 1)) - 8);
        secondsPerPixel = juce::jmax (secondsPerPixel, 0.25 / juce::jmax (1, getWidth()));
        fitted = true;
    }
    // A provisional scale, 30 s across the strip, so that the layout has a positive one. It leaves
    // fitted false, so the real fit still replaces it later.
    if (secondsPerPixel <= 0.0)
        secondsPerPixel = 30.0 / juce::jmax (1, getWidth());

    layout = history::Layout::of (current, secondsPerPixel);
    updateMarks();
    if (wantInView.has_value())
        bringIntoView();
    // Cleared first, so that a view that follows, or whose held time is gone, is clamped to the
    // ordinary limit and not to an old hold.
    heldOffset = 0.0;
    // Following sets the newest audio at the right edge, but not while the pointer is over the
    // strip or a drag is on. Otherwise the held time is put back: if it lies at content x 1500 and
    // the layout grows from 2000 to 2100 pixels, the offset goes from 500 to 600 and the picture
    // stays still.
    if (following && ! hovering && drag == Drag::none)
        offsetFromEnd = 0.0;
    else if (holdKnown)
        if (const auto at = current.find (holdSeconds))
            offsetFromEnd = heldOffset = layout.width - layout.xOf (current, at->first, (double) at->second) - holdPastPixels;
    clampOffset();
    repaint();
}

void HistoryStrip::notice (const juce::String& text)
{
    if (host.showNotice != nullptr)
        host.showNotice (text);
}

void HistoryStrip::holdView()
{
    // Held by capture time: files found later add to the left of it, the ring to the right.
    const auto hit = layout.at (current, leftContentX() + (double) getWidth());
    holdKnown = hit.run >= 0;
    if (! holdKnown)
        return;
    const auto& run = current.runs[(size_t) hit.run];
    holdSeconds = run.secondsAt (hit.frame);
    // The distance from the held frame to the view's right edge. With the edge at content x 512
    // and the frame at 500, 12 is kept, and tick takes it off again to restore the same place.
    holdPastPixels = leftContentX() + (double) getWidth() - layout.xOf (current, hit.run, (double) hit.frame);
}

// Content x counts from the oldest audio. A layout of 2000 pixels, an offset of 400 and a strip of
// 800 give 800. The result is negative when the audio is narrower than the strip and sits at its
// right edge.
double HistoryStrip::leftContentX() const
{
    return layout.width - offsetFromEnd - (double) getWidth();
}

void HistoryStrip::clampOffset()
{
    // Audio narrower than the strip sits at its right edge; held there, it
    // keeps its place and the room to its left rather than slide left.
    offsetFromEnd = juce::jlimit (0.0, juce::jmax (0.0, layout.width - (double) getWidth(), heldOffset), offsetFromEnd);
}

// The first fit needs a width above zero, so a resize before it has happened tries again at once.
void HistoryStrip::resized()
{
    if (! fitted)
        tick();
    clampOffset();
}

std::optional<double> HistoryStrip::secondsAtX (float x) const
{
    const auto hit = layout.at (current, leftContentX() + (double) x);
    if (hit.run < 0 || hit.inGap)
        return std::nullopt;
    return current.runs[(size_t) hit.run].secondsAt (hit.frame);
}

std::optional<float> HistoryStrip::xOfSeconds (double seconds) const
{
    const auto at = current.find (seconds);
    if (! at.has_value())
        return std::nullopt;
    return (float) (layout.xOf (current, at->first, (double) at->second) - leftContentX());
}

void HistoryStrip::mouseMove (const juce::MouseEvent& e)
{
    pointerX = e.position.x;
    repaint();
}

// The hold is taken on entry, before the next tick can slide the view. The following flag is
// untouched, so a view that followed goes back to the newest audio on the first tick after the
// pointer leaves.
void HistoryStrip::mouseEnter (const juce::MouseEvent& e)
{
    hovering = true;
    holdView();
    pointerX = e.position.x;
    repaint();
}

void HistoryStrip::mouseExit (const juce::MouseEvent&)
{
    hovering = false;
    pointerX = -1.0f;
    repaint();
}

void HistoryStrip::mouseDown (const juce::MouseEvent& e)
{
    dragOutStarted = false;
    drag = Drag::none;
    const float x = e.position.x;
    const auto at = secondsAtX (x);

    // The selection is half open: a press exactly on its end counts as outside it.
    switch (pressGestureFor (e.mods, hasSelection() && at.has_value() && selFrom <= *at && *at < selTo))
    {
        case PressGesture::zoomIn: zoomAt (x, 0.5); return;
        case PressGesture::zoomOut: zoomAt (x, 2.0); return;
        case PressGesture::menu:
            if (host.showMenu != nullptr)
                host.showMenu();
            return;
        case PressGesture::preview: startPreview (x); return;
        case PressGesture::pan:
            drag = Drag::pan;
            panStartX = x;
            panStartOffset = offsetFromEnd;
            return;
        case PressGesture::dragOut:
            drag = Drag::dragOut;
            return;
        case PressGesture::select:
        {
            drag = Drag::select;
            const auto hit = layout.at (current, leftContentX() + (double) x);
            // Negative when the press found no run; mouseDrag then selects nothing.
            anchorRun = hit.run;
            anchorFrame = hit.frame;
            selFrom = selTo = -1.0;
            repaint();
            return;
        }
    }
}

void HistoryStrip::mouseDrag (const juce::MouseEvent& e)
{
    pointerX = e.position.x;
    switch (drag)
    {
        case Drag::select:
        {
            if (anchorRun < 0 || anchorRun >= (int) current.runs.size())
                break;
            // A selection stops at the edge of its run: audio across a gap is never joined.
            const auto& run = current.runs[(size_t) anchorRun];
            // Pixels from the run's left edge, turned into seconds and then frames: 10 pixels at
            // 0.5 s per pixel and 48000 Hz are 240000 frames.
            const double f = (leftContentX() + (double) e.position.x - layout.runX[(size_t) anchorRun]) * secondsPerPixel * run.rate;
            const auto frame = juce::jlimit<juce::int64> (0, run.frames, (juce::int64) std::floor (f));
            // Sorted, so that dragging left from the anchor selects just as dragging right does.
            const auto a = juce::jmin (frame, anchorFrame), b = juce::jmax (frame, anchorFrame);
            selFrom = run.secondsAt (a);
            selTo = run.secondsAt (b);
            repaint();
            break;
        }
        case Drag::pan:
            // Measured from the press, not from the last event, so clamping at an end does not
            // build up an error. Dragging right raises the offset and shows older audio.
            offsetFromEnd = panStartOffset + (double) (e.position.x - panStartX);
            clampOffset();
            holdView();
            // Within half a pixel of the newest end counts as being there, and following resumes.
            following = offsetFromEnd <= 0.5;
            repaint();
            break;
        case Drag::dragOut:
            exportSelection (e);
            break;
        case Drag::none:
            break;
    }
}

void HistoryStrip::mouseUp (const juce::MouseEvent&)
{
    stopPreview();

    // A click, or a selection shorter than 64 frames, leaves none.
    if (drag == Drag::select && hasSelection())
        if (const auto at = current.find (selFrom); at.has_value() && (selTo - selFrom) * current.runs[(size_t) at->first].rate < 63.5)
            selFrom = selTo = -1.0;
    // A drag brought back to its anchor leaves two equal times; both go back to the value that
    // means none.
    if (drag == Drag::select && ! hasSelection())
        selFrom = selTo = -1.0;

    drag = Drag::none;
    repaint();
}

void HistoryStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // The two factors are reciprocals (0.8 x 1.25 = 1), so a step in and a step out restore the
    // scale, unless a limit was met.
    if (e.mods.isCtrlDown())
        zoomAt (e.position.x, wheel.deltaY > 0.0f ? 0.8 : 1.25);
    else if (wheel.deltaX != 0.0f || wheel.deltaY != 0.0f)
    {
        // Scrolling moves back and forth through the history.
        scrollBy ((double) (wheel.deltaX != 0.0f ? -wheel.deltaX : wheel.deltaY) * 200.0);
    }
}

void HistoryStrip::scrollBy (double pixels)
{
    offsetFromEnd += pixels;
    clampOffset();
    holdView();
    following = offsetFromEnd <= 0.5;
    repaint();
}

// The anchor time has to be read under the old scale and placed under the new layout. With a strip
// of 800, a pointer at 200 and the anchor now at content x 2000 of 4000, the offset becomes 4000 -
// 1800 - 800 = 1400, which puts the anchor back at 200. Over a break there is no anchor and the
// offset in pixels is kept.
void HistoryStrip::zoomAt (float x, double factor)
{
    // Keep the capture time under the pointer in place.
    const auto anchor = secondsAtX (x);
    double total = 0.0;
    for (const auto& run : current.runs)
        total += (double) run.frames / run.rate;
    const double w = (double) juce::jmax (1, getWidth());
    // The strip spans at least 0.25 s, and at most one and a half times the held audio or 45 s,
    // whichever is more.
    secondsPerPixel = juce::jlimit (0.25 / w, juce::jmax (total, 30.0) / w * 1.5, secondsPerPixel * factor);
    layout = history::Layout::of (current, secondsPerPixel);

    if (anchor.has_value())
        if (const auto at = current.find (*anchor))
            offsetFromEnd = layout.width - (layout.xOf (current, at->first, (double) at->second) - (double) x) - w;
    clampOffset();
    holdView();
    following = offsetFromEnd <= 0.5;
    repaint();
}

void HistoryStrip::startPreview (float x)
{
    const auto hit = layout.at (current, leftContentX() + (double) x);
    if (hit.run < 0 || hit.inGap)
        return;
    const auto& run = current.runs[(size_t) hit.run];

    // Within the selection the preview stops at its end, elsewhere at the run's.
    auto end = run.frames;
    if (hasSelection())
        if (const auto a = current.find (selFrom), b = current.find (selTo); a && b && a->first == hit.run && a->second <= hit.frame && hit.frame < b->second)
            end = b->second;

    const auto spans = history::sourcesFor (current, run, hit.frame, end);
    if (spans.empty())
        return;

    // Only now, with something to play, is a running preview ended; a press on a break returns
    // earlier.
    stopPreview();
    if (spans.front().fileIndex >= 0)
    {
        // Audio on disk plays through the reader thread.
        processor.historyPreview.play (current, spans);
        previewFromFiles = true;
    }
    else
    {
        // Audio only the ring holds plays from the ring, as in the loop view.
        const auto start = spans.front().from;
        auto stopAt = start;
        // Ring spans are joined only while each starts where the last one ended, because the
        // engine is given a single range.
        for (const auto& s : spans)
            if (s.fileIndex < 0 && s.from == stopAt)
                stopAt += s.frames;
        // The ring may have moved on since the last tick. With a write counter of 1000000 and a
        // length of 480000, frames before 520000 are overwritten and are not played.
        if (start < processor.engine.writeCounter.load() - processor.getRingLength())
            return;
        processor.engine.startPreview (start, stopAt);
        previewFromFiles = false;
    }
    previewRun = hit.run;
    previewFrom = hit.frame;
    previewHeld = true;
    // Cleared for a mouse press; startKeyPreview sets it again after this returns.
    previewByKey = false;
}

// previewFromFiles still tells which of the two players was started, so only that one is stopped.
// Calling this with nothing held does nothing.
void HistoryStrip::stopPreview()
{
    if (! previewHeld)
        return;
    previewHeld = false;
    if (previewFromFiles)
        processor.historyPreview.stop();
    else
        processor.engine.stopPreview();
}

void HistoryStrip::exportSelection (const juce::MouseEvent& e)
{
    if (dragOutStarted || e.getDistanceFromDragStart() < 5)
        return;
    // Set before the work, so a failed export is not tried, and its notice not repeated, at every
    // further move of the same drag.
    dragOutStarted = true;

    // The files as they are now: the ring has moved on since the picture was built.
    const auto timeline = processor.historyNow();
    // Looked up by time, as run indices in this fresh timeline need not match those of the
    // displayed one.
    const auto a = timeline.find (selFrom);
    if (! a.has_value())
    {
        notice (ClipOutcome::notWritten (ClipAction::dragOut, retrograb::files::Failure::sourceGone).message());
        return;
    }
    const auto& run = timeline.runs[(size_t) a->first];
    const auto source = processor.clipSource();
    retrograb::clip::FrameRange range { a->second, juce::jmin (run.frames, a->second + (juce::int64) std::llround ((selTo - selFrom) * run.rate)) };
    if (processor.clips.autoTrim.load())
    {
        auto failure = retrograb::files::Failure::none;
        const auto trimmed = history::trimmedRange (timeline, a->first, range.from, range.to, source, failure);
        if (! trimmed.has_value())
        {
            notice (ClipOutcome::notWritten (ClipAction::dragOut, failure).message());
            return;
        }
        range = *trimmed;
    }
    const auto result = history::writeHistoryClip (timeline, a->first, range.from, range.to, source,
                                                   processor.diskRecorder.bitDepth.load(), host.clipsFolder(), {},
                                                   juce::Time::getCurrentTime(), host.clipStreamOpener());
    // A failure whose message is empty is passed over without a notice.
    if (result.written())
        host.startExternalDrag (result.file.getFullPathName());
    else if (const auto text = ClipOutcome::notWritten (ClipAction::dragOut, result.failure).message(); text.isNotEmpty())
        notice (text);
}

std::optional<HistoryStrip::Taken> HistoryStrip::takeSelection()
{
    if (! hasSelection())
        return std::nullopt;

    // The frames the strip shows selected now. Its older part may be gone
    // already (the loop took it, with nothing on disk): the clip is then
    // what is left, counted back from its end.
    const auto b = current.find (selTo);
    if (! b.has_value())
    {
        const bool autoSaveOff = processor.diskRecorder.getFolder().isEmpty();
        notice (ClipOutcome::notWritten (ClipAction::saveAs, autoSaveOff ? retrograb::files::Failure::overtaken
                                                                         : retrograb::files::Failure::sourceGone)
                    .message());
        return std::nullopt;
    }
    const int runIndex = b->first;
    const auto& run = current.runs[(size_t) runIndex];
    const auto wanted = (juce::int64) std::llround ((selTo - selFrom) * run.rate);
    // With the start gone, the length is counted back from the end and may pass the run's
    // beginning: an end at frame 1000 and 5000 wanted frames give -4000.
    juce::int64 from = b->second - wanted, to = b->second;
    if (const auto a = current.find (selFrom); a.has_value() && a->first == runIndex)
    {
        from = a->second;
        to = juce::jmin (run.frames, from + wanted);
    }
    // Taken before the clamp below, so the writer learns the full length asked for: in that
    // example 5000, though only 0 to 1000 is left.
    const auto asked = to - from;
    from = juce::jmax<juce::int64> (0, from);
    if (to <= from)
        return std::nullopt;

    const auto source = processor.clipSource(); // the marks as they are now
    const int bits = processor.diskRecorder.bitDepth.load();
    const auto opener = host.clipStreamOpener();
    auto& proc = processor;
    // The timeline is copied and the strip itself is not captured, so later ticks do not change
    // what is written. The processor is held by reference and has to outlive the writer. The
    // source is copied again inside, so each run can point at its own stop flag.
    auto write = [timeline = current, runIndex, from, to, asked, source, bits, opener, &proc] (const juce::File& file, const std::atomic<bool>& stop, bool) {
        auto s = source;
        s.stop = &stop;
        return history::writeChosenClip (
            timeline, runIndex, from, to, asked, s, bits, file, [&proc] { return proc.historyNow(); }, opener);
    };
    return Taken { std::move (write), run.rate };
}
