// The arithmetic behind what the strip says of what it holds: the texts, the
// ages, where a readout goes, the meters' ballistics and the notices' kinds.
#include "editor/LevelMeter.h"
#include "editor/Readouts.h"
#include "editor/StripNotice.h"

#include <gtest/gtest.h>

#include <limits>

namespace readouts = retrograb::readouts;
namespace meter = retrograb::meter;

namespace
{
    const juce::String minus = juce::CharPointer_UTF8 ("\xe2\x88\x92");
    const juce::String dot = juce::CharPointer_UTF8 (" \xc2\xb7 ");
}

TEST (Readouts, TextsRoundWhereAMusicianReadsThem)
{
    struct Case
    {
        double seconds;
        const char *length, *ago, *pointer;
    };
    const Case cases[] = {
        { 0.0, "0.00 s", "0.0 s ago", "0.0 s" },
        { 3.52, "3.52 s", "3.5 s ago", "3.5 s" },
        { 9.96, "9.96 s", "9.9 s ago", "10.0 s" },
        { 12.44, "12.44 s", "12 s ago", "12.4 s" },
        { 41.0, "41.00 s", "41 s ago", "41.0 s" },
        { 59.999, "1 min 0.0 s", "59 s ago", "1 min 0.0 s" },
        { 119.97, "2 min 0.0 s", "1 min 59 s ago", "2 min 0.0 s" },
        { 125.34, "2 min 5.3 s", "2 min 5 s ago", "2 min 5.3 s" },
        { 899.0, "14 min 59.0 s", "14 min 59 s ago", "14 min 59.0 s" },
        { 3725.0, "1 h 02 min", "1 h 02 min ago", "1 h 02 min" },
        { -3.0, "0.00 s", "0.0 s ago", "0.0 s" },
        { std::numeric_limits<double>::infinity(), "?", "long ago", "?" },
        { std::numeric_limits<double>::quiet_NaN(), "?", "long ago", "?" },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (readouts::lengthText (c.seconds), juce::String (c.length)) << c.seconds;
        EXPECT_EQ (readouts::agoText (c.seconds), juce::String (c.ago)) << c.seconds;
        EXPECT_EQ (readouts::pointerText (c.seconds), minus + c.pointer) << c.seconds;
    }
    EXPECT_EQ (readouts::selectionText (3.52, 41.2), "3.52 s" + dot + "41 s ago");
}

