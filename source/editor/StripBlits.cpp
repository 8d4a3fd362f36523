#include "StripBlits.h"

#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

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
            pixels.transform = juce::AffineTransform::translation ((float) transform.offset.x, (float) transform.offset.y);
        }
        else
        {
            const auto& t = transform.complexTransform;
            const auto sameScale = [scale] (float v) { return std::abs (v - scale) <= 1.0e-5f * scale; };
            const auto x = wholeNumber (t.mat02), y = wholeNumber (t.mat12);
            if (transform.isRotated || ! sameScale (t.mat00) || ! sameScale (t.mat11) || ! x || ! y)
                return {};
            pixels.offset = { *x, *y };
            pixels.transform = t;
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
        // Where an RGB pixel is stored blue, green, red, four of them are the
        // twelve bytes of three words, shifted into four ARGB words with the
        // alpha set: a few operations a pixel, and a loop long enough not to
        // hang on where the compiler happens to place it.
        if (argb && sourceStride == 3 && data.pixelStride == 4)
        {
            for (; width >= 4; width -= 4, source += 12, dest += 16)
            {
                juce::uint32 in[3], out[4];
                std::memcpy (in, source, sizeof (in));
                out[0] = in[0] | 0xff000000u;
                out[1] = (in[0] >> 24) | (in[1] << 8) | 0xff000000u;
                out[2] = (in[1] >> 16) | (in[2] << 16) | 0xff000000u;
                out[3] = (in[2] >> 8) | 0xff000000u;
                std::memcpy (dest, out, sizeof (out));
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

namespace retrograb
{
    namespace
    {
#if defined(__SSE2__) && JUCE_LITTLE_ENDIAN && ! JUCE_ANDROID && ! JUCE_MAC
        /** JUCE's blend of premultiplied pixels stored blue, green, red,
            alpha, four at a time: each channel of the pixel below scaled by
            256 minus the alpha above, shifted down 8 bits, the one above
            added and the sum held at 255, as JUCE's packed sums do. */
        inline void blendFour (juce::uint8* dest, const juce::PixelARGB* shade)
        {
            const auto zero = _mm_setzero_si128();
            const auto full = _mm_set1_epi16 (256);
            const auto above = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (shade));
            const auto below = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (dest));

            auto half = [&] (__m128i a, __m128i b) {
                const auto alpha = _mm_shufflehi_epi16 (_mm_shufflelo_epi16 (a, _MM_SHUFFLE (3, 3, 3, 3)), _MM_SHUFFLE (3, 3, 3, 3));
                return _mm_add_epi16 (a, _mm_srli_epi16 (_mm_mullo_epi16 (b, _mm_sub_epi16 (full, alpha)), 8));
            };
            const auto low = half (_mm_unpacklo_epi8 (above, zero), _mm_unpacklo_epi8 (below, zero));
            const auto high = half (_mm_unpackhi_epi8 (above, zero), _mm_unpackhi_epi8 (below, zero));
            _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest), _mm_packus_epi16 (low, high));
        }
#endif

        /** Blends a row of shades over a row of pixels. */
        template <typename Dest>
        void blendRow (const juce::PixelARGB* shade, juce::uint8* dest, int stride, int count)
        {
            int i = 0;
#if defined(__SSE2__) && JUCE_LITTLE_ENDIAN && ! JUCE_ANDROID && ! JUCE_MAC
            if constexpr (std::is_same_v<Dest, juce::PixelARGB>)
                for (; i + 4 <= count; i += 4)
                    blendFour (dest + i * stride, shade + i);
#endif
            for (; i < count; ++i)
                reinterpret_cast<Dest*> (dest + i * stride)->blend (shade[i]);
        }
    }

    bool AcrossGradientFill::fill (const DevicePixels& target, juce::Rectangle<float> area, const juce::ColourGradient& gradient)
    {
        const auto& t = target.transform;
        if (gradient.isRadial || gradient.point1.y != gradient.point2.y || t.mat01 != 0.0f || t.mat10 != 0.0f)
            return false;

        const auto image = target.image.getBounds();
        const auto device = area.transformedBy (t);
        const auto columns = juce::Rectangle<int>::leftTopRightBottom ((int) std::floor (device.getX()), 0, (int) std::ceil (device.getRight()), 3)
                                 .getIntersection (image.withHeight (3));
        const int first = (int) std::floor (device.getY()), last = (int) std::ceil (device.getBottom()) - 1;
        if (columns.isEmpty() || last < first)
            return true;

        if (rows.getWidth() < image.getWidth() || rows.getHeight() != 3)
            rows = juce::Image (juce::Image::ARGB, image.getWidth(), 3, false);

        // Each kind of row drawn by JUCE where it lies in the target, moved
        // by whole rows only, so its shades and coverage are the target's.
        // An area on whole rows covers them all alike: one kind is enough.
        const bool wholeRows = device.getY() == (float) first && device.getBottom() == (float) (last + 1);
        const juce::Image::BitmapData cleared (rows, juce::Image::BitmapData::writeOnly);
        for (int kind = 0; kind < 3; ++kind)
            std::memset (cleared.getPixelPointer (columns.getX(), kind), 0, (size_t) columns.getWidth() * (size_t) cleared.pixelStride);

        const int rowOf[3] = { first, juce::jmin (first + 1, last), last };
        juce::Graphics g (rows);
        for (int kind = wholeRows ? 1 : 0; kind < (wholeRows ? 2 : 3); ++kind)
        {
            const juce::Graphics::ScopedSaveState state (g);
            g.reduceClipRegion (columns.withY (kind).withHeight (1));
            g.addTransform (t.translated (0.0f, (float) (kind - rowOf[kind])));
            g.setGradientFill (gradient);
            g.fillRect (area);
        }

        const juce::Image::BitmapData shades (rows, juce::Image::BitmapData::readOnly);
        juce::Image::BitmapData out (target.image, juce::Image::BitmapData::readWrite);
        const bool argb = target.image.getFormat() == juce::Image::ARGB;
        const auto inImage = columns.withY (first).withBottom (last + 1).getIntersection (image);
        for (const auto& r : target.clip)
        {
            const auto pixels = (r + target.offset).getIntersection (inImage);
            for (int y = pixels.getY(); y < pixels.getBottom(); ++y)
            {
                const int kind = wholeRows ? 1 : (y == first ? 0 : (y == last ? 2 : 1));
                const auto* shade = reinterpret_cast<const juce::PixelARGB*> (shades.getLinePointer (kind)) + pixels.getX();
                auto* dest = out.getPixelPointer (pixels.getX(), y);
                if (argb)
                    blendRow<juce::PixelARGB> (shade, dest, out.pixelStride, pixels.getWidth());
                else
                    blendRow<juce::PixelRGB> (shade, dest, out.pixelStride, pixels.getWidth());
            }
        }
        return true;
    }
}
