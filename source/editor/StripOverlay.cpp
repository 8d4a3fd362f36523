#include "StripOverlay.h"

#include <algorithm>
#include <cmath>

namespace retrograb
{
    namespace
    {
        // Anti-aliased edges reach one pixel past a shape's rectangle.
        juce::Rectangle<int> covering (juce::Rectangle<float> r) { return r.getSmallestIntegerContainer().expanded (1, 0); }

        juce::Rectangle<int> fullHeight (float left, float right, int height)
        {
            return covering (juce::Rectangle<float>::leftTopRightBottom (left, 0.0f, right, (float) height));
        }

        juce::Rectangle<int> badgeArea (const juce::String& badge, int width, int height)
        {
            if (badge.isEmpty())
                return {};
            const auto box = badgeBox (width, height);
            const auto font = badgeFont();
            const int textWidth = font.getStringWidth (badge) + 4;
            return juce::Rectangle<int> (box.getRight() - textWidth, box.getY(), textWidth, (int) std::ceil (font.getHeight()) + 2)
                .expanded (1)
                .getIntersection (box.expanded (1));
        }
    }

    void keepShapesWhole (juce::RectangleList<int>& areas, const StripOverlay& overlay, int width, int height)
    {
        juce::Array<juce::Rectangle<int>> shapes;
        shapes.add (covering (recordLineArea (overlay.recordX, height)));
        if (overlay.previewShown)
            shapes.add (fullHeight (overlay.previewX, overlay.previewX + 1.0f, height));
        for (const float x : overlay.marks)
            shapes.add (covering (markArea (x, height)));
        for (const auto& label : overlay.markLabels)
            shapes.add (covering (label.area));
        shapes.add (badgeArea (overlay.badge, width, height));
        if (overlay.message.isNotEmpty())
            shapes.add (messagePlate (overlay.message, width, height).expanded (1));

        // A shape taken in may reach another: go round until nothing changes.
        for (bool grew = true; grew;)
        {
            grew = false;
            for (const auto& whole : shapes)
            {
                const auto shape = whole.getIntersection ({ 0, 0, width, height });
                if (! shape.isEmpty() && areas.intersectsRectangle (shape) && ! areas.containsRectangle (shape))
                {
                    areas.add (shape);
                    grew = true;
                }
            }
        }
    }

    juce::Rectangle<float> recordLineArea (float x, int height)
    {
        return { x - 10.0f, 0.0f, 20.0f, (float) height };
    }

    juce::Rectangle<float> markArea (float x, int height)
    {
        return { x, 0.0f, 9.0f, (float) height };
    }

    juce::Font messageFont() { return juce::Font (11.0f); }
    juce::Font badgeFont() { return juce::Font (10.0f); }

    juce::Rectangle<int> messagePlate (const juce::String& text, int width, int height)
    {
        const int textWidth = messageFont().getStringWidth (text);
        const int plateH = juce::jmin (16, height);
        return { 4, height - plateH - 2, juce::jmin (textWidth + 12, juce::jmax (width - 8, 0)), plateH };
    }

    juce::Rectangle<int> badgeBox (int width, int height)
    {
        return { 6, 3, juce::jmax (width - 12, 0), juce::jmax (height - 6, 0) };
    }

    juce::Range<float> sweepChange (const StripOverlay& a, const StripOverlay& b)
    {
        // The band's colour changes with its clock, so a running band changes all of it.
        juce::Range<float> span;
        if (a.sweepActive == b.sweepActive && (! a.sweepActive || a.sweepMs == b.sweepMs))
            return span;

        for (const auto* o : { &a, &b })
        {
            if (! o->sweepActive)
                continue;
            const auto band = juce::Range<float> (o->sweepLeft, o->sweepRight);
            span = span.isEmpty() ? band : span.getUnionWith (band);
        }
        return span;
    }

    juce::RectangleList<int> changedAreas (const StripOverlay& a, const StripOverlay& b, int width, int height)
    {
        juce::RectangleList<int> areas;

        if (a.recordX != b.recordX || a.paused != b.paused)
        {
            areas.add (covering (recordLineArea (a.recordX, height)));
            areas.add (covering (recordLineArea (b.recordX, height)));
        }

        if (a.previewShown != b.previewShown || (a.previewShown && a.previewX != b.previewX))
            for (const auto* o : { &a, &b })
                if (o->previewShown)
                    areas.add (fullHeight (o->previewX, o->previewX + 1.0f, height));

        if (a.badge != b.badge)
        {
            areas.add (badgeArea (a.badge, width, height));
            areas.add (badgeArea (b.badge, width, height));
        }

        if (a.marks != b.marks)
            for (const auto* o : { &a, &b })
                for (const float x : o->marks)
                    areas.add (covering (markArea (x, height)));

        // A label that moved, changed or went is drawn again where it was and where it is.
        for (const auto* o : { &a, &b })
        {
            const auto& other = o == &a ? b.markLabels : a.markLabels;
            for (const auto& label : o->markLabels)
                if (std::find (other.begin(), other.end(), label) == other.end())
                    areas.add (covering (label.area));
        }

        if (a.message != b.message)
            for (const auto* o : { &a, &b })
                if (o->message.isNotEmpty())
                    areas.add (messagePlate (o->message, width, height).expanded (1));

        areas.clipTo (juce::Rectangle<int> (0, 0, width, height));
        return areas;
    }
}
