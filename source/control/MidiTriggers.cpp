/*
 * Turns raw MIDI bytes into actions. actionFor gets a packed trigger code from pressOf, then
 * either stores it for a waiting learn or compares it with the two learned codes. Those codes are
 * atomics held by reference, so threads share them without locks.
 */
#include "MidiTriggers.h"

namespace retrograb::control
{
    juce::String trigger::describe (int code)
    {
        if (! isValid (code))
            return "none";
        const auto channel = juce::String ((code >> 8) & 0xff);
        const auto number = juce::String (code & 0xff);
        return ((code >> 16) == noteKind ? "Note " : "CC ") + number + ", ch " + channel;
    }

    void MidiTriggers::forget() noexcept
    {
        learning.store (0);
        save.store (trigger::none);
        markTrigger.store (trigger::none);
    }

    int MidiTriggers::pressOf (const juce::uint8* data, int numBytes) noexcept
    {
        if (data == nullptr || numBytes < 3)
            return trigger::none;

        const int status = data[0] & 0xf0;
        const int channel = (data[0] & 0x0f) + 1;
        const int number = data[1] & 0x7f;
        const int value = data[2] & 0x7f;

        if (status == 0x90 && value > 0) // a note-on with velocity 0 is a note-off
            return trigger::make (trigger::noteKind, channel, number);

        if (status == 0xb0)
        {
            // Only the crossing counts: values 10, 70, 90 press once, at 70, and the controller
            // must drop below 64 to press again. The table starts at zero, so a first value of 64
            // or more is a press.
            auto& last = controllers[(size_t) ((channel - 1) * 128 + number)];
            const bool rose = last < 64 && value >= 64;
            last = (std::uint8_t) value;
            if (rose)
                return trigger::make (trigger::ccKind, channel, number);
        }

        return trigger::none;
    }

    int MidiTriggers::actionFor (const juce::uint8* data, int numBytes) noexcept
    {
        const int press = pressOf (data, numBytes);
        if (press == trigger::none)
            return 0;

        // The press that is learned does not also fire.
        if (const int waiting = learning.exchange (0); waiting != 0)
        {
            (waiting == (int) Action::saveLast ? save : markTrigger).store (press);
            return 0;
        }

        // press is not none here, so an unset trigger cannot match. If both triggers hold the same
        // code, save wins.
        if (press == save.load())
            return (int) Action::saveLast;
        if (press == markTrigger.load())
            return (int) Action::mark;
        return 0;
    }
}
