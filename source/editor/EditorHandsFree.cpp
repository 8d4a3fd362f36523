// Save Last and marks from the window: menu entries, the flags on the strip.
#include "control/HandsFree.h"
#include "control/MidiTriggers.h"
#include "MarkFlags.h"
#include "MenuLabels.h"
#include "PluginEditor.h"
#include "history/HistoryClip.h"

#include <cmath>

void RetrograbEditor::saveLastNow()
{
    if (auto* hands = processorRef.handsFree.get())
    {
        hands->saveLastNow();
        // Shows the outcome at once if the call has already raised a notice.
        takeHandsFreeNotice();
    }
}

void RetrograbEditor::markNow()
{
    if (auto* hands = processorRef.handsFree.get())
    {
        hands->markNow();
        repaint();
    }
}

// Compares the running count and not the text, so the same message raised twice is shown twice.
// Only the latest text is held, so of several notices since the last look just the last one
// appears.
void RetrograbEditor::takeHandsFreeNotice()
{
    auto* hands = processorRef.handsFree.get();
    if (hands == nullptr || hands->noticeCount == handsFreeNoticesSeen)
        return;

    handsFreeNoticesSeen = hands->noticeCount;
    showNotice (hands->notice, hands->noticeFailed ? retrograb::NoticeKind::failed : retrograb::NoticeKind::done);
}

// The marks come as x positions in pixels, already converted from frames by the caller.
void RetrograbEditor::drawMarks (juce::Graphics& g, juce::uint32 accent, const std::vector<float>& marks)
{
    for (const float x : marks)
        retrograb::drawMarkFlag (g, x, 0.0f, (float) getHeight(), juce::Colour (accent));
}

void RetrograbEditor::addHandsFreeItems (juce::PopupMenu& menu)
{
    auto& p = processorRef;
    auto* hands = p.handsFree.get();
    if (hands == nullptr)
        return;

    // A loop can have a length and still hold nothing, so the write counter is tested as well.
    const bool captured = p.getRingLength() > 0 && p.engine.writeCounter.load() > 0;
    const auto seconds = retrograb::control::usableSeconds (p.clips.saveLastSeconds.load());

    juce::PopupMenu::Item save (retrograb::labels::saveLast (seconds));
    save.setEnabled (captured).setAction ([this] { saveLastNow(); });
    save.shortcutKeyDescription = retrograb::keys::describe (retrograb::keys::Command::saveLast);
    menu.addItem (save);

    juce::PopupMenu::Item markItem ("Mark");
    markItem.setEnabled (captured).setAction ([this] { markNow(); });
    markItem.shortcutKeyDescription = retrograb::keys::describe (retrograb::keys::Command::mark);
    menu.addItem (markItem);
    // With no marks the submenu holds one disabled entry, which greys out the submenu itself.
    const auto marks = marksMenu();
    menu.addSubMenu ("Marks", marks, marks.containsAnyActiveItems());

    juce::PopupMenu lengths;
    // A choice of zero or less stands for the whole loop. The tick needs an exact match, so a
    // stored length outside the list ticks nothing.
    for (const double choice : retrograb::control::saveLastChoices)
        lengths.addItem (choice <= 0.0 ? juce::String ("Whole loop") : retrograb::control::lengthLabel (choice), true, seconds == choice,
                         [this, choice] { processorRef.clips.saveLastSeconds = choice; });
    menu.addSubMenu ("Save Last Length", lengths);

    namespace trigger = retrograb::control::trigger;
    using Action = retrograb::control::Action;
    const int learning = p.engine.midiTriggers.learningFor();
    juce::PopupMenu midi;
    // Wraps a trigger change into a menu action: the change is applied at the click, then the
    // hands-free object is told to look at the triggers. That object is fetched again at the
    // click, not kept from when the menu was built.
    auto changed = [this] (std::function<void (retrograb::control::MidiTriggers&)> change) {
        return [this, change] {
            change (processorRef.engine.midiTriggers);
            if (auto* h = processorRef.handsFree.get())
                h->watchTriggers();
        };
    };
    midi.addItem ("Learn Save Last", true, learning == (int) Action::saveLast, changed ([] (auto& t) { t.learn (Action::saveLast); }));
    midi.addItem ("Learn Mark", true, learning == (int) Action::mark, changed ([] (auto& t) { t.learn (Action::mark); }));
    midi.addItem ("Forget", true, false, changed ([] (auto& t) { t.forget(); }));
    midi.addSeparator();
    // Disabled entries that only show what each trigger is set to now.
    midi.addItem ("Save Last: " + trigger::describe (p.engine.settings.midiSaveTrigger.load()), false, false, [] {});
    midi.addItem ("Mark: " + trigger::describe (p.engine.settings.midiMarkTrigger.load()), false, false, [] {});
    menu.addSubMenu ("MIDI Triggers", midi);

    menu.addItem (hands->oscStatus(), false, false, [] {});
}

namespace
{
    /** How many marks the menu lists, the newest first. */
    constexpr size_t marksListed = 20;

    /** "14:03:27.4  Take 3", with the date when it was not today. */
    juce::String markEntry (const retrograb::history::TimelineMark& mark)
    {
        // Rounded down to whole milliseconds, and the division by 100 below cuts again, so 27.48
        // seconds reads 27.4.
        const auto when = juce::Time ((juce::int64) std::floor (mark.seconds * 1000.0));
        const auto today = juce::Time::getCurrentTime();
        // The day of the year alone would match the same day of another year.
        const bool sameDay = when.getYear() == today.getYear() && when.getDayOfYear() == today.getDayOfYear();
        auto text = (sameDay ? juce::String() : when.formatted ("%d %b ")) + when.formatted ("%H:%M:%S") + "." + juce::String (when.getMilliseconds() / 100);
        return mark.label.isNotEmpty() ? text + "  " + mark.label : text;
    }
}

