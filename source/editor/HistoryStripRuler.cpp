#include "HistoryStrip.h"
#include "PressGesture.h"
#include "Readouts.h"
#include "StripMessages.h"
#include "Themes.h"
#include "history/HistoryClip.h"
#include "ring/PeakFold.h"
#include "ring/RingSpans.h"

#include <cmath>

namespace history = retrograb::history;

namespace
{
    juce::String clockText (double seconds, bool withMs)
    {
        const auto t = juce::Time ((juce::int64) std::floor (seconds * 1000.0));
        return t.formatted ("%H:%M:%S") + (withMs ? "." + juce::String (t.getMilliseconds()).paddedLeft ('0', 3) : juce::String());
    }
}

void HistoryStrip::paintRuler (juce::Graphics& g, double left, juce::Colour text, juce::Colour background)
{
    g.setColour (background.contrasting (0.08f));
    g.fillRect (0, 0, getWidth(), rulerHeight);
    g.setFont (juce::Font (11.0f));

    const double step = history::rulerStep (secondsPerPixel, 84.0);
    int lastDay = -1;
    for (int i = 0; i < (int) current.runs.size(); ++i)
    {
        const auto& run = current.runs[(size_t) i];
        const double rx = layout.runX[(size_t) i] - left;
        if (rx > getWidth() || layout.runEndX (current, i) - left < 0)
            continue;

        // Ticks on whole steps of local time.
        const auto startLocal = juce::Time ((juce::int64) std::floor (run.startSeconds * 1000.0));
        const double offset = (double) startLocal.getUTCOffsetSeconds();
        double t = std::ceil ((run.startSeconds + offset) / step) * step - offset;
        for (; t <= run.endSeconds(); t += step)
        {
            const float x = (float) (rx + (t - run.startSeconds) / secondsPerPixel);
            if (x < -100.0f)
                continue;
            if (x > (float) getWidth())
                break;
            const auto when = juce::Time ((juce::int64) std::llround (t * 1000.0));
            const int day = when.getDayOfYear() + when.getYear() * 400;
            // The date where the ruler crosses midnight (or a gap crosses it).
            const bool newDay = lastDay >= 0 && day != lastDay;
            lastDay = day;
            g.setColour (text.withAlpha (0.5f));
            g.fillRect (x, (float) rulerHeight - 5.0f, 1.0f, 5.0f);
            const auto label = (newDay ? when.formatted ("%d %b ") : juce::String()) + clockText (t, step < 1.0);
            drawLabel (g, label, text.withAlpha (newDay ? 1.0f : 0.75f), (int) std::floor (x) + 3, 0);
        }
    }

    if (selectedX.has_value())
        paintSelectionReadout (g, selectedX->getStart(), selectedX->getEnd(), text, background);

    // The capture time under the pointer.
    if (pointerX >= 0.0f)
    {
        const auto at = secondsAtX (pointerX);
        const auto label = at.has_value() ? juce::Time ((juce::int64) std::floor (*at * 1000.0)).formatted ("%Y-%m-%d ") + clockText (*at, true)
                                          : juce::String ("gap");
        // Beside the pointer, on its left where the right has no room.
        const float w = (float) juce::Font (11.0f).getStringWidth (label) + 8.0f;
        const float x = pointerX + 6.0f + w <= (float) getWidth() ? pointerX + 6.0f : juce::jmax (0.0f, pointerX - 6.0f - w);
        g.setColour (background);
        g.fillRect (x, 0.0f, w, (float) rulerHeight);
        g.setColour (text);
        g.drawRect (x, 0.0f, w, (float) rulerHeight, 1.0f);
        g.drawText (label, juce::Rectangle<float> (x + 4.0f, 0.0f, w - 8.0f, (float) rulerHeight), juce::Justification::centredLeft, false);
        g.fillRect (pointerX, 0.0f, 1.0f, (float) rulerHeight);
    }
}

void HistoryStrip::drawLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, int x, int y)
{
    // The same few labels go by frame after frame: laying out their text each
    // time cost more than the rest of the ruler and the audio together. Kept
    // at the display's pixel scale, so they stay as sharp as text drawn there.
    const auto scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const auto key = text + "|" + colour.toString() + "|" + juce::String (scale);
    auto it = labels.find (key);
    if (it == labels.end())
    {
        if (labels.size() >= 256)
            labels.clear();
        const int w = labelWidth (text);
        juce::Image image (juce::Image::ARGB, juce::jmax (1, juce::roundToInt ((float) w * scale)),
                           juce::jmax (1, juce::roundToInt ((float) rulerHeight * scale)), true);
        {
            juce::Graphics lg (image);
            lg.addTransform (juce::AffineTransform::scale (scale));
            lg.setFont (juce::Font (11.0f));
            lg.setColour (colour);
            lg.drawText (text, juce::Rectangle<int> (0, 0, w, rulerHeight), juce::Justification::centredLeft, false);
        }
        it = labels.emplace (key, std::move (image)).first;
    }
    g.setOpacity (1.0f); // an image is drawn at the colour's opacity; the picture carries its own
    g.drawImageTransformed (it->second, juce::AffineTransform::scale (1.0f / scale).translated ((float) x, (float) y));
}

int HistoryStrip::labelWidth (const juce::String& text)
{
    return juce::jmax (1, juce::Font (11.0f).getStringWidth (text) + 2);
}

void HistoryStrip::drawGapLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, juce::Rectangle<int> area)
{
    // Word by word into lines that fit, each centred (drawn from kept
    // pictures: JUCE's fitted text costs a frame the first time it is used).
    juce::StringArray lines;
    for (const auto& paragraph : juce::StringArray::fromLines (text))
    {
        // A number stays with its unit: "54 s" is never split.
        juce::StringArray words;
        for (const auto& token : juce::StringArray::fromTokens (paragraph, " ", {}))
        {
            if (! words.isEmpty() && words[words.size() - 1].containsOnly ("0123456789."))
                words.set (words.size() - 1, words[words.size() - 1] + " " + token);
            else
                words.add (token);
        }

        juce::String line;
        for (const auto& word : words)
        {
            const auto longer = line.isEmpty() ? word : line + " " + word;
            if (line.isNotEmpty() && labelWidth (longer) > area.getWidth())
            {
                lines.add (line);
                line = word;
            }
            else
            {
                line = longer;
            }
        }
        lines.add (line);
    }

    constexpr int lineHeight = 13;
    const int top = area.getCentreY() - lines.size() * lineHeight / 2;
    for (int i = 0; i < lines.size(); ++i)
        drawLabel (g, lines[i], colour, area.getCentreX() - labelWidth (lines[i]) / 2,
                   top + i * lineHeight + (lineHeight - rulerHeight) / 2);
}
