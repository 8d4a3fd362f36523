#include "editor/StripBlits.h"

#include <gtest/gtest.h>

namespace
{
    constexpr int width = 300, height = 40;

    /** A window's image at scale, cleared as JUCE clears it before a paint. */
    juce::Image windowAt (float scale)
    {
        return juce::Image (juce::Image::ARGB, juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale), true);
    }

    /** Paints into target through a clip of several areas (component pixels),
        with the context's scale, as a window's repaint does. */
    template <typename Paint>
    void paintClipped (juce::Image& target, float scale, const juce::RectangleList<int>& areas, Paint&& paint)
    {
        juce::RectangleList<int> pixels;
        for (const auto& r : areas)
            pixels.add ((r.toFloat() * scale).getSmallestIntegerContainer());
        juce::Graphics g (target);
        g.reduceClipRegion (pixels);
        g.addTransform (juce::AffineTransform::scale (scale));
        paint (g);
    }

    int differingPixels (const juce::Image& a, const juce::Image& b)
    {
        int count = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                count += a.getPixelAt (x, y) != b.getPixelAt (x, y) ? 1 : 0;
        return count;
    }
}

// The strip's frame and its layers are drawn in cheaper ways than a rectangle
// outline and a whole-image blit; the pixels must be the ones those give,
// through a clip of separate areas, at whole and fractional display scales.
TEST (StripBlits, FrameAndLayersPaintWhatOutlineAndWholeImageDo)
{
    juce::RectangleList<int> areas;
    areas.add ({ 0, 0, 30, height });     // the left edge, whole height
    areas.add ({ 120, 10, 50, 12 });      // inside, clear of the frame
    areas.add ({ 250, 0, width - 250, 5 }); // the top right corner

    for (const float scale : { 1.0f, 2.0f, 1.5f, 3.0f })
    {
        // Layers at the display's pixel size, every pixel different.
        juce::Image layers (juce::Image::RGB, juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale), false);
        for (int y = 0; y < layers.getHeight(); ++y)
            for (int x = 0; x < layers.getWidth(); ++x)
                layers.setPixelAt (x, y, juce::Colour ((juce::uint8) (x * 7), (juce::uint8) (y * 13), (juce::uint8) (x + y)));

        const auto frameColour = juce::Colour (0x1a60c0ffu);
        auto expected = windowAt (scale);
        paintClipped (expected, scale, areas, [&] (juce::Graphics& g)
        {
            g.drawImageTransformed (layers, juce::AffineTransform::scale (1.0f / scale));
            g.setColour (frameColour);
            g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
        });

        auto painted = windowAt (scale);
        paintClipped (painted, scale, areas, [&] (juce::Graphics& g)
        {
            retrograb::drawAtScale (g, layers, scale);
            g.setColour (frameColour);
            retrograb::drawBorder (g, { 0.0f, 0.0f, (float) width, (float) height }, scale);
        });

        EXPECT_EQ (differingPixels (painted, expected), 0) << "scale " << scale;
        // Nothing outside the clip was touched.
        EXPECT_EQ (painted.getPixelAt (juce::roundToInt (100 * scale), juce::roundToInt (30 * scale)).getARGB(), 0u) << "scale " << scale;
    }
}
