/*
 * Turns the one item a news feed delivers into a small dot that pulses, opens into a panel on
 * hover or click, and disappears once dismissed. The feed's callback stores the item and shows the
 * component; the pointer handlers then switch between closed and open, which changes the bounds,
 * what is painted and whether the timer runs. The timer only asks for repaints, since the pulse's
 * phase comes from the clock. Painting the panel also records the cross's hit area, which the
 * pointer handlers read later, so layout and clicks stay in step.
 */
#include "NewsDot.h"

#include "Colours.h"
#include "OpenExternally.h"

namespace orvane
{
    namespace
    {
        const juce::String arrow = juce::String::fromUTF8 ("\xe2\x86\x92");
        constexpr int closeSize = 26;
        constexpr int crossSize = 7;
        constexpr float crossThickness = 1.4f;
        constexpr float cornerSize = 8.0f;
        // Kept as a juce::uint8 so that withAlpha takes it as 0 to 255 (219 here, about 86%
        // opaque) rather than as a float fraction.
        constexpr juce::uint8 panelAlpha = 0xDB;

        void drawTextLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area)
        {
            g.drawText (text, area, juce::Justification::centredLeft, true);
        }
    }

    NewsDot::NewsDot()
        : NewsDot (NewsFeed::fetchFromMakerServer())
    {
    }

    NewsDot::NewsDot (NewsFeed::Fetch fetch)
        : openLink ([] (const juce::String& url, std::function<void (bool)> onDone) { openExternally (url, std::move (onDone)); }), feed ([this] (const NewsItem* newItem) { showItem (newItem); }, std::move (fetch))
    {
        setVisible (false);
        setMouseCursor (juce::MouseCursor::PointingHandCursor);
    }

    NewsDot::~NewsDot() = default;

    void NewsDot::showItem (const NewsItem* newItem)
    {
        if (newItem == nullptr)
            return;

        // A copy, because the feed resets its own current item on dismissal. The component must be
        // visible before updatePulse(), which tests that.
        item = *newItem;
        placeInParent();
        setVisible (true);
        updatePulse();
    }

    void NewsDot::setWindowShowing (bool isShowing)
    {
        windowShowing = isShowing;
        updatePulse();
    }

    void NewsDot::updatePulse()
    {
        if (isVisible() && ! open && windowShowing)
            startTimer (pulseTimerMs);
        else
            stopTimer();
    }

    void NewsDot::placeInParent()
    {
        auto* parent = getParentComponent();

        // Without a parent there is no size to work from, so the bounds stay as they were until a
        // later call.
        if (parent == nullptr)
            return;

        if (! open)
        {
            setBounds (margin, margin, dotSize, dotSize);
            return;
        }

        // A parent of 400 by 300 gives a panel of 320 by 104, and one 60 high gives 52. At a
        // parent height of 36 the formula yields 28, the same as the fixed height below it, so the
        // size does not jump there.
        const auto parentHeight = parent->getHeight();
        const auto height = parentHeight < minParentHeightForSizedPanel
                                ? smallPanelHeight
                                : juce::jmin (parentHeight, maxOpenHeight + 2 * margin) - 2 * margin;
        setBounds (margin, margin, juce::jmin (parent->getWidth(), maxOpenWidth + 2 * margin) - 2 * margin, height);
    }

    void NewsDot::setOpen (bool shouldBeOpen)
    {
        if (open == shouldBeOpen)
            return;

        // Set first, since both updatePulse() and placeInParent() read it.
        open = shouldBeOpen;

        if (open)
            toFront (false);

        updatePulse();

        placeInParent();
        repaint();
    }

    void NewsDot::mouseMove (const juce::MouseEvent& e)
    {
        // closeArea is empty until the panel has first been painted, so nothing counts as hovering
        // over the cross before then.
        const auto hover = open && closeArea.contains (e.getPosition());

        if (hover != closeHover)
        {
            closeHover = hover;
            repaint();
        }
    }

    void NewsDot::mouseEnter (const juce::MouseEvent&)
    {
        setOpen (true);
    }

    void NewsDot::mouseExit (const juce::MouseEvent&)
    {
        // Reset here so that the next opening does not start with a lit cross.
        closeHover = false;
        setOpen (false);
    }

    void NewsDot::mouseUp (const juce::MouseEvent& e)
    {
        // A click that arrives without a hover first only opens the panel; it never follows the
        // link unseen.
        if (! open)
        {
            setOpen (true);
            return;
        }

        // Tested before the link, so that a click on the cross does not open it as well.
        if (closeArea.contains (e.getPosition()))
        {
            if (item.id.isNotEmpty())
                feed.dismiss (item.id);

            // Dismissed for the rest of this window's life.
            open = false;
            setVisible (false);
            // Must follow both changes: with the panel closed but the dot still visible, this
            // would start the pulse instead of stopping it.
            updatePulse();
            return;
        }

        // The url is empty when the item had no usable link. The answer may come after this
        // component is gone, hence the SafePointer.
        if (item.url.isNotEmpty() && openLink != nullptr)
            openLink (item.url, [safe = juce::Component::SafePointer<NewsDot> (this)] (bool opened) {
                if (! opened && safe != nullptr && safe->onLinkFailed != nullptr)
                    safe->onLinkFailed();
            });
    }

    void NewsDot::timerCallback()
    {
        repaint();
    }

    void NewsDot::paint (juce::Graphics& g)
    {
        if (open)
            paintPanel (g);
        else
            paintDot (g);
    }

    void NewsDot::paintDot (juce::Graphics& g)
    {
        // Taken from the clock, so late timer ticks do not slow the pulse: a counter of 4500 gives
        // 900 / 1800 = 0.5, a ring 9.5 pixels wide at alpha 0.175.
        const auto phase = (float) (juce::Time::getMillisecondCounter() % pulsePeriodMs) / (float) pulsePeriodMs;
        const auto centre = juce::Point<float> ((float) getWidth() / 2.0f, (float) getHeight() / 2.0f);
        const auto circle = [centre] (float diameter) {
            return juce::Rectangle<float> (diameter, diameter).withCentre (centre);
        };

        // A ring grows from 5 to 14 pixels and fades out around the fixed dot.
        g.setColour (colours::star.withAlpha (0.35f * (1.0f - phase)));
        g.fillEllipse (circle (5.0f + 9.0f * phase));

        g.setColour (colours::star);
        g.fillEllipse (circle (6.0f));
    }

    void NewsDot::paintPanel (juce::Graphics& g)
    {
        const auto width = getWidth();
        const auto height = getHeight();
        // Inset by half a pixel so that the one-pixel outline falls on whole pixels.
        const auto panel = juce::Rectangle<float> (0.5f, 0.5f, (float) juce::jmax (width - 1, 0), (float) juce::jmax (height - 1, 0));

        g.setColour (colours::bg2.withAlpha (panelAlpha));
        g.fillRoundedRectangle (panel, cornerSize);
        g.setColour (colours::line2);
        g.drawRoundedRectangle (panel, cornerSize, 1.0f);

        const auto closeWidth = juce::jmin (width, closeSize);
        closeArea = { width - closeWidth, 0, closeWidth, juce::jmin (height, closeSize) };

        const auto innerWidth = juce::jmax (width - 20, 0);
        const auto innerHeight = juce::jmax (height - 12, 0);

        // Both layouts draw the kind label first and rely on this font and colour.
        g.setFont (juce::Font (10.0f, juce::Font::bold));
        g.setColour (colours::star);

        if (height > maxCompactPanelHeight)
            paintTallText (g, width, innerWidth, innerHeight);
        else
            paintCompactText (g, innerWidth, innerHeight);

        paintCross (g);
    }

    // Shares out the height from the top, each part clamped to what is left. A panel 104 high has
    // 92 inside: 14 for the kind, 18 for the title and 60 remaining, of which a link takes 15 and
    // the body 45, enough for 45 / 14 = 3 lines.
    void NewsDot::paintTallText (juce::Graphics& g, int width, int innerWidth, int innerHeight)
    {
        const auto kindHeight = juce::jmin (innerHeight, 14);
        drawTextLine (g, item.kind, { 10, 6, innerWidth, kindHeight });

        auto rest = innerHeight - kindHeight;
        const auto titleHeight = juce::jmin (rest, 18);
        rest -= titleHeight;

        // The title stops short of the cross.
        const auto titleWidth = juce::jmax (width - 20, 14) - 14;
        g.setFont (juce::Font (13.0f, juce::Font::bold));
        g.setColour (colours::ink);
        drawTextLine (g, item.title, { 10, 6 + kindHeight, titleWidth, titleHeight });

        const auto y = 6 + kindHeight + titleHeight;

        if (item.url.isNotEmpty())
        {
            // Taken from the bottom of the remaining space, so the body drawn afterwards ends
            // where the link begins.
            const auto linkHeight = juce::jmin (rest, 15);
            rest -= linkHeight;
            g.setFont (juce::Font (11.5f, juce::Font::plain));
            g.setColour (colours::star);
            drawTextLine (g, "Read more " + arrow, { 10, y + rest, innerWidth, linkHeight });
        }

        g.setFont (juce::Font (11.5f, juce::Font::plain));
        g.setColour (colours::dim);
        g.drawFittedText (item.body, { 10, y, innerWidth, rest }, juce::Justification::topLeft,
                          juce::jmax (rest / 14, 1), 0.0f);
    }

    void NewsDot::paintCompactText (juce::Graphics& g, int innerWidth, int innerHeight)
    {
        // Leaves the cross's corner free: at a width of 320 the text ends at 10 + 282 = 292, and
        // the close area starts at 294.
        const auto available = juce::jmax (innerWidth - 18, 0);
        // Estimated from the character count, not measured: "UPDATE" gets 7 * 6 + 6 = 48 pixels.
        // The clamp keeps the title's width from going negative in a narrow panel.
        const auto labelWidth = juce::jmin (7 * item.kind.length() + 6, available);
        drawTextLine (g, item.kind, { 10, 6, labelWidth, innerHeight });

        const auto title = item.url.isNotEmpty() ? item.title + "  " + arrow : item.title;
        g.setFont (juce::Font (12.0f, juce::Font::bold));
        g.setColour (colours::ink);
        drawTextLine (g, title, { 10 + labelWidth, 6, available - labelWidth, innerHeight });
    }

    void NewsDot::paintCross (juce::Graphics& g)
    {
        // Centres the cross in closeArea, so paintPanel() has to set that first; in a full
        // 26-pixel square the offset is 9.5.
        const auto area = closeArea.toFloat();
        const auto x0 = area.getX() + (area.getWidth() - (float) crossSize) / 2.0f;
        const auto y0 = area.getY() + (area.getHeight() - (float) crossSize) / 2.0f;
        const auto size = (float) crossSize;

        g.setColour (closeHover ? colours::ink : colours::faint);
        g.drawLine (x0, y0, x0 + size, y0 + size, crossThickness);
        g.drawLine (x0 + size, y0, x0, y0 + size, crossThickness);
    }
}
