/*
 * Drives the NewsDot indicator through its mouse handlers and judges it by its bounds, visibility,
 * timer, painted pixels and stored dismissals. A typical test puts a new indicator in a Host with
 * a canned feed reply, waits for it to appear, opens it with a pointer event, then clicks or
 * measures a snapshot. The panel has to be painted before its cross is clicked, because painting
 * tells it where the cross is. Dismissals go to a settings file in the fixture's temporary home,
 * so they carry over from one indicator to the next within a test.
 */
#include "FakeOpener.h"
#include "news/NewsTestSupport.h"
#include "orvane/Colours.h"
#include "orvane/NewsDot.h"

using namespace news_testing;
using orvane::NewsDot;
using testing_helpers::pumpMessages;
using testing_helpers::runUntil;

namespace
{
    /** Stands in for the editor: places the indicator again whenever it is resized. */
    struct Host : juce::Component
    {
        // Not owned. It is null while no indicator is attached, and has to be cleared before the
        // indicator is destroyed, as resized() follows it.
        NewsDot* dot = nullptr;

        void resized() override
        {
            if (dot != nullptr && dot->getParentComponent() != nullptr)
                dot->placeInParent();
        }
    };

    // Star and ink cannot both match one pixel: star needs blue more than 30 above red, ink needs
    // the two less than 16 apart. The alpha limit drops faint glyph edges.
    bool isStarLike (juce::Colour c) { return c.getAlpha() > 0xC0 && c.getBlue() > 0x60 && c.getBlue() - c.getRed() > 30; }
    bool isInkLike (juce::Colour c) { return c.getAlpha() > 0xC0 && c.getRed() > 0x80 && std::abs (c.getBlue() - c.getRed()) < 16; }

    struct TextRows
    {
        // Half-open ranges in image pixels, meaningful only when the matching anyStar or anyInk is
        // set.
        juce::Range<int> starRows, inkRows, starColumns, inkColumns;
        bool anyStar = false, anyInk = false;
    };

    /** Where star-coloured and ink-coloured text sits on a painted panel, left of the cross. */
    TextRows findText (const juce::Image& image)
    {
        TextRows t;

        for (int y = 0; y < image.getHeight(); ++y)
        {
            // Stops where the 26-pixel cross area begins: x ends at 293 on a 320-pixel panel. A
            // panel 26 pixels wide or less has no columns to scan, so nothing is found.
            for (int x = 1; x < image.getWidth() - 26; ++x)
            {
                const auto c = image.getPixelAt (x, y);
                // The first hit replaces the range instead of joining it, since a union with the
                // default range at 0 would stretch the result back to 0.
                const auto addTo = [x, y] (bool& any, juce::Range<int>& rows, juce::Range<int>& columns) {
                    rows = any ? rows.getUnionWith ({ y, y + 1 }) : juce::Range<int> (y, y + 1);
                    columns = any ? columns.getUnionWith ({ x, x + 1 }) : juce::Range<int> (x, x + 1);
                    any = true;
                };

                if (isStarLike (c))
                    addTo (t.anyStar, t.starRows, t.starColumns);
                else if (isInkLike (c))
                    addTo (t.anyInk, t.inkRows, t.inkColumns);
            }
        }

        return t;
    }

    void expectColourNear (juce::Colour actual, juce::Colour expected, int tolerance, const char* what)
    {
        EXPECT_NEAR (actual.getAlpha(), expected.getAlpha(), tolerance) << what;
        EXPECT_NEAR (actual.getRed(), expected.getRed(), tolerance) << what;
        EXPECT_NEAR (actual.getGreen(), expected.getGreen(), tolerance) << what;
        EXPECT_NEAR (actual.getBlue(), expected.getBlue(), tolerance) << what;
    }

    /** The brightest red over black in area (premultiplied, so faint edges stay faint). */
    int brightestRed (const juce::Image& image, juce::Rectangle<int> area)
    {
        int best = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                // Scaling by alpha gives the red as seen over black: red 200 at alpha 51 counts as
                // 40.
                const auto c = image.getPixelAt (x, y);
                best = juce::jmax (best, (int) c.getRed() * (int) c.getAlpha() / 255);
            }

