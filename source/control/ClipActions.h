#pragma once

#include "clip/ClipExport.h"
#include "files/RecordingFiles.h"

#include <juce_core/juce_core.h>

namespace retrograb::control
{
    /** What the user did to get a clip: each says its results in its own way
        (a drag-out that starts says nothing; a Save Last names its length). */
    enum class ClipAction
    {
        dragOut,
        saveAs,
        saveLast,
        historyClip // a Save Last served from the auto-saved history
    };

    /** Every way a clip can end, with what the strip says of it. The words
        for all of them are in one place (message()), so a drag-out, Save As,
        a hands-free save and the History view say the same thing alike. */
    struct ClipOutcome
    {
        enum class Result
        {
            written,       // the whole clip asked for
            cutShort,      // written, but the loop overwrote part of it first
            notWritten,    // failed for `failure`
            nothingToSave, // nothing (left) in the span asked for
            tooManySaves,  // over the trigger save limit
            savesStillBusy // the saves before it fill the queue
        };

        ClipAction action = ClipAction::saveAs;
        Result result = Result::nothingToSave;
        files::Failure failure = files::Failure::none;
        juce::String fileName;
        double seconds = 0.0;      // the length written
        double askedSeconds = 0.0; // what was asked (cut short)
        double lostSeconds = 0.0;  // what the loop took before a Save Last could copy it
        bool wholeLoop = false;

        static ClipOutcome written (ClipAction action, const juce::String& fileName);
        /** A Save Last written: its length, whether it was the whole loop, and what was lost first. */
        static ClipOutcome savedLast (ClipAction action, double seconds, bool wholeLoop, double lostSeconds, const juce::String& fileName);
        static ClipOutcome cutShort (ClipAction action, double seconds, double askedSeconds, const juce::String& fileName);
        /** Failure::none is "nothing to save". */
        static ClipOutcome notWritten (ClipAction action, files::Failure failure);
        static ClipOutcome refused (ClipAction action, Result why);
        /** A clip::Result as the action that asked for it reads it (frames at `rate`). */
        static ClipOutcome of (ClipAction action, const clip::Result& result, double rate);

        /** The strip's words for it; empty when nothing is to be said. */
        juce::String message() const;
        /** Said as a failure: not written, or not what was asked. */
        bool failed() const noexcept { return result != Result::written; }
        /** A file was left on disk. */
        bool wroteFile() const noexcept { return result == Result::written || result == Result::cutShort; }
    };
}