// The frames since an end say how long ago it was played while capture ran
// on; over a pause or a stalled device the run starts and the wall clock say
// more; audio that came faster than real time is never made younger.
TEST (Readouts, AgeCountsTheFramesAndTheBreaksSinceThem)
{
    using retrograb::ring::RunStart;
    constexpr double rate = 1000.0;
    struct Case
    {
        const char* name;
        juce::int64 frame, newest;
        std::vector<RunStart> runs;
        int generation;
        double now, expected;
    };
    const Case cases[] = {
        { "no runs known: the frames", 5000, 9000, {}, 1, 1.0e6, 4.0 },
        { "played in real time", 5000, 9000, { { 0, 1, 100000.0 } }, 1, 109000.0, 4.0 },
        { "a minute paused since", 5000, 9000, { { 0, 1, 100000.0 } }, 1, 169000.0, 64.0 },
        { "paused before it, resumed", 5000, 9000, { { 0, 1, 100000.0 }, { 3000, 1, 200000.0 } }, 1, 206000.0, 4.0 },
        { "paused after it: the run it is in tells", 2000, 9000, { { 0, 1, 100000.0 }, { 3000, 1, 200000.0 } }, 1, 206000.0, 104.0 },
        { "faster than real time", 5000, 9000, { { 0, 1, 100000.0 } }, 1, 100100.0, 4.0 },
        { "runs of an old ring say nothing", 5000, 9000, { { 0, 0, 100000.0 } }, 1, 500000.0, 4.0 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (readouts::ageOfFrame (c.frame, c.newest, rate, c.runs, c.generation, c.now), c.expected, 1.0e-9) << c.name;
}

TEST (Readouts, APlateGoesBesideItsSpanAndCoversNoneOfIt)
{
    // A row from 2 to 980 (the meters beyond); plates 100 wide.
    struct Case
    {
        const char* name;
        float xStart, xEnd;
        int expectedX;
        bool beside;
    };
    const Case cases[] = {
        { "room after the end", 200.0f, 400.0f, 404, true },
        { "near the right edge: before the start", 700.0f, 900.0f, 596, true },
        { "a point (the pointer) near the right edge", 950.0f, 950.0f, 846, true },
        { "off to the left: at the left edge", -500.0f, -100.0f, 2, true },
        { "off to the right: at the right edge", 1200.0f, 1500.0f, 880, true },
        { "no room either side: inside at its end", 0.0f, 900.0f, 880, false },
        { "the whole row", -100.0f, 1100.0f, 880, false },
    };
    for (const auto& c : cases)
    {
        const auto plate = readouts::besideSpan (c.xStart, c.xEnd, 100, 2, 980, 50, 15);
        EXPECT_EQ (plate.toString(), juce::Rectangle<int> (c.expectedX, 50, 100, 15).toString()) << c.name;
        EXPECT_EQ ((float) plate.getRight() <= c.xStart || (float) plate.getX() >= c.xEnd, c.beside) << c.name;
    }
}

// The bar jumps to a peak and falls at its rate; the hold line stays at the
// highest peak for its time and then falls, never below the bar.
TEST (LevelMeter, TheBarFallsAndTheHoldWaitsBeforeItFalls)
{
    EXPECT_FLOAT_EQ (meter::toDb (1.0f), 0.0f);
    EXPECT_NEAR (meter::toDb (0.056234f), -25.0f, 0.01f);
    EXPECT_FLOAT_EQ (meter::toDb (0.0f), meter::floorDb);
    EXPECT_FLOAT_EQ (meter::toDb (1.0e-6f), meter::floorDb);

    meter::Ballistics b;
    b.take (0.5f, 1000.0); // -6 dB
    EXPECT_NEAR (b.levelDb, -6.02f, 0.01f);
    EXPECT_NEAR (b.holdDb, -6.02f, 0.01f);

    b.take (0.0f, 1500.0); // half a second of silence
    EXPECT_NEAR (b.levelDb, -6.02f - 0.5f * meter::fallDbPerSecond, 0.01f);
    EXPECT_NEAR (b.holdDb, -6.02f, 0.01f) << "held";

    b.take (0.0f, 1000.0 + meter::holdMs - 1.0);
    EXPECT_NEAR (b.holdDb, -6.02f, 0.01f) << "still held";
    const float barBefore = b.levelDb;
    b.take (0.0f, 1000.0 + meter::holdMs + 99.0);
    EXPECT_NEAR (b.holdDb, -6.02f - 0.1f * meter::fallDbPerSecond, 0.01f) << "falling once the hold is over";
    EXPECT_NEAR (b.levelDb, barBefore - 0.1f * meter::fallDbPerSecond, 0.01f);

    for (double t = 3000.0; t < 8000.0; t += 33.0)
        b.take (0.0f, t);
    EXPECT_FLOAT_EQ (b.levelDb, meter::floorDb);
    EXPECT_FLOAT_EQ (b.holdDb, meter::floorDb);

    // A new peak takes the hold up again at once.
    b.take (0.1f, 9000.0);
    EXPECT_NEAR (b.holdDb, -20.0f, 0.01f);
}

// A done notice fades out after its time; a failure stays until the next
// notice or an action of the user once it has been up long enough to be seen.
TEST (StripNotice, DoneFadesAndAFailureStaysUntilSeen)
{
    using retrograb::NoticeKind;
    using retrograb::StripNotice;
    StripNotice n;
    n.show ("Saved take.wav", NoticeKind::done, 1000.0);
    EXPECT_EQ (n.at (1000.0 + StripNotice::doneMs).alpha, 255);
    const auto fading = n.at (1000.0 + StripNotice::doneMs + StripNotice::fadeMs / 2.0);
    EXPECT_EQ (fading.text, juce::String ("Saved take.wav"));
    EXPECT_NEAR (fading.alpha, 128, 1);
    EXPECT_TRUE (n.at (1000.0 + StripNotice::doneMs + StripNotice::fadeMs).text.isEmpty());

    n.show ("Clip not written: disk full", NoticeKind::failed, 1000.0);
    const auto anHourOn = n.at (1000.0 + 3.6e6);
    EXPECT_EQ (anHourOn.text, juce::String ("Clip not written: disk full")) << "an hour on";
    EXPECT_EQ (anHourOn.alpha, 255);
    n.userActed (1000.0 + StripNotice::seenMs - 1.0);
    EXPECT_EQ (n.at (5000.0).text, juce::String ("Clip not written: disk full")) << "a press as it came does not take it away";
    n.userActed (1000.0 + StripNotice::seenMs);
    EXPECT_TRUE (n.at (5000.0).text.isEmpty());

    n.show ("Clip not written: disk full", NoticeKind::failed, 1000.0);
    n.show ("Saved take.wav", NoticeKind::done, 2000.0);
    EXPECT_EQ (n.at (2500.0).kind, NoticeKind::done) << "the next notice takes its place";
    n.userActed (9000.0);
    EXPECT_EQ (n.at (4000.0).text, juce::String ("Saved take.wav")) << "an action leaves a done notice to fade";
}
