// Which parts of the strip a frame draws again when only its overlay changed.
#include "editor/StripOverlay.h"

#include <gtest/gtest.h>

// Marks come and go between two frames in any combination, as many pruned as
// added: every place a mark left or arrived is drawn again.
TEST (StripOverlay, EveryPlaceAMarkLeftOrArrivedIsDrawnAgain)
{
    constexpr int width = 1000, height = 120;
    struct Case
    {
        const char* what;
        std::vector<float> before, after, drawn;
    };
    const Case cases[] {
        { "one mark pruned and another added", { 100.0f }, { 600.0f }, { 100.0f, 600.0f } },
        { "two pruned and two added", { 100.0f, 200.0f }, { 700.0f, 800.0f }, { 100.0f, 200.0f, 700.0f, 800.0f } },
        { "one added", { 100.0f }, { 100.0f, 600.0f }, { 600.0f } },
        { "one pruned", { 100.0f, 600.0f }, { 600.0f }, { 100.0f } },
        { "the same marks", { 100.0f, 600.0f }, { 100.0f, 600.0f }, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        retrograb::StripOverlay a, b;
        a.recordX = b.recordX = 950.0f;
        a.marks = c.before;
        b.marks = c.after;
        const auto areas = retrograb::changedAreas (a, b, width, height);
        for (const float x : c.drawn)
            EXPECT_TRUE (areas.containsRectangle (retrograb::markArea (x, height).getSmallestIntegerContainer())) << "mark at " << x;
        if (c.drawn.empty())
        {
            EXPECT_TRUE (areas.isEmpty());
        }
    }
}