// Builds one entry per mark to go to it and one to delete it. Both act on the timeline and marks
// as read here, even if recording goes on while the menu is open.
juce::PopupMenu RetrograbEditor::marksMenu()
{
    // The History view's, when it is open (its files are indexed already), else read now.
    std::shared_ptr<const retrograb::history::Timeline> timeline;
    std::vector<retrograb::history::TimelineMark> marks;
    if (historyStrip != nullptr)
    {
        // Timeline and marks are both read after this tick, so they belong together.
        historyStrip->tick();
        timeline = std::make_shared<const retrograb::history::Timeline> (historyStrip->timeline());
        marks = historyStrip->marks();
    }
    else
    {
        timeline = std::make_shared<const retrograb::history::Timeline> (processorRef.historyNow());
        marks = retrograb::history::marksOf (*timeline, processorRef.clipSource().cues);
    }

    juce::PopupMenu menu, deletions;
    // Shared by the entries, so the lists outlive this method without a copy for each one. A
    // mark's run and file are indexes into the timeline it came with, so the two must stay paired.
    auto all = std::make_shared<const std::vector<retrograb::history::TimelineMark>> (std::move (marks));
    const auto first = all->size() > marksListed ? all->size() - marksListed : 0;
    // With 50 marks first is 30, and the loop lists 49 down to 30. Decrementing inside the test
    // keeps the unsigned index from wrapping when first is 0.
    for (auto i = all->size(); i-- > first;)
    {
        const auto text = markEntry ((*all)[i]);
        menu.addItem (text, [this, timeline, all, i] { goToMark (*timeline, *all, i); });
        deletions.addItem (text, [this, timeline, all, i] { deleteMark (*timeline, (*all)[i]); });
    }
    if (all->empty())
        menu.addItem ("No marks yet", false, false, [] {});
    else
        menu.addSubMenu ("Delete", deletions);
    return menu;
}

// Selects from the mark to the next one, in the loop view if it can and otherwise in the History
// view. The marks must be in time order, since the next index is taken as the later mark.
void RetrograbEditor::goToMark (const retrograb::history::Timeline& timeline, const std::vector<retrograb::history::TimelineMark>& marks, size_t index)
{
    const auto& mark = marks[index];
    const auto* next = index + 1 < marks.size() ? &marks[index + 1] : nullptr;
    auto& p = processorRef;
    const auto length = (juce::int64) p.getRingLength();
    const auto newest = p.engine.writeCounter.load();

    // The loop view while the loop holds it and the selection does not run
    // across the strip's wrap; the loop has no breaks, so the next mark may
    // lie after a pause.
    if (mark.inRing && length > 0 && timeline.ringGeneration == p.engine.ringGeneration.load() && mark.ringFrame >= newest - length && mark.ringFrame <= newest)
    {
        // Without a later mark in the loop, the selection runs up to the record line.
        const auto end = next != nullptr && next->inRing ? next->ringFrame : newest;
        const auto from = (int) (mark.ringFrame % length);
        // Maps the last frame and adds one, so an end on the wrap gives the loop length and not 0:
        // with a loop of 1000, end 3000 gives 999 + 1 = 1000.
        const auto to = end > mark.ringFrame ? (int) ((end - 1) % length) + 1 : from;
        // A stretch that wraps, such as 900 round to 100, has its end before its start; it falls
        // through to the History view.
        if (to >= from)
        {
            showHistory (false);
            // Below 64 frames only the view moves, the same minimum that mouseUp applies to a
            // dragged selection.
            selStart = to - from >= 64 ? from : -1;
            selEnd = to - from >= 64 ? to : -1;
            const auto visible = visibleFrames();
            // Scrolls only when the mark lies outside the left nine tenths of the view, and then
            // puts it a tenth in from the left edge.
            if ((double) from < viewStart || (double) from > viewStart + visible * 0.9)
                viewStart = (double) from - visible * 0.1;
            clampViewStart();
            repaint();
            return;
        }
    }

    const auto& run = timeline.runs[(size_t) mark.run];
    auto until = next != nullptr && next->run == mark.run ? next->seconds : run.endSeconds();
    // Keeps at least 64 frames, so a mark at the very end of a run still gives a span to select.
    until = juce::jmax (until, mark.seconds + 64.0 / run.rate);
    // Has to come before showSelection, since the first call creates the strip.
    showHistory (true);
    if (historyStrip != nullptr)
        historyStrip->showSelection (mark.seconds, until);
}

void RetrograbEditor::deleteMark (const retrograb::history::Timeline& timeline, const retrograb::history::TimelineMark& mark)
{
    if (mark.inRing)
    {
        // Out of the loop and of whichever file it went into.
        if (auto* hands = processorRef.handsFree.get())
            hands->removeMark (mark.ringFrame);
    }
    else if (mark.fileIndex >= 0 && mark.fileIndex < (int) timeline.files.size())
    {
        const auto& file = timeline.files[(size_t) mark.fileIndex].file;
        processorRef.diskRecorder.removeFileMark (file, mark.fileFrame);
        // The open History view has marks of its own, which marksMenu reads, so it is told as
        // well.
        if (historyStrip != nullptr)
            historyStrip->hideFileMark (file, mark.fileFrame);
    }
    repaint();
}
