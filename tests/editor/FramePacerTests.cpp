#include "editor/FramePacer.h"

#include <gtest/gtest.h>

#include <vector>

using retrograb::FramePacer;

namespace
{
    /** The times of the frames blanks every blankMs from start to end take. */
    std::vector<double> framesOver (FramePacer& pacer, double blankMs, double start, double end)
    {
        std::vector<double> taken;
        for (double t = start; t < end; t += blankMs)
            if (pacer.take (t))
                taken.push_back (t);
        return taken;
    }
}

TEST (FramePacer, FramesKeepTheFrameRateWhateverTheBlankRate)
{
    struct Case
    {
        const char* name;
        double blankMs;
        int intervalMs, framesInTenSeconds;
    };
    const Case cases[] = {
        { "30 fps on a 100-Hz blank", 10.0, 33, 303 },
        { "30 fps on a 60-Hz blank", 1000.0 / 60.0, 33, 303 },
        { "60 fps on a 60-Hz blank: every blank", 1000.0 / 60.0, 16, 600 },
        { "20 fps on a 144-Hz blank", 1000.0 / 144.0, 50, 200 },
        { "1 fps", 10.0, 1000, 10 },
    };
    for (const auto& c : cases)
    {
        FramePacer pacer;
        pacer.setInterval (c.intervalMs);
        const auto frames = framesOver (pacer, c.blankMs, 0.0, 10000.0);
        EXPECT_NEAR ((double) frames.size(), c.framesInTenSeconds, 1.0) << c.name;

        // No frame waits more than a blank past its time.
        for (size_t i = 1; i < frames.size(); ++i)
            ASSERT_LE (frames[i] - frames[i - 1], c.intervalMs + c.blankMs + 1.0e-9) << c.name << " at " << frames[i];
    }
}

TEST (FramePacer, AStallOrAHiddenWindowIsNotMadeUpWithABurst)
{
    FramePacer pacer;
    pacer.setInterval (33);
    framesOver (pacer, 10.0, 0.0, 1000.0);

    // The message thread stalls 2 s: the first blank after it takes a frame, the next ones wait their turn.
    EXPECT_EQ (framesOver (pacer, 10.0, 3000.0, 3100.0), (std::vector<double> { 3000.0, 3030.0, 3070.0 }));

    // Shown again after a while: the first blank takes a frame at once.
    pacer.restart();
    EXPECT_TRUE (pacer.take (3105.0));
    EXPECT_FALSE (pacer.take (3115.0));
}
