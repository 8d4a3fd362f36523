/*
 * Keeps the marks in one vector sorted by frame and tied to a single ring generation. Both add and
 * prune compare the caller's generation with the stored one and empty the list when they differ,
 * so marks of two rings never mix. The searches in both depend on the frame order, which add
 * keeps.
 */
#include "Marks.h"

#include <algorithm>

namespace retrograb::control
{
    void MarkList::prune (juce::int64 writeCounter, int ringLength, int generation)
    {
        if (generation != markGeneration)
        {
            marks.clear();
            markGeneration = generation;
            return;
        }

        // A mark on the oldest held frame still has its audio after it.
        const auto oldest = writeCounter - (juce::int64) ringLength;
        // With writeCounter 1000 and ringLength 400 oldest is 600: a mark at 599 goes, one at 600
        // stays.
        marks.erase (marks.begin(), std::find_if (marks.begin(), marks.end(), [oldest] (const Mark& m) { return m.frame >= oldest; }));
    }

    void MarkList::add (juce::int64 frame, const juce::String& label, int generation)
    {
        if (generation != markGeneration)
        {
            marks.clear();
            markGeneration = generation;
        }

        if (marks.size() >= capacity)
            marks.erase (marks.begin());

        // Marks from the audio thread's queue may arrive after a later key press.
        const auto at = std::upper_bound (marks.begin(), marks.end(), frame, [] (juce::int64 f, const Mark& m) { return f < m.frame; });
        // A mark on an already marked frame goes in after the earlier one; remove takes out both.
        marks.insert (at, { frame, label });
    }

    bool MarkList::remove (juce::int64 frame)
    {
        const auto before = marks.size();
        marks.erase (std::remove_if (marks.begin(), marks.end(), [frame] (const Mark& m) { return m.frame == frame; }), marks.end());
        return marks.size() != before;
    }

    std::vector<Mark> MarkList::within (juce::int64 from, juce::int64 to) const
    {
        std::vector<Mark> found;
        for (const auto& m : marks)
            if (m.frame >= from && m.frame <= to)
                found.push_back (m);
        return found;
    }
}
