#include "MarkFlags.h"

#include <algorithm>

namespace retrograb
{
    namespace
    {
        /** From the staff to the label's left edge: past the pennant's point. */
        constexpr float labelGap = 10.0f;
        /** Kept clear before the next flag or line. */
        constexpr float labelClearance = 3.0f;
        /** Less room than this shows no label: an ellipsis alone says nothing. */
        constexpr float minLabelWidth = 16.0f;
        constexpr float labelHeight = 11.0f;
    }

    juce::Font markLabelFont() { return juce::Font (10.0f); }

    std::vector<MarkLabel> markLabelsFor (std::vector<MarkFlag> flags, int width, float top, float recordX)
    {
        std::sort (flags.begin(), flags.end(), [] (const MarkFlag& a, const MarkFlag& b) { return a.x < b.x; });
        std::vector<MarkLabel> labels;
        const auto font = markLabelFont();
        // Whole pixels throughout: the same label drawn again in a later frame lands on the same pixels.
        float usedUntil = 0.0f; // the right end of the last flag's pennant or label
        for (size_t i = 0; i < flags.size(); ++i)
        {
            const auto& flag = flags[i];
            const float pennantEnd = flag.x + labelGap;
            if (flag.label.isEmpty())
            {
                usedUntil = juce::jmax (usedUntil, pennantEnd);
                continue;
            }

            // Right of the pennant, up to the next flag, the record line or the strip's end...
            float limit = (float) width;
            for (size_t j = i + 1; j < flags.size(); ++j)
                if (flags[j].x > flag.x)
                {
                    limit = juce::jmin (limit, flags[j].x);
                    break;
                }
            if (recordX > flag.x)
                limit = juce::jmin (limit, recordX - 1.0f);
            const float left = std::floor (pennantEnd);
            const float room = std::floor (limit - labelClearance) - left;
            const float wanted = std::ceil (font.getStringWidthFloat (flag.label)) + 4.0f;
            if (room >= minLabelWidth)
            {
                labels.push_back ({ { left, top, juce::jmin (wanted, room), labelHeight }, flag.label });
                usedUntil = left + labels.back().area.getWidth();
                continue;
            }

            // ...else left of the staff, back to what the flags before it use
            // (the newest mark, right behind the record line, says its name at once).
            float start = std::ceil (usedUntil + labelClearance);
            if (recordX >= 0.0f && recordX < flag.x)
                start = juce::jmax (start, std::ceil (recordX + 2.0f + labelClearance));
            const float end = std::floor (flag.x - labelClearance + 1.0f);
            const float w = juce::jmin (wanted, end - start);
            if (w >= minLabelWidth)
                labels.push_back ({ { end - w, top, w, labelHeight }, flag.label });
            usedUntil = juce::jmax (usedUntil, pennantEnd);
        }
        return labels;
    }

    void drawMarkFlag (juce::Graphics& g, float x, float top, float height, juce::Colour colour)
    {
        g.setColour (colour);
        g.fillRect (juce::Rectangle<float> (x, top, 1.0f, height));
        juce::Path pennant;
        pennant.addTriangle (x + 1.0f, top + 1.0f, x + 8.0f, top + 4.5f, x + 1.0f, top + 8.0f);
        g.fillPath (pennant);
    }

    void drawMarkLabel (juce::Graphics& g, const MarkLabel& label, juce::Colour ink, juce::Colour background)
    {
        g.setColour (background.withAlpha ((juce::uint8) 200));
        g.fillRect (label.area);
        g.setColour (ink);
        g.setFont (markLabelFont());
        g.drawText (label.text, label.area.withTrimmedLeft (2.0f), juce::Justification::centredLeft, true);
    }
}
