/*
 * Works out where the things drawn over the waveform sit and which pixels must be repainted when
 * they change. The functions for lines, marks, plates, banner and badge give one rectangle per
 * shape; changedAreas compares two overlays and gathers the rectangles of whatever differs, at its
 * old and its new place. keepShapesWhole then widens a set of areas until no shape is partly
 * inside it. The sweep band is kept apart, and sweepChange gives only its x span. Everything is in
 * strip pixels with the origin at the top left.
 */
#include "StripOverlay.h"

#include <algorithm>
#include <cmath>

namespace retrograb
{
    namespace
    {
        // Anti-aliased edges reach one pixel past a shape's rectangle.
        juce::Rectangle<int> covering (juce::Rectangle<float> r) { return r.getSmallestIntegerContainer().expanded (1, 0); }

        // Takes float edges and rounds outwards, so a line from 10.4 to 11.4 covers columns 10 and
        // 11, and 9 to 12 with the margin.
        juce::Rectangle<int> fullHeight (float left, float right, int height)
        {
            return covering (juce::Rectangle<float>::leftTopRightBottom (left, 0.0f, right, (float) height));
        }

        /** A plate with the pixel its anti-aliased text may reach past it; none for no plate. */
        juce::Rectangle<int> aroundPlate (juce::Rectangle<int> plate) { return plate.isEmpty() ? plate : plate.expanded (1); }

        juce::Rectangle<int> badgeArea (const juce::String& badge, int width, int height)
        {
            if (badge.isEmpty())
                return {};
            const auto box = badgeBox (width, height);
            const auto font = badgeFont();
            const int textWidth = font.getStringWidth (badge) + 4;
            // Built back from the box's right edge because the badge is right-aligned; the cut to
            // the box stops a long badge from claiming pixels it cannot reach.
            return juce::Rectangle<int> (box.getRight() - textWidth, box.getY(), textWidth, (int) std::ceil (font.getHeight()) + 2)
                .expanded (1)
                .getIntersection (box.expanded (1));
        }
    }

    void keepShapesWhole (juce::RectangleList<int>& areas, const StripOverlay& overlay, int width, int height)
    {
        // Only shapes that are showing are listed. Empty rectangles may go in, since the loop
        // below skips them.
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
        if (overlay.notice.isNotEmpty())
            shapes.add (messagePlate (overlay.notice, width, height, noticeRow (overlay)).expanded (1));
        if (overlay.paused)
            shapes.add (pausedWords (width, height).expanded (1));
        shapes.add (aroundPlate (overlay.readoutPlate));
        shapes.add (aroundPlate (overlay.pointerPlate));
        shapes.add (meter::area (width, height));

        // A shape taken in may reach another: go round until nothing changes.
        for (bool grew = true; grew;)
        {
            grew = false;
            for (const auto& whole : shapes)
            {
                // Cut to the strip first, so that a shape hanging over its edge adds nothing
                // outside it and one wholly outside drops out as empty.
                const auto shape = whole.getIntersection ({ 0, 0, width, height });
                if (! shape.isEmpty() && areas.intersectsRectangle (shape) && ! areas.containsRectangle (shape))
                {
                    // Once added, a shape is contained and cannot be added again, so the outer
                    // loop must end.
                    areas.add (shape);
                    grew = true;
                }
            }
        }
    }

    // Each column gets the share of it that the area covers: from x 2.25 to 4.5, column 2 is
    // filled at 0.75, column 3 at 1 and column 4 at 0.5 of the colour's alpha.
    void fillColumns (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour colour)
    {
        const int top = juce::roundToInt (area.getY()), bottom = juce::roundToInt (area.getBottom());
        const float x0 = area.getX(), x1 = area.getRight();
        // The negated test also turns away NaN. An area wider than 64 pixels is not drawn at all,
        // which bounds the loop below when x is huge or infinite.
        if (bottom <= top || ! (x1 > x0) || x1 - x0 > 64.0f)
            return;
        for (int c = (int) std::floor (x0); (float) c < x1; ++c)
        {
            const float cover = juce::jmin (x1, (float) c + 1.0f) - juce::jmax (x0, (float) c);
            if (cover <= 0.0f)
                continue;
            g.setColour (colour.withMultipliedAlpha (juce::jmin (1.0f, cover)));
            g.fillRect (c, top, 1, bottom - top);
        }
    }

    // Reaches 10 pixels to each side of x.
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

