#include "editor/StripBlits.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
    constexpr int width = 300, height = 40;

    /** A window's image at scale, cleared as JUCE clears it before a paint. */
    juce::Image windowAt (float scale)
    {
        return juce::Image (juce::Image::ARGB, juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale), true);
    }

    /** Paints into target through a clip of several areas (component pixels),
        with the context's scale, as a window's repaint does, for a component
        at origin in the window. */
    template <typename Paint>
    void paintClipped (juce::Image& target, float scale, const juce::RectangleList<int>& areas, juce::Point<int> origin, Paint&& paint)
    {
        juce::RectangleList<int> pixels;
        for (const auto& r : areas)
            pixels.add (((r + origin).toFloat() * scale).getSmallestIntegerContainer());
        juce::Graphics g (target);
        g.reduceClipRegion (pixels);
        g.addTransform (juce::AffineTransform::scale (scale));
        g.setOrigin (origin);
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
    areas.add ({ 0, 0, 30, height });       // the left edge, whole height
    areas.add ({ 120, 10, 50, 12 });        // inside, clear of the frame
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
        paintClipped (expected, scale, areas, {}, [&] (juce::Graphics& g) {
            g.drawImageTransformed (layers, juce::AffineTransform::scale (1.0f / scale));
            g.setColour (frameColour);
            g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) width, (float) height), 1.0f);
        });

        auto painted = windowAt (scale);
        paintClipped (painted, scale, areas, {}, [&] (juce::Graphics& g) {
            retrograb::drawAtScale (g, layers, scale);
            g.setColour (frameColour);
            retrograb::drawBorder (g, { 0.0f, 0.0f, (float) width, (float) height }, scale);
        });

        EXPECT_EQ (differingPixels (painted, expected), 0) << "scale " << scale;
        // Nothing outside the clip was touched.
        EXPECT_EQ (painted.getPixelAt (juce::roundToInt (100 * scale), juce::roundToInt (30 * scale)).getARGB(), 0u) << "scale " << scale;
    }
}

// Where the context is JUCE's software renderer, the strip writes its pixels
// straight into the image being drawn onto; they must be the ones drawing the
// layers gives, inside the clip only, into RGB and ARGB windows, at whole and
// fractional scales and with the component away from the window's corner.
TEST (StripBlits, PixelsWrittenDirectlyAreTheOnesADrawnImageGives)
{
    juce::RectangleList<int> areas;
    areas.add ({ 0, 0, 30, height });
    areas.add ({ 120, 10, 50, 12 });
    areas.add ({ 250, 0, width - 250, 5 });
    const juce::Point<int> origin (8, 6); // whole pixels at every scale below

    for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
    {
        for (const float scale : { 1.0f, 2.0f, 1.5f, 3.0f })
        {
            juce::Image layers (juce::Image::RGB, juce::roundToInt ((float) width * scale), juce::roundToInt ((float) height * scale), false);
            for (int y = 0; y < layers.getHeight(); ++y)
                for (int x = 0; x < layers.getWidth(); ++x)
                    layers.setPixelAt (x, y, juce::Colour ((juce::uint8) (x * 7), (juce::uint8) (y * 13), (juce::uint8) (x + y)));

            auto window = [&] { return juce::Image (format, juce::roundToInt ((float) (width + 20) * scale), juce::roundToInt ((float) (height + 20) * scale), true); };

            auto expected = window();
            paintClipped (expected, scale, areas, origin, [&] (juce::Graphics& g) { retrograb::drawAtScale (g, layers, scale); });

            auto written = window();
            bool found = false;
            paintClipped (written, scale, areas, origin, [&] (juce::Graphics& g) {
                const auto pixels = retrograb::devicePixelsOf (g, scale, layers.getBounds());
                if (! pixels)
                    return;
                found = true;
                const retrograb::PixelSink sink (pixels->image, pixels->offset);
                const juce::Image::BitmapData source (layers, juce::Image::BitmapData::readOnly);
                for (const auto& r : pixels->clip)
                    for (int y = r.getY(); y < r.getBottom(); ++y)
                        sink.copyRow (source.getPixelPointer (r.getX(), y), source.pixelStride, r.getX(), y, r.getWidth());
            });

            ASSERT_TRUE (found) << "scale " << scale << ", format " << (int) format;
            EXPECT_EQ (differingPixels (written, expected), 0) << "scale " << scale << ", format " << (int) format;
            // Both drew inside the clip and left the rest as it was.
            const auto untouched = window();
            const auto at = [scale] (int v) { return juce::roundToInt ((float) v * scale); };
            EXPECT_NE (written.getPixelAt (at (130 + origin.x), at (15 + origin.y)), untouched.getPixelAt (at (130 + origin.x), at (15 + origin.y)));
            EXPECT_EQ (written.getPixelAt (at (100 + origin.x), at (30 + origin.y)), untouched.getPixelAt (at (100 + origin.x), at (30 + origin.y)));
        }
    }
}