        return best;
    }

    // dot is declared after host, so it is destroyed first, while its parent still exists. The
    // base class outlives both, which keeps the temporary home in place until the indicator is
    // gone.
    struct NewsDotTest : NewsFixture
    {
        Host host;
        std::unique_ptr<NewsDot> dot;

        ~NewsDotTest() override { host.dot = nullptr; }

        /** A new indicator in a host of width x height whose feed answers with body. */
        void makeDot (int width, int height, const juce::String& body)
        {
            // Cleared before the old indicator goes, because setSize below can call
            // Host::resized(), which would otherwise use a destroyed object.
            host.dot = nullptr;
            dot.reset();
            host.setSize (width, height);
            dot = std::make_unique<NewsDot> (cannedReply (body));
            // Added without being made visible, so the indicator has to show itself once the feed
            // delivers an item.
            host.addChildComponent (*dot);
            host.dot = dot.get();
        }

        // Returns false if the indicator has not appeared within 5 seconds, for example because
        // its item was dismissed earlier in the test.
        bool showDot (int width, int height, const juce::String& body)
        {
            makeDot (width, height, body);
            return runUntil ([this] { return dot->isVisible(); }, 5000);
        }

        /** Lets the feed's answer arrive when there is nothing to wait for on screen. */
        void settle() { pumpMessages (300); }

        // At scale 1 a pixel has the same coordinates as the point in the component. Tests also
        // call this just for the painting, before they click on the panel.
        juce::Image snapshot() { return dot->createComponentSnapshot (dot->getLocalBounds(), true, 1.0f); }

        // The handlers are called directly, so no real pointer or window is needed. (8, 8) is the
        // middle of the 16-pixel dot.
        void enter() { dot->mouseEnter (mouseAt (*dot, { 8.0f, 8.0f })); }
        void moveTo (juce::Point<int> p) { dot->mouseMove (mouseAt (*dot, p.toFloat())); }
        void clickAt (juce::Point<int> p) { dot->mouseUp (mouseAt (*dot, p.toFloat())); }
    };

    // The item has no url, so a click on the panel outside the cross has nothing to open.
    const juce::String oneItem = R"({"items":[{"id":"a","kind":"update","title":"HHHH HHHH","body":"Body text"}]})";
}

TEST_F (NewsDotTest, StaysHiddenWithoutAnItem)
{
    makeDot (1600, 120, "{\"items\":[]}");
    EXPECT_FALSE (dot->isVisible());
    settle();
    EXPECT_FALSE (dot->isVisible());
    EXPECT_FALSE (dot->isTimerRunning());
}

TEST_F (NewsDotTest, MovesBetweenClosedAndOpenAndHidesForGoodWhenDismissed)
{
    // makeDot rather than showDot, so that the sibling can be added and the hidden state checked
    // before the answer is waited for.
    makeDot (1600, 120, oneItem);
    juce::Component sibling;
    host.addAndMakeVisible (sibling); // above the indicator until it opens

    EXPECT_FALSE (dot->isVisible());
    ASSERT_TRUE (runUntil ([this] { return dot->isVisible(); }, 5000));
    EXPECT_EQ (dot->getBounds(), juce::Rectangle<int> (4, 4, 16, 16));
    EXPECT_TRUE (dot->isTimerRunning());
    // 41 ms between ticks is about 24 a second.
    EXPECT_EQ (dot->getTimerInterval(), 41);
    EXPECT_TRUE (dot->getMouseCursor() == juce::MouseCursor (juce::MouseCursor::PointingHandCursor));

    enter();
    EXPECT_EQ (dot->getBounds(), juce::Rectangle<int> (4, 4, 320, 104));
    EXPECT_FALSE (dot->isTimerRunning());
    // The last child is the frontmost, so opening must have raised the indicator above the sibling
    // added after it.
    EXPECT_EQ (host.getIndexOfChildComponent (dot.get()), host.getNumChildComponents() - 1);

    moveTo ({ 100, 50 });
    EXPECT_EQ (dot->getWidth(), 320) << "moving inside the panel keeps it open";

    // x = 400 lies outside the 320-pixel panel, so this is a real exit and closes it.
    dot->mouseExit (mouseAt (*dot, { 400.0f, 50.0f }));
    EXPECT_EQ (dot->getBounds(), juce::Rectangle<int> (4, 4, 16, 16));
    EXPECT_TRUE (dot->isTimerRunning());

    clickAt ({ 8, 8 });
    EXPECT_EQ (dot->getWidth(), 320) << "a click on the dot opens it";

    snapshot(); // a painted panel knows where its cross is
    clickAt ({ 150, 60 });
    EXPECT_TRUE (dot->isVisible()) << "a click elsewhere on an item without a link does nothing";
    EXPECT_EQ (dot->getWidth(), 320);
    EXPECT_TRUE (storedDismissals().isEmpty());

    // Inside the cross square, which covers x 294 to 319 and y 0 to 25.
    clickAt ({ 306, 12 });
    EXPECT_FALSE (dot->isVisible());
    EXPECT_FALSE (dot->isTimerRunning());
    EXPECT_EQ (storedDismissals(), juce::StringArray ("a"));

    // The next window does not show it again.
    makeDot (1600, 120, oneItem);
    // A fixed wait, since success here means that nothing appears; checking at once would pass
    // before the answer had a chance to arrive.
    settle();
    EXPECT_FALSE (dot->isVisible());
}

