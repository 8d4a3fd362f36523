/*
 * Builds the outcome of a clip request and puts it into words. The factories start from a default
 * ClipOutcome and fill in just the fields their result needs; message() then picks a sentence by
 * result first and by action second, so a field left at its default must not be read for that
 * pair. Whoever shows the outcome needs no further knowledge of clips or rates, since frames have
 * become seconds by then.
 */
#include "ClipActions.h"

#include "SaveLast.h"

namespace retrograb::control
{
    namespace
    {
        /** "3.1 s of 7.1 s", with as many decimals as it takes for the two to differ. */
        juce::String ofAsked (double seconds, double askedSeconds)
        {
            // Adds decimals only while both lengths print alike: 7.11 and 7.14 both give "7.1", so
            // they are shown as "7.11 s of 7.14 s". It stops at three, so lengths closer than that
            // can still read the same.
            int decimals = 1;
            while (decimals < 3 && juce::String (seconds, decimals) == juce::String (askedSeconds, decimals))
                ++decimals;
            return juce::String (seconds, decimals) + " s of " + juce::String (askedSeconds, decimals) + " s";
        }

        /** "the loop overwrote the 377 ms before it": rounded to hundredths, so even a sliver is said in ms. */
        juce::String lostBefore (double lostSeconds)
        {
            // Zeros and the point are trimmed in two steps: 0.1 s gives "100.00", then "100.",
            // then "100". Trimming both characters in one go would eat the zeros before the point
            // as well and leave "1".
            return "the loop overwrote the "
                   + (lostSeconds < 1.0 ? juce::String (lostSeconds * 1000.0, 2).trimCharactersAtEnd ("0").trimCharactersAtEnd (".") + " ms"
                                        : lengthLabel (lostSeconds))
                   + " before it";
        }

        bool isSaveLast (ClipAction action) noexcept
        {
            return action == ClipAction::saveLast || action == ClipAction::historyClip;
        }
    }

    ClipOutcome ClipOutcome::written (ClipAction action, const juce::String& fileName)
    {
        ClipOutcome o;
        o.action = action;
        o.result = Result::written;
        o.fileName = fileName;
        return o;
    }

    ClipOutcome ClipOutcome::savedLast (ClipAction action, double seconds, bool wholeLoop, double lostSeconds, const juce::String& fileName)
    {
        // Starts as a plain written outcome and becomes cutShort as soon as anything was lost; a
        // negative loss counts as none. askedSeconds stays 0 here, which message() allows for by
        // handling Save Last before the general cut-short sentence.
        auto o = written (action, fileName);
        o.seconds = seconds;
        o.wholeLoop = wholeLoop;
        o.lostSeconds = juce::jmax (0.0, lostSeconds);
        if (o.lostSeconds > 0.0)
            o.result = Result::cutShort;
        return o;
    }

    ClipOutcome ClipOutcome::cutShort (ClipAction action, double seconds, double askedSeconds, const juce::String& fileName)
    {
        auto o = written (action, fileName);
        o.result = Result::cutShort;
        o.seconds = seconds;
        o.askedSeconds = askedSeconds;
        return o;
    }

    ClipOutcome ClipOutcome::notWritten (ClipAction action, files::Failure failure)
    {
        ClipOutcome o;
        o.action = action;
        // Keeps the two results apart for message(): describe() is asked only about a real
        // failure, while none gets wording that depends on the action.
        o.result = failure == files::Failure::none ? Result::nothingToSave : Result::notWritten;
        o.failure = failure;
        return o;
    }

    ClipOutcome ClipOutcome::refused (ClipAction action, Result why)
    {
        ClipOutcome o;
        o.action = action;
        o.result = why;
        return o;
    }

    ClipOutcome ClipOutcome::of (ClipAction action, const clip::Result& result, double rate)
    {
        if (! result.written())
            return notWritten (action, result.failure);
        // Compared in whole frames, so rounding cannot make a full clip look short. At 48000 Hz,
        // 96000 frames saved of 144000 asked become 2 s of 3 s. The rate check keeps the division
        // from running on zero.
        const auto saved = result.frames.length(), asked = result.asked.length();
        if (saved < asked && rate > 0.0)
            return cutShort (action, (double) saved / rate, (double) asked / rate, result.file.getFileName());
        return written (action, result.file.getFileName());
    }

    // Every word the strip says of a clip.
    juce::String ClipOutcome::message() const
    {
        const juce::String notWrittenBecause ("Clip not written: ");
        switch (result)
        {
            case Result::written:
            case Result::cutShort:
                if (action == ClipAction::dragOut)
                    return {}; // the drag itself shows it
                // Has to come before the cutShort test below, because a Save Last that lost frames
                // is cutShort too but carries lostSeconds instead of askedSeconds.
                if (isSaveLast (action))
                {
                    const auto length = lengthLabel (seconds);
                    const auto lost = lostSeconds > 0.0 ? lostBefore (lostSeconds) : juce::String();
                    if (wholeLoop)
                        return "Saved the whole loop (" + length + (lost.isNotEmpty() ? "; " + lost : juce::String()) + "): " + fileName;
                    return "Saved last " + length + (lost.isNotEmpty() ? " (" + lost + ")" : juce::String()) + ": " + fileName;
                }
                if (result == Result::cutShort)
                    return "Saved " + ofAsked (seconds, askedSeconds) + ": the loop overwrote the rest";
                return "Saved " + fileName;

            case Result::notWritten:
                return notWrittenBecause + files::describe (failure);

            case Result::nothingToSave:
                if (action == ClipAction::dragOut)
                    return {}; // an empty drag is no gesture worth a word
                return notWrittenBecause + (action == ClipAction::saveAs ? "nothing left to save" : "nothing captured yet");

            case Result::tooManySaves:
                // Worded from the same constants that set up the save limiter in HandsFree, so the
                // sentence follows when the limit is changed.
                return notWrittenBecause + "at most " + juce::String (savesPerWindow) + " saves in " + lengthLabel (saveWindowMs / 1000.0);

            case Result::savesStillBusy:
                return notWrittenBecause + "the saves before it are still being written";
        }
        return {};
    }
}