// Where writing pixels directly could put them elsewhere than drawing would,
// there are none to write and the strip draws an image instead.
TEST (StripBlits, NoDirectPixelsWhereTheyWouldNotMapOneToOne)
{
    struct Case
    {
        const char* name;
        juce::Image::PixelFormat format;
        float contextScale, layerScale;
        std::function<void (juce::Graphics&)> prepare;
    };
    const Case cases[] = {
        { "a clip of another shape", juce::Image::ARGB, 1.0f, 1.0f, [] (juce::Graphics& g) { juce::Path p; p.addEllipse (10, 5, 60, 20); g.reduceClipRegion (p); } },
        { "a rotated context", juce::Image::ARGB, 1.0f, 1.0f, [] (juce::Graphics& g) { g.addTransform (juce::AffineTransform::rotation (0.3f)); } },
        { "another scale than the layers'", juce::Image::ARGB, 2.0f, 1.0f, [] (juce::Graphics&) {} },
        { "half-pixel offset", juce::Image::ARGB, 1.5f, 1.5f, [] (juce::Graphics& g) { g.setOrigin ({ 3, 0 }); } },
        { "a one-channel image", juce::Image::SingleChannel, 1.0f, 1.0f, [] (juce::Graphics&) {} },
    };
    for (const auto& c : cases)
    {
        juce::Image target (c.format, 400, 100, true);
        juce::Graphics g (target);
        g.addTransform (juce::AffineTransform::scale (c.contextScale));
        c.prepare (g);
        EXPECT_FALSE (retrograb::devicePixelsOf (g, c.layerScale, { 0, 0, width, height }).has_value()) << c.name;
    }

    // And the plain case, for contrast: a whole-pixel translation.
    juce::Image target (juce::Image::ARGB, 400, 100, true);
    juce::Graphics g (target);
    g.setOrigin ({ 5, 7 });
    const auto pixels = retrograb::devicePixelsOf (g, 1.0f, { 0, 0, 400, 100 });
    ASSERT_TRUE (pixels.has_value());
    EXPECT_EQ (pixels->offset, juce::Point<int> (5, 7));
    EXPECT_EQ (pixels->clip.getBounds(), juce::Rectangle<int> (0, 0, 395, 93)) << "the image's pixels only";
}

// The record line's shadow is blended from rows JUCE fills once per frame;
// every pixel must be the one JUCE's own fill gives over the same pixels:
// partly covered columns and rows, both image formats, whole and fractional
// scales, the component away from the window's corner, a clip of areas.
TEST (StripBlits, GradientFilledAcrossRowsIsTheOneJuceFills)
{
    juce::RectangleList<int> areas;
    areas.add ({ 0, 0, 60, height });
    areas.add ({ 100, 8, 90, 20 });
    areas.add ({ 250, 0, width - 250, height });
    const juce::Point<int> origin (8, 6);

    struct Shape
    {
        juce::Rectangle<float> area;
        juce::Colour peak;
    };
    const Shape shapes[] = {
        { { 27.3f, 0.0f, 20.0f, (float) height }, juce::Colours::black.withAlpha ((juce::uint8) 98) },  // a shadow, whole height
        { { 140.0f, 0.0f, 20.0f, (float) height }, juce::Colours::black.withAlpha ((juce::uint8) 32) }, // on whole pixels
        { { -6.6f, 2.3f, 20.0f, 35.4f }, juce::Colour (0xc0ff8020u) },                                  // off the left, partial rows
        { { 285.45f, 10.7f, 30.0f, 0.6f }, juce::Colour (0xffffffffu) },                                // off the right, one partial row
    };

    for (const auto format : { juce::Image::ARGB, juce::Image::RGB })
    {
        for (const float scale : { 1.0f, 2.0f, 1.5f, 3.0f })
        {
            for (const auto& shape : shapes)
            {
                juce::ColourGradient gradient (shape.peak.withAlpha ((juce::uint8) 0), shape.area.getX(), 5.0f,
                                               shape.peak.withAlpha ((juce::uint8) 0), shape.area.getRight(), 5.0f, false);
                gradient.addColour (0.5, shape.peak);

                // A window whose every pixel differs, some see-through, so each blend shows.
                auto window = [&] {
                    juce::Image image (format, juce::roundToInt ((float) (width + 20) * scale), juce::roundToInt ((float) (height + 20) * scale), false);
                    for (int y = 0; y < image.getHeight(); ++y)
                        for (int x = 0; x < image.getWidth(); ++x)
                            image.setPixelAt (x, y, juce::Colour ((juce::uint8) (x * 7), (juce::uint8) (y * 13), (juce::uint8) (x + y), (juce::uint8) (255 - (x * 5) % 97)));
                    return image;
                };

                auto expected = window();
                paintClipped (expected, scale, areas, origin, [&] (juce::Graphics& g) {
                    g.setGradientFill (gradient);
                    g.fillRect (shape.area);
                });

                auto filled = window();
                bool done = false;
                retrograb::AcrossGradientFill fill;
                paintClipped (filled, scale, areas, origin, [&] (juce::Graphics& g) {
                    const auto layerBounds = (juce::Rectangle<int> (width, height).toFloat() * scale).getSmallestIntegerContainer();
                    if (const auto pixels = retrograb::devicePixelsOf (g, scale, layerBounds))
                        done = fill.fill (*pixels, shape.area, gradient);
                });

                const auto where = "scale " + std::to_string (scale) + ", format " + std::to_string ((int) format) + ", x " + std::to_string (shape.area.getX());
                ASSERT_TRUE (done) << where;
                EXPECT_EQ (differingPixels (filled, expected), 0) << where;
                EXPECT_GT (differingPixels (filled, window()), 0) << where << ": something was drawn";
            }
        }
    }

    // A gradient that changes down the rows is not drawn.
    juce::Image target (juce::Image::ARGB, 100, 50, true);
    juce::Graphics g (target);
    const auto pixels = retrograb::devicePixelsOf (g, 1.0f, target.getBounds());
    ASSERT_TRUE (pixels.has_value());
    retrograb::AcrossGradientFill fill;
    EXPECT_FALSE (fill.fill (*pixels, { 10.0f, 0.0f, 20.0f, 50.0f }, juce::ColourGradient::vertical (juce::Colours::black, 0.0f, juce::Colours::white, 50.0f)));
    EXPECT_EQ (target.getPixelAt (20, 20).getARGB(), 0u);
}
