// Save Last and marks from the window: keys, menu entries, the flags on the strip.
#include "capture/HandsFree.h"
#include "control/MidiTriggers.h"
#include "MarkFlags.h"
#include "MenuLabels.h"
#include "PluginEditor.h"

bool RetrograbEditor::keyPressed (const juce::KeyPress& key)
{
    if (key == saveLastKey())
    {
        saveLastNow();
        return true;
    }

    if (key == markKey())
    {
        markNow();
        return true;
    }

    if (key == historyKey())
    {
        showHistory (! historyShown());
        return true;
    }

    return false;
}

void RetrograbEditor::saveLastNow()
{
    if (auto* hands = processorRef.handsFree.get())
    {
        hands->saveLastNow();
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

void RetrograbEditor::takeHandsFreeNotice()
{
    auto* hands = processorRef.handsFree.get();
    if (hands == nullptr || hands->noticeCount == handsFreeNoticesSeen)
        return;

    handsFreeNoticesSeen = hands->noticeCount;
    showNotice (hands->notice);
}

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

    const bool captured = p.getRingLength() > 0 && p.writeCounter.load() > 0;
    const auto seconds = retrograb::control::usableSeconds (p.saveLastSeconds.load());

    juce::PopupMenu::Item save (retrograb::labels::saveLast (seconds));
    save.setEnabled (captured).setAction ([this] { saveLastNow(); });
    save.shortcutKeyDescription = saveLastKey().getTextDescriptionWithIcons();
    menu.addItem (save);

    juce::PopupMenu::Item markItem ("Mark");
    markItem.setEnabled (captured).setAction ([this] { markNow(); });
    markItem.shortcutKeyDescription = markKey().getTextDescriptionWithIcons();
    menu.addItem (markItem);

    juce::PopupMenu lengths;
    for (const double choice : retrograb::control::saveLastChoices)
        lengths.addItem (choice <= 0.0 ? juce::String ("Whole loop") : retrograb::control::lengthLabel (choice), true, seconds == choice,
                         [this, choice] { processorRef.saveLastSeconds = choice; });
    menu.addSubMenu ("Save Last Length", lengths);

    namespace trigger = retrograb::control::trigger;
    using Action = retrograb::control::Action;
    const int learning = p.midiTriggers.learningFor();
    juce::PopupMenu midi;
    auto changed = [this] (std::function<void (retrograb::control::MidiTriggers&)> change)
    {
        return [this, change]
        {
            change (processorRef.midiTriggers);
            if (auto* h = processorRef.handsFree.get())
                h->watchTriggers();
        };
    };
    midi.addItem ("Learn Save Last", true, learning == (int) Action::saveLast, changed ([] (auto& t) { t.learn (Action::saveLast); }));
    midi.addItem ("Learn Mark", true, learning == (int) Action::mark, changed ([] (auto& t) { t.learn (Action::mark); }));
    midi.addItem ("Forget", true, false, changed ([] (auto& t) { t.forget(); }));
    midi.addSeparator();
    midi.addItem ("Save Last: " + trigger::describe (p.midiSaveTrigger.load()), false, false, [] {});
    midi.addItem ("Mark: " + trigger::describe (p.midiMarkTrigger.load()), false, false, [] {});
    menu.addSubMenu ("MIDI Triggers", midi);

    menu.addItem (hands->oscStatus(), false, false, [] {});
}
