#pragma once

namespace retrograb
{
    /**
        When the strip's frames are due, taken on the display's vertical blanks
        rather than on a timer of their own: the blank already wakes the message
        thread to paint, so a frame taken there costs no wake-up of its own and
        is painted in the same turn. A frame is taken on the first blank at or
        just before its time, so the frames keep the frame rate on average
        whatever the blank rate, and a stall is not made up with a burst.
    */
    class FramePacer
    {
    public:
        /** A blank this much before a frame's time takes it: waiting for the next
            blank would stretch a 33-ms frame to 40 ms on a 100-Hz blank. */
        static constexpr double earlyMs = 4.0;

        void setInterval (int ms) noexcept { intervalMs = ms; }
        int interval() const noexcept { return intervalMs; }

        /** Whether the blank at nowMs takes a frame. */
        bool take (double nowMs) noexcept
        {
            if (started && nowMs < due - earlyMs)
                return false;

            // Late by more than a frame (a stall, the first blank): the next is a whole frame away.
            due = started && nowMs - due <= intervalMs ? due + intervalMs : nowMs + intervalMs;
            started = true;
            return true;
        }

        /** The next blank takes a frame (after the window was hidden). */
        void restart() noexcept { started = false; }

    private:
        int intervalMs = 33;
        double due = 0.0;
        bool started = false;
    };
}
