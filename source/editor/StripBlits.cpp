#include "StripBlits.h"

#include <cstring>

namespace retrograb
{
    namespace
    {
        using SoftwareState = juce::RenderingHelpers::SoftwareRendererSavedState;
        using RectangleClip = juce::RenderingHelpers::ClipRegions<SoftwareState>::RectangleListRegion;

        // The renderer keeps its current state in a protected member; a
        // pointer to that member, named through a class derived from the
        // renderer, reads it from any renderer.
        struct StateAccess : juce::LowLevelGraphicsSoftwareRenderer
        {
            static const SoftwareState& of (const juce::LowLevelGraphicsSoftwareRenderer& renderer)
            {
                return *(renderer.*(&StateAccess::stack));
            }
        };

        /** v when it lies within a hair of a whole number. */
        std::optional<int> wholeNumber (float v)
        {
            const float rounded = std::round (v);
            if (! std::isfinite (v) || std::abs (v - rounded) > 1.0e-3f || std::abs (rounded) > 1.0e7f)
                return {};
            return (int) rounded;
        }
    }

    std::optional<DevicePixels> devicePixelsOf (juce::Graphics& g, float scale, juce::Rectangle<int> layerBounds)
    {
        const auto* renderer = dynamic_cast<const juce::LowLevelGraphicsSoftwareRenderer*> (&g.getInternalContext());
        if (renderer == nullptr)
            return {};

        const auto& state = StateAccess::of (*renderer);
        const auto format = state.image.getFormat();
        if (format != juce::Image::RGB && format != juce::Image::ARGB)
            return {};

        DevicePixels pixels;
        pixels.image = state.image;
        const auto& transform = state.transform;
        if (transform.isOnlyTranslated)
        {
            if (scale != 1.0f)
                return {};
            pixels.offset = transform.offset;
        }
        else
        {
            const auto& t = transform.complexTransform;
            const auto sameScale = [scale] (float v) { return std::abs (v - scale) <= 1.0e-5f * scale; };
            const auto x = wholeNumber (t.mat02), y = wholeNumber (t.mat12);
            if (transform.isRotated || ! sameScale (t.mat00) || ! sameScale (t.mat11) || ! x || ! y)
                return {};
            pixels.offset = { *x, *y };
        }

        // An empty clip is kept as no region at all.
        if (state.clip == nullptr)
            return pixels;
        const auto* rectangles = dynamic_cast<const RectangleClip*> (state.clip.get());
        if (rectangles == nullptr)
            return {};

        const auto inImage = pixels.image.getBounds();
        for (const auto& r : rectangles->clip)
            pixels.clip.addWithoutMerging ((r.getIntersection (inImage) - pixels.offset).getIntersection (layerBounds));
        return pixels;
    }

    PixelSink::PixelSink (const juce::Image& image, juce::Point<int> o)
        : data (const_cast<juce::Image&> (image), juce::Image::BitmapData::readWrite),
          offset (o),
          argb (image.getFormat() == juce::Image::ARGB)
    {
        jassert (image.getFormat() == juce::Image::ARGB || image.getFormat() == juce::Image::RGB);
    }

    void PixelSink::copyRow (const juce::uint8* source, int sourceStride, int x, int y, int width) const noexcept
    {
        auto* dest = at (x, y);
        if (! argb && sourceStride == data.pixelStride)
        {
            std::memcpy (dest, source, (size_t) (width * sourceStride));
            return;
        }

       #if JUCE_LITTLE_ENDIAN && ! JUCE_ANDROID && ! JUCE_MAC
        // Where an RGB pixel is stored blue, green, red, its three bytes are
        // the low three of an ARGB one read from the same place: four bytes
        // at a time (all but the last pixel, whose fourth byte may lie past
        // the image), with the alpha set.
        if (argb && sourceStride == 3 && data.pixelStride == 4)
        {
            for (; width > 1; --width, source += 3, dest += 4)
            {
                juce::uint32 v;
                std::memcpy (&v, source, sizeof (v));
                v = (v & 0x00ffffffu) | 0xff000000u;
                std::memcpy (dest, &v, sizeof (v));
            }
        }
       #endif

        for (int i = 0; i < width; ++i, source += sourceStride, dest += data.pixelStride)
        {
            const auto pixel = *reinterpret_cast<const juce::PixelRGB*> (source);
            if (argb)
                storePixel<juce::PixelARGB> (dest, pixel);
            else
                storePixel<juce::PixelRGB> (dest, pixel);
        }
    }
}
