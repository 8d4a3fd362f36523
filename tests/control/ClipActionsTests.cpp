/*
 * Pins down the text and the two flags that a ClipOutcome derives from how a clip ended. Outcomes
 * are built through its four factories: of() takes a clip result and a sample rate, savedLast()
 * takes lengths in seconds, and notWritten() and refused() take a reason. The first table checks
 * message() and failed() for each outcome, the second checks wroteFile(). The two flags are
 * separate, since a clip that was cut short counts as failed and yet leaves a file.
 */
#include "control/ClipActions.h"

#include <gtest/gtest.h>

using namespace retrograb::control;
using retrograb::files::Failure;
using Result = ClipOutcome::Result;

namespace
{
    // Builds the result of a clip that reached its file, with both frame ranges starting at 0, so
    // held and asked are also their lengths. With held below asked the clip counts as cut short.
    retrograb::clip::Result writtenFile (const char* name, juce::int64 held, juce::int64 asked)
    {
        // The file is named but not created: these tests need its name for the message and do not
        // touch the disk.
        return { juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (name), Failure::none, { 0, held }, { 0, asked } };
    }
}

// Every way a clip ends, as each action says it on the strip.
TEST (ClipActions, EachOutcomeHasTheWordsTheStripShows)
{
    struct Case
    {
        const char* what;
        ClipOutcome outcome;
        // An empty text is an expected value too: a drag-out that was written, cut short or had
        // nothing to write gives no message, while one stopped by a full disk does.
        const char* text;
        // Kept apart from the text because neither follows from the other: "drag-out of nothing"
        // has no words but has failed, and "save as cut short" starts with "Saved" but has failed
        // too.
        bool failed;
    };
    // At 48000 frames a second, 148800 of 340800 frames read as 3.1 s of 7.1 s. Lengths that would
    // look equal get more decimals: 47000 of 48000 frames is 0.979 s, shown as 0.98 s of 1.00 s.
    // For 47990 frames, 0.9998 s, even three decimals read 1.000 on both sides, and the text stops
    // there. Failure::none together with an empty range means there was nothing to write, and its
    // wording depends on the action.
    const Case cases[] = {
        { "save as written", ClipOutcome::of (ClipAction::saveAs, writtenFile ("take.wav", 4800, 4800), 48000.0), "Saved take.wav", false },
        { "save as cut short", ClipOutcome::of (ClipAction::saveAs, writtenFile ("take.wav", 148800, 340800), 48000.0),
          "Saved 3.1 s of 7.1 s: the loop overwrote the rest", true },
        { "save as cut short by a sliver", ClipOutcome::of (ClipAction::saveAs, writtenFile ("take.wav", 47990, 48000), 48000.0),
          "Saved 1.000 s of 1.000 s: the loop overwrote the rest", true },
        { "save as cut short by hundredths", ClipOutcome::of (ClipAction::saveAs, writtenFile ("take.wav", 47000, 48000), 48000.0),
          "Saved 0.98 s of 1.00 s: the loop overwrote the rest", true },
        { "save as with nothing left", ClipOutcome::of (ClipAction::saveAs, { {}, Failure::none, {} }, 48000.0),
          "Clip not written: nothing left to save", true },
        { "save as on a full disk", ClipOutcome::of (ClipAction::saveAs, { {}, Failure::diskFull, {} }, 48000.0),
          "Clip not written: disk full", true },
        { "history save as overtaken", ClipOutcome::notWritten (ClipAction::saveAs, Failure::overtaken),
          "Clip not written: the loop overwrote it", true },
        { "history save as, file gone", ClipOutcome::notWritten (ClipAction::saveAs, Failure::sourceGone),
          "Clip not written: its auto-save file is gone", true },

        { "drag-out written", ClipOutcome::of (ClipAction::dragOut, writtenFile ("take.wav", 4800, 4800), 48000.0), "", false },
        { "drag-out cut short", ClipOutcome::of (ClipAction::dragOut, writtenFile ("take.wav", 10, 4800), 48000.0), "", true },
        { "drag-out of nothing", ClipOutcome::notWritten (ClipAction::dragOut, Failure::none), "", true },
        { "drag-out on a full disk", ClipOutcome::notWritten (ClipAction::dragOut, Failure::diskFull), "Clip not written: disk full", true },
        { "drag-out, folder not writable", ClipOutcome::notWritten (ClipAction::dragOut, Failure::notWritable),
          "Clip not written: folder not writable", true },
        { "drag-out from history, file gone", ClipOutcome::notWritten (ClipAction::dragOut, Failure::sourceGone),
          "Clip not written: its auto-save file is gone", true },

        { "save last written", ClipOutcome::savedLast (ClipAction::saveLast, 30.0, false, 0.0, "Retrograb_1.wav"),
          "Saved last 30 s: Retrograb_1.wav", false },
        { "save last of the whole loop", ClipOutcome::savedLast (ClipAction::saveLast, 90.0, true, 0.0, "Retrograb_1.wav"),
          "Saved the whole loop (90 s): Retrograb_1.wav", false },
        { "save last, some lost", ClipOutcome::savedLast (ClipAction::saveLast, 9.62, false, 0.377, "a.wav"),
          "Saved last 9.62 s (the loop overwrote the 377 ms before it): a.wav", true },
        { "whole loop, some lost", ClipOutcome::savedLast (ClipAction::saveLast, 8.0, true, 2.0, "a.wav"),
          "Saved the whole loop (8 s; the loop overwrote the 2 s before it): a.wav", true },
        { "save last of nothing", ClipOutcome::notWritten (ClipAction::saveLast, Failure::none), "Clip not written: nothing captured yet", true },
        { "save last after a reset", ClipOutcome::notWritten (ClipAction::saveLast, Failure::loopReset),
          "Clip not written: the loop was reset", true },
        { "save last on a full disk", ClipOutcome::notWritten (ClipAction::saveLast, Failure::diskFull), "Clip not written: disk full", true },
        { "save last overtaken", ClipOutcome::notWritten (ClipAction::saveLast, Failure::overtaken),
          "Clip not written: the loop overwrote it", true },
        { "too many saves", ClipOutcome::refused (ClipAction::saveLast, Result::tooManySaves),
          "Clip not written: at most 4 saves in 10 s", true },
        { "saves still busy", ClipOutcome::refused (ClipAction::saveLast, Result::savesStillBusy),
          "Clip not written: the saves before it are still being written", true },

        { "history clip written", ClipOutcome::savedLast (ClipAction::historyClip, 60.0, false, 0.0, "h.wav"), "Saved last 1 min: h.wav", false },
        { "history clip of nothing", ClipOutcome::notWritten (ClipAction::historyClip, Failure::none),
          "Clip not written: nothing captured yet", true },
        { "history clip, file gone", ClipOutcome::notWritten (ClipAction::historyClip, Failure::sourceGone),
          "Clip not written: its auto-save file is gone", true },
        { "history clip, disk almost full", ClipOutcome::notWritten (ClipAction::historyClip, Failure::lowDiskSpace),
          "Clip not written: disk almost full", true },
    };
    for (const auto& c : cases)
    {
        // EXPECT rather than ASSERT lets the loop go on, so one wrong wording does not hide the
        // rows after it.
        EXPECT_EQ (c.outcome.message(), juce::String (c.text)) << c.what;
        EXPECT_EQ (c.outcome.failed(), c.failed) << c.what;
    }
}

// A failure the strip names means no file was left; a clip cut short left one.
TEST (ClipActions, OnlyWrittenClipsLeaveAFile)
{
    struct Case
    {
        ClipOutcome outcome;
        bool file;
    };
    // The second and third rows are the ones to watch: 5 of 10 frames held, and half a second lost
    // before the clip, still count as a written file. Code that took failed() to mean "no file"
    // would be wrong for both.
    const Case cases[] = {
        { ClipOutcome::of (ClipAction::saveAs, writtenFile ("a.wav", 10, 10), 48000.0), true },
        { ClipOutcome::of (ClipAction::saveAs, writtenFile ("a.wav", 5, 10), 48000.0), true },
        { ClipOutcome::savedLast (ClipAction::saveLast, 1.0, false, 0.5, "a.wav"), true },
        { ClipOutcome::notWritten (ClipAction::saveAs, Failure::writeError), false },
        { ClipOutcome::notWritten (ClipAction::dragOut, Failure::none), false },
        { ClipOutcome::refused (ClipAction::saveLast, Result::tooManySaves), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.outcome.wroteFile(), c.file) << c.outcome.message();
}
