#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace retrograb::control
{
    /** What a trigger does. */
    enum class Action : std::uint8_t
    {
        saveLast = 1,
        mark = 2
    };

    /** A learned MIDI trigger packed into one int, as the state saves it:
        kind (1 note-on, 2 controller) << 16 | channel (1..16) << 8 | number.
        0 is no trigger; anything that does not decode is none too. */
    namespace trigger
    {
        constexpr int none = 0;
        constexpr int noteKind = 1;
        constexpr int ccKind = 2;

        constexpr int make (int kind, int channel, int number) noexcept { return (kind << 16) | (channel << 8) | number; }

        constexpr bool isValid (int code) noexcept
        {
            const int kind = code >> 16, channel = (code >> 8) & 0xff, number = code & 0xff;
            return (kind == noteKind || kind == ccKind) && channel >= 1 && channel <= 16 && number <= 127;
        }

        /** "Note 60, ch 1" or "CC 64, ch 1", for the menu. */
        juce::String describe (int code);
    }

    /**
        Learns and matches the MIDI triggers on the audio thread: no allocation,
        no locks. A note-on (velocity above 0) or a controller rising from below
        64 to 64 or more is a press; a learn takes the next press.
    */
    class MidiTriggers
    {
    public:
        MidiTriggers (std::atomic<int>& saveCode, std::atomic<int>& markCode) noexcept
            : save (saveCode), markTrigger (markCode) {}

        /** Asks the audio thread to take the next press as the trigger for action. */
        void learn (Action action) noexcept { learning.store ((int) action); }
        /** Which action is waiting for its press, 0 for none. */
        int learningFor() const noexcept { return learning.load(); }
        void forget() noexcept;

        /** The action a MIDI message's raw bytes trigger (learning it first
            when a learn waits), or 0. Audio thread: the bytes are read as they
            stand, so a long system-exclusive message costs no copy. */
        int actionFor (const juce::uint8* data, int numBytes) noexcept;

    private:
        /** The trigger code a message presses, else none. */
        int pressOf (const juce::uint8* data, int numBytes) noexcept;

        std::atomic<int>& save;
        std::atomic<int>& markTrigger;
        std::atomic<int> learning { 0 };
        /** Last value of every controller on every channel, to see one rise. */
        std::array<std::uint8_t, 16 * 128> controllers {};
    };
}
