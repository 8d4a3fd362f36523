#pragma once

#include "ring/RingView.h"

#include <vector>

namespace retrograb
{
    /**
        The per-column peaks of the strip, reused from paint to paint. Columns
        are scanned again only where frames were captured since the last call,
        unless the view, the width or the ring changed. Peaks are in sample
        units: upper peaks are 0 or above, lower peaks 0 or below. With one lane
        (both channels together) only colMaxA and colMinA are filled.
    */
    class ColumnPeaks
    {
    public:
        /** Brings the peaks up to date for span frames from viewStart across
            width columns; returns how many columns hold captured audio (while
            the first lap fills, the waveform ends at the record line). */
        int update (const RingView& ring, double viewStart, double span, int width, bool twoLanes);

        /** Lane A (upper, lower) and lane B (upper, lower). */
        std::vector<float> colMaxA, colMinA, colMaxB, colMinB;

        /** The columns scanned since the last call, the only ones whose
            peaks can have changed meanwhile (all of them after a change of
            view, width or ring). */
        juce::Range<int> takeScanned() noexcept
        {
            const auto r = scanned;
            scanned = {};
            return r;
        }

    private:
        void scan (const RingView& ring, int first, int last, int filled);

        /** What the peaks were last computed for. */
        struct Source
        {
            int width = -1, length = -1, generation = -1;
            bool twoLanes = false;
            double viewStart = -1.0, span = -1.0;
            juce::int64 counter = -1;
            int count = 0;
        };
        Source source;
        juce::Range<int> scanned;
    };
}
