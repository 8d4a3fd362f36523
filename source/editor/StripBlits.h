#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cmath>

namespace retrograb
{
    /** Puts an image drawn at scale device pixels per component pixel onto g:
        pixel for pixel when g has that scale, so nothing is resampled. Only
        the part under the clip is drawn: JUCE clips an image by building an
        edge table over all of it, which costs more than the copy itself. */
    inline void drawAtScale (juce::Graphics& g, const juce::Image& image, float scale)
    {
        const auto clip = g.getClipBounds();
        const auto pixels = (scale == 1.0f ? clip : (clip.toFloat() * scale).getSmallestIntegerContainer()).getIntersection (image.getBounds());
        if (pixels.isEmpty())
            return;

        const auto part = image.getClippedImage (pixels);
        if (scale == 1.0f)
        {
            g.drawImageAt (part, pixels.getX(), pixels.getY());
            return;
        }

        // The offset comes back from the scaling a hair off a whole pixel;
        // the lowest quality rounds it to the pixel instead of resampling.
        juce::Graphics::ScopedSaveState state (g);
        g.setImageResamplingQuality (juce::Graphics::lowResamplingQuality);
        g.drawImageTransformed (part, juce::AffineTransform::translation ((float) pixels.getX(), (float) pixels.getY()).scaled (1.0f / scale));
    }

    /** The strip's 1-pixel frame. Drawn as a rectangle outline, JUCE builds an
        edge table over the whole strip for it; four filled rectangles cost
        only their pixels and, on whole device pixels, colour the same ones. */
    inline void drawBorder (juce::Graphics& g, juce::Rectangle<float> bounds, float scale)
    {
        if (scale != std::floor (scale))
        {
            g.drawRect (bounds, 1.0f);
            return;
        }

        const auto inner = bounds.reduced (0.0f, 1.0f);
        g.fillRect (bounds.withHeight (1.0f));
        g.fillRect (bounds.withTop (bounds.getBottom() - 1.0f));
        g.fillRect (inner.withWidth (1.0f));
        g.fillRect (inner.withLeft (inner.getRight() - 1.0f));
    }
}