    juce::Rectangle<int> messagePlate (const juce::String& text, int width, int height, int row)
    {
        const int textWidth = messageFont().getStringWidth (text);
        const int plateH = juce::jmin (16, height);
        // Rows stack upwards with 2 pixels under each: at height 60, row 0 starts at 42 and row 1
        // at 24. The 12 added to the text width is the 6 pixel inset that drawOne takes at each
        // end. On a narrow strip the plate stops at width - 8 and the text is cut instead.
        return { 4, juce::jmax (0, height - (plateH + 2) * (row + 1)), juce::jmin (textWidth + 12, juce::jmax (width - 8, 0)), plateH };
    }

    juce::Font bannerFont() { return juce::Font (15.0f, juce::Font::bold); }

    juce::Rectangle<int> pausedBanner (int width, int height)
    {
        // A strip 60 high gets a band from 18 to 42; one lower than 24 is filled by it.
        const int bandH = juce::jmin (24, height);
        return { 0, (height - bandH) / 2, width, bandH };
    }

    juce::Rectangle<int> pausedWords (int width, int height)
    {
        // The words are centred in the band, so their box shares its centre and has 4 pixels to
        // spare on each side.
        const int textWidth = juce::jmin (width, bannerFont().getStringWidth (pausedText()) + 8);
        return pausedBanner (width, height).withSizeKeepingCentre (textWidth, juce::jmin (24, height));
    }

    // The right edge ends 4 pixels short of the meters, as the width of x - 10 is counted from 6.
    // Both sizes stop at zero on a tiny strip.
    juce::Rectangle<int> badgeBox (int width, int height)
    {
        // Left of the meters.
        return { 6, 3, juce::jmax (meter::area (width, height).getX() - 10, 0), juce::jmax (height - 6, 0) };
    }

    juce::Range<float> sweepChange (const StripOverlay& a, const StripOverlay& b)
    {
        // The band's colour changes with its clock, so a running band changes all of it.
        juce::Range<float> span;
        // Two stopped bands are equal whatever their clocks hold, and two running ones are equal
        // when their clocks are.
        if (a.sweepActive == b.sweepActive && (! a.sweepActive || a.sweepMs == b.sweepMs))
            return span;

        for (const auto* o : { &a, &b })
        {
            if (! o->sweepActive)
                continue;
            const auto band = juce::Range<float> (o->sweepLeft, o->sweepRight);
            // Old and new place are joined into one span: 10 to 40 and 12 to 42 give 10 to 42. A
            // band that has just started or stopped gives its own span alone.
            span = span.isEmpty() ? band : span.getUnionWith (band);
        }
        return span;
    }

    juce::RectangleList<int> changedAreas (const StripOverlay& a, const StripOverlay& b, int width, int height)
    {
        juce::RectangleList<int> areas;

        // A change of paused repaints the record line even where it stands still.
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

        // One mark added, moved or dropped repaints them all, at both their old and new places.
        if (a.marks != b.marks)
            for (const auto* o : { &a, &b })
                for (const float x : o->marks)
                    areas.add (covering (markArea (x, height)));

        // A label that moved, changed or went is drawn again where it was and where it is.
        for (const auto* o : { &a, &b })
        {
            // Labels are looked up by value, so one that only changed its position in the list
            // costs no repaint.
            const auto& other = o == &a ? b.markLabels : a.markLabels;
            for (const auto& label : o->markLabels)
                if (std::find (other.begin(), other.end(), label) == other.end())
                    areas.add (covering (label.area));
        }

        if (a.message != b.message)
            for (const auto* o : { &a, &b })
                if (o->message.isNotEmpty())
                    areas.add (messagePlate (o->message, width, height).expanded (1));

        // A notice moves up a row when a message comes under it.
        if (a.notice != b.notice || a.noticeFailed != b.noticeFailed || a.noticeAlpha != b.noticeAlpha || noticeRow (a) != noticeRow (b))
            for (const auto* o : { &a, &b })
                if (o->notice.isNotEmpty())
                    areas.add (messagePlate (o->notice, width, height, noticeRow (*o)).expanded (1));

        if (a.paused != b.paused)
            areas.add (pausedBanner (width, height).expanded (1));

        // The text is compared as well as the plate, because new words may fit a plate of the same
        // size.
        if (a.readout != b.readout || a.readoutPlate != b.readoutPlate)
        {
            areas.add (aroundPlate (a.readoutPlate));
            areas.add (aroundPlate (b.readoutPlate));
        }
        if (a.pointerAge != b.pointerAge || a.pointerPlate != b.pointerPlate)
        {
            areas.add (aroundPlate (a.pointerPlate));
            areas.add (aroundPlate (b.pointerPlate));
        }

        if (a.meters != b.meters)
            areas.add (meter::area (width, height));

        // Margins and shapes near the ends reach past the strip, so the result is cut to it last.
        areas.clipTo (juce::Rectangle<int> (0, 0, width, height));
        return areas;
    }
}
