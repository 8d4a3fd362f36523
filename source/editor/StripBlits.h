#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <optional>
#include <type_traits>

namespace retrograb
{
    /** Pixels a paint may write itself instead of drawing a finished image:
        the image JUCE's software renderer draws onto, where that renderer is
        in use, clips to rectangles and maps the layers' pixels one to one
        onto whole pixels of it. Drawing an image costs JUCE a per-pixel
        copy through its clip; writing the pixels where they belong costs
        only the writes. */
    struct DevicePixels
    {
        /** RGB or ARGB. */
        juce::Image image;
        /** Where layer pixel (0, 0) lies in image. */
        juce::Point<int> offset;
        /** The context's own mapping of component points to image pixels. */
        juce::AffineTransform transform;
        /** The layer pixels the paint may write: its clip, within the layers. */
        juce::RectangleList<int> clip;
    };

    /** The pixels g draws onto, for layers of layerBounds drawn at scale
        device pixels per component pixel; nothing where g draws some other
        way (another renderer, a clip of another shape, a transform that
        does not map pixels to whole pixels). */
    std::optional<DevicePixels> devicePixelsOf (juce::Graphics& g, float scale, juce::Rectangle<int> layerBounds);

    /** Writes layer pixels into an RGB or ARGB image at an offset, opaque,
        as drawing an RGB image over it would. */
    class PixelSink
    {
    public:
        PixelSink (const juce::Image& image, juce::Point<int> offset);

        bool isARGB() const noexcept { return argb; }
        /** The bytes of layer pixel (x, y), which must lie in the image. */
        juce::uint8* at (int x, int y) const noexcept
        {
            return data.data + (std::ptrdiff_t) (y + offset.y) * data.lineStride + (std::ptrdiff_t) (x + offset.x) * data.pixelStride;
        }
        int lineStride() const noexcept { return data.lineStride; }
        int pixelStride() const noexcept { return data.pixelStride; }

        /** Copies a row of width pixels of an RGB image's line. */
        void copyRow (const juce::uint8* source, int sourceStride, int x, int y, int width) const noexcept;

    private:
        juce::Image::BitmapData data;
        juce::Point<int> offset;
        bool argb;
    };

    /**
        Fills a rectangle with a gradient that changes across it only, onto
        target's pixels inside its clip, as JUCE's software renderer fills
        it there: each pixel gets the renderer's shade for its column and
        coverage. The renderer walks an edge table and looks up the shade
        of every pixel; here one row of each kind (the first, one inside,
        the last, which may be partly covered) is filled by JUCE into a
        scratch image at the target's own mapping, and blended down.
    */
    class AcrossGradientFill
    {
    public:
        /** False, with nothing drawn, where the gradient is not horizontal. */
        bool fill (const DevicePixels& target, juce::Rectangle<float> area, const juce::ColourGradient& gradient);

    private:
        /** The three kinds of row, at the target's columns. */
        juce::Image rows;
    };

    template <typename Dest>
    forcedinline void storePixel (juce::uint8* dest, juce::PixelRGB pixel) noexcept
    {
        if constexpr (std::is_same_v<Dest, juce::PixelARGB>)
            reinterpret_cast<juce::PixelARGB*> (dest)->set (pixel);
        else
            *reinterpret_cast<juce::PixelRGB*> (dest) = pixel;
    }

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