TEST_F (NewsDotTest, ClickOnALinkHandsItToTheOpenerAsOneArgumentAndNoShell)
{
    // Passes the link rules (https, a plain host, no whitespace), yet would run
    // commands if it ever reached a shell command line.
    const juce::String link = "https://orvane.example/$(touch${IFS}MARK1)`touch${IFS}MARK2`\"x\"";
    // JSON::toString adds the quotes and escapes those inside the link, so the feed reads back the
    // exact string.
    const auto reply = R"({"items":[{"id":"a","title":"T","url":)" + juce::JSON::toString (link) + "}]}";

    testing_helpers::FakeOpener opener;
    ASSERT_TRUE (showDot (1600, 120, reply));
    clickAt ({ 8, 8 });
    snapshot();
    // The same spot does nothing on an item without a link.
    clickAt ({ 150, 60 });

    const auto args = opener.waitForCall();
    ASSERT_TRUE (args.has_value());
    // One element equal to the whole link: it was neither split nor expanded on the way.
    EXPECT_EQ (*args, juce::StringArray (link));
    // Gives a command started by a shell time to leave its mark before the check that there is
    // none.
    juce::Thread::sleep (50);
    EXPECT_TRUE (opener.marks().isEmpty());
}

TEST_F (NewsDotTest, DismissedTestItemReturnsWithTheNextWindow)
{
    // Set before the indicator is created; the fixture had removed the variable.
    testItemEnv.set ("1");

    for (int window = 0; window < 2; ++window)
    {
        ASSERT_TRUE (showDot (1600, 120, "")) << "window " << window;
        enter();
        snapshot();
        clickAt ({ 306, 12 });
        EXPECT_FALSE (dot->isVisible());
        // Nothing is written for the test item, which is why the second pass can show it again.
        EXPECT_TRUE (storedDismissals().isEmpty());
    }
}

TEST_F (NewsDotTest, PanelSizeAndLayoutFollowTheEditorSize)
{
    // The cases follow width = min (320, host - 8) and height = host - 8 held between 28 and 104.
    // A host of 200 x 20 thus gets 192 x 28, taller than the host itself. The layout turns compact
    // below a panel height of 60: host 68 gives 60 and tall, host 67 gives 59 and compact.
    const struct
    {
        int width, height;
        juce::Rectangle<int> open;
        const char* layout; // nullptr: too narrow to tell
    } cases[] = {
        { 1600, 120, { 4, 4, 320, 104 }, "tall" },
        { 6000, 800, { 4, 4, 320, 104 }, "tall" },
        { 400, 112, { 4, 4, 320, 104 }, "tall" },
        { 328, 111, { 4, 4, 320, 103 }, "tall" },
        { 1600, 68, { 4, 4, 320, 60 }, "tall" },
        { 1600, 67, { 4, 4, 320, 59 }, "compact" },
        { 1600, 40, { 4, 4, 320, 32 }, "compact" },
        { 1600, 36, { 4, 4, 320, 28 }, "compact" },
        { 1600, 35, { 4, 4, 320, 28 }, "compact" },
        { 1600, 30, { 4, 4, 320, 28 }, "compact" },
        { 327, 120, { 4, 4, 319, 104 }, "tall" },
        { 200, 120, { 4, 4, 192, 104 }, "tall" },
        { 200, 20, { 4, 4, 192, 28 }, "compact" },
        { 30, 120, { 4, 4, 22, 104 }, nullptr },
    };

    ASSERT_TRUE (showDot (1600, 120, oneItem));
    enter();

    // Resizing the host while open applies the new panel size at once.
    for (const auto& c : cases)
    {
        const auto name = juce::String (c.width) + " x " + juce::String (c.height);
        // Host::resized() places the open panel again, so one enter() serves the whole table.
        host.setSize (c.width, c.height);
        EXPECT_EQ (dot->getBounds(), c.open) << name;

        if (c.layout == nullptr)
            continue;

        const auto text = findText (snapshot());
        ASSERT_TRUE (text.anyStar && text.anyInk) << name;
        // Tall means that the star-coloured text ends above the first ink row. In the compact
        // layout the two share rows. The range end is exclusive, so touching rows still count as
        // tall.
        const auto tall = text.starRows.getEnd() <= text.inkRows.getStart();
        EXPECT_EQ (juce::String (tall ? "tall" : "compact"), juce::String (c.layout)) << name;
    }

    dot->mouseExit (mouseAt (*dot, { -10.0f, -10.0f }));
    EXPECT_EQ (dot->getBounds(), juce::Rectangle<int> (4, 4, 16, 16));
}

