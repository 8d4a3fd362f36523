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
        for (size_t i = 0; i < flags.size(); ++i)
        {
            const auto& flag = flags[i];
            if (flag.label.isEmpty())
                continue;

            const float left = std::floor (flag.x + labelGap);
            float limit = (float) width;
            for (size_t j = i + 1; j < flags.size(); ++j)
                if (flags[j].x > flag.x)
                {
                    limit = juce::jmin (limit, flags[j].x);
                    break;
                }
            if (recordX > flag.x)
                limit = juce::jmin (limit, recordX - 10.0f); // the line's shadow too
            // Whole pixels: the same label drawn again in a later frame lands on the same pixels.
            const float room = std::floor (limit - labelClearance) - left;
            if (room < minLabelWidth || left >= (float) width)
                continue;

            const float wanted = std::ceil (font.getStringWidthFloat (flag.label)) + 4.0f;
            labels.push_back ({ { left, top, juce::jmin (wanted, room), labelHeight }, flag.label });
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
