#pragma once

#include "MidiTriggers.h"

#include <juce_core/juce_core.h>

#include <array>

namespace retrograb::control
{
    /** One trigger that fired on the audio thread, at an absolute capture
        frame of the ring of that generation. */
    struct TriggerEvent
    {
        juce::int64 frame = 0;
        Action action = Action::mark;
        int generation = 0;
    };

    /** A fixed-size single-producer single-consumer queue of trigger events:
        the audio thread pushes without allocating or locking, the message
        thread pops. A full queue drops the newest event. */
    class TriggerQueue
    {
    public:
        static constexpr int capacity = 256;

        bool push (TriggerEvent event) noexcept
        {
            const auto scope = fifo.write (1);
            if (scope.blockSize1 + scope.blockSize2 < 1)
                return false;
            slots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = event;
            return true;
        }

        bool pop (TriggerEvent& event) noexcept
        {
            const auto scope = fifo.read (1);
            if (scope.blockSize1 + scope.blockSize2 < 1)
                return false;
            event = slots[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
            return true;
        }

    private:
        juce::AbstractFifo fifo { capacity };
        std::array<TriggerEvent, capacity> slots {};
    };
}