TEST_F (NewsDotTest, CloseAreaIsTheTopRightSquare)
{
    // The square is 26 pixels wide and high, so on a 320-pixel panel it starts at x = 294. The
    // clicks probe both sides of its edges: 294 dismisses and 293 does not, row 25 does and row 26
    // does not. A host 30 wide gives a 22-pixel panel, narrower than the square, so even x = 0
    // dismisses.
    const struct
    {
        int width, height;
        juce::Point<int> click;
        bool dismisses;
    } cases[] = {
        { 1600, 120, { 294, 0 }, true },
        { 1600, 120, { 319, 25 }, true },
        { 1600, 120, { 293, 10 }, false },
        { 1600, 120, { 300, 26 }, false },
        { 1600, 120, { 10, 10 }, false },
        { 1600, 40, { 300, 25 }, true },
        { 1600, 40, { 300, 26 }, false },
        { 1600, 30, { 294, 27 }, false },
        { 1600, 30, { 294, 0 }, true },
        { 30, 120, { 0, 0 }, true },
        { 30, 120, { 21, 25 }, true },
        { 30, 120, { 10, 26 }, false },
    };

    int index = 0;

    for (const auto& c : cases)
    {
        // A new id for each case, because the stored dismissals pile up during the test and a
        // repeated id would stay hidden.
        const auto id = "c" + juce::String (index++);
        const auto name = id + ": " + juce::String (c.width) + " x " + juce::String (c.height) + " at " + c.click.toString();
        ASSERT_TRUE (showDot (c.width, c.height, replyWithIds ({ id }))) << name;
        enter();
        snapshot();

        clickAt (c.click);
        EXPECT_EQ (dot->isVisible(), ! c.dismisses) << name;
        EXPECT_EQ (storedDismissals().contains (id), c.dismisses) << name;
    }
}

TEST_F (NewsDotTest, PaintsThePulsingDot)
{
    ASSERT_TRUE (showDot (1600, 120, oneItem));
    const auto image = snapshot();
    // A width of 16 confirms that the closed dot was painted, not the panel.
    ASSERT_EQ (image.getWidth(), 16);

    expectColourNear (image.getPixelAt (8, 8), orvane::colours::star, 2, "dot centre");
    EXPECT_EQ (image.getPixelAt (0, 0).getAlpha(), 0) << "the halo stays inside 14 pixels";
    EXPECT_EQ (image.getPixelAt (15, 15).getAlpha(), 0);
}

TEST_F (NewsDotTest, PaintsThePanelAndHighlightsTheCrossUnderThePointer)
{
    ASSERT_TRUE (showDot (1600, 120, oneItem));
    enter();
    auto image = snapshot();
    ASSERT_EQ (image.getWidth(), 320);

    // Near the bottom of the 104-pixel panel, away from the text, so only the translucent fill is
    // measured.
    expectColourNear (image.getPixelAt (200, 95), orvane::colours::bg2.withAlpha ((juce::uint8) 0xDB), 2, "panel fill");
    EXPECT_LT (image.getPixelAt (0, 0).getAlpha(), 0x40) << "rounded corner";

    const juce::Rectangle<int> cross (294, 0, 26, 26);
    const auto idle = brightestRed (image, cross);

    moveTo ({ 306, 12 });
    const auto hovered = brightestRed (snapshot(), cross);

    // Moves within the panel but off the cross, so the panel stays open and only the highlight
    // should go.
    moveTo ({ 200, 60 });
    const auto left = brightestRed (snapshot(), cross);

    EXPECT_GT (idle, 0x40) << "the cross is drawn faint";
    // With idle at 65 or more, the hovered cross has to reach at least 146.
    EXPECT_GT (hovered, idle + 0x50) << "and in full ink under the pointer";
    EXPECT_EQ (left, idle);
}

TEST_F (NewsDotTest, CompactKindLabelIsSevenPixelsPerCharacterPlusSix)
{
    const struct
    {
        const char* kind;
        int titleX; // 10 + 7 x length + 6
    } cases[] = { { "update", 58 }, { "news", 44 } };

    for (const auto& c : cases)
    {
        const auto body = juce::String (R"({"items":[{"id":"k","kind":")") + c.kind + R"(","title":"HHHH"}]})";
        // A host 40 high gives a panel of 32, which selects the compact layout with label and
        // title side by side.
        ASSERT_TRUE (showDot (1600, 40, body)) << c.kind;
        enter();

        const auto text = findText (snapshot());
        ASSERT_TRUE (text.anyStar && text.anyInk) << c.kind;
        // The label must end before the title's column: for "update" its last pixel is at 57 or
        // less. The title's first ink may then start at 58 to 60, which leaves room for the blank
        // edge of the letter H.
        EXPECT_LE (text.starColumns.getEnd(), c.titleX) << c.kind;
        EXPECT_GE (text.inkColumns.getStart(), c.titleX) << c.kind;
        EXPECT_LE (text.inkColumns.getStart(), c.titleX + 2) << c.kind;
    }
}
