#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace retrograb::control
{
    /** A mark: the boundary before absolute frame `frame` of the capture, with
        the label a sender gave it (empty for the default "Mark n"). */
    struct Mark
    {
        juce::int64 frame = 0;
        juce::String label;
    };

    /**
        The marks on the loop, oldest first. They live with their audio: a mark
        whose frame the capture has overwritten is dropped, and a rebuilt ring
        (a new generation) takes them all. Message thread only.
    */
    class MarkList
    {
    public:
        /** More marks than any loop can show apart; the oldest goes first. */
        static constexpr size_t capacity = 1024;

        /** Drops marks the ring no longer holds, or all when generation changed. */
        void prune (juce::int64 writeCounter, int ringLength, int generation);

        /** Adds a mark at frame (kept in frame order) for the ring of generation. */
        void add (juce::int64 frame, const juce::String& label, int generation);

        /** Takes out the mark at frame; false when there is none. */
        bool remove (juce::int64 frame);

        /** Marks with from <= frame <= to, oldest first. */
        std::vector<Mark> within (juce::int64 from, juce::int64 to) const;

        const std::vector<Mark>& all() const noexcept { return marks; }

    private:
        std::vector<Mark> marks;
        int markGeneration = -1;
    };
}
