/*
 * Paints the words laid over the strip: a standing failure, a notice, and the band shown while
 * capture is paused. Plates, band and fonts come from functions that also serve to work out which
 * areas to repaint, so a change of size or place belongs there and not here.
 */
#include "StripMessages.h"
#include "StripOverlay.h"

namespace retrograb
{
    namespace
    {
        // The text's alpha scales the plate's 220, so a notice at alpha 128 gets a plate at about
        // 110.
        void drawOne (juce::Graphics& g, juce::Rectangle<int> plate, const juce::String& text, juce::Colour background, juce::Colour colour)
        {
            // The plate fades with its words.
            g.setColour (background.withAlpha ((juce::uint8) juce::roundToInt (220.0f * colour.getFloatAlpha())));
            g.fillRoundedRectangle (plate.toFloat(), 3.0f);
            g.setColour (colour);
            g.setFont (messageFont());
            g.drawText (text, plate.reduced (6, 0), juce::Justification::centredLeft, true);
        }
    }

    void drawMessages (juce::Graphics& g, juce::Rectangle<int> strip, juce::Colour background, juce::Colour ink,
                       const juce::String& failure, const StripNotice::Shown& notice)
    {
        // Plates are measured from the strip's own corner, so each is moved by origin before
        // drawing.
        const auto origin = strip.getPosition();
        if (failure.isNotEmpty())
            drawOne (g, messagePlate (failure, strip.getWidth(), strip.getHeight()) + origin, failure, background, juce::Colour (failureColour));

        if (notice.text.isEmpty())
            return;
        const auto colour = notice.kind == NoticeKind::failed ? juce::Colour (failureColour) : ink.withAlpha (notice.alpha);
        // This must pick the same row as noticeRow, or the repainted area would miss the plate.
        const int row = failure.isNotEmpty() ? 1 : 0;
        drawOne (g, messagePlate (notice.text, strip.getWidth(), strip.getHeight(), row) + origin, notice.text, background, colour);
    }

    void drawPausedBanner (juce::Graphics& g, juce::Rectangle<int> strip, juce::Colour background, juce::Colour ink)
    {
        const auto band = pausedBanner (strip.getWidth(), strip.getHeight()) + strip.getPosition();
        g.setColour (background.withAlpha ((juce::uint8) 200));
        g.fillRect (band);
        g.setColour (ink.withAlpha ((juce::uint8) 90));
        // Both rules lie on the band's own first and last rows, so they add nothing to its height.
        g.fillRect (band.withHeight (1));
        g.fillRect (band.withTop (band.getBottom() - 1));
        g.setColour (ink);
        g.setFont (bannerFont());
        g.drawText (pausedText(), band, juce::Justification::centred, false);
    }
}
