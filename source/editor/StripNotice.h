#pragma once

#include <juce_core/juce_core.h>

namespace retrograb
{
    /** What a notice tells: something done (in the theme's ink, fading), or
        something that failed (in red, kept until it was seen). */
    enum class NoticeKind
    {
        done,
        failed
    };

    /** A short message on the strip answering an event: a clip saved, a
        folder that could not be opened. Times are milliseconds of any steady clock.

        A done notice stays for doneMs and fades out over fadeMs. A failure is
        an event with nothing to say when it stops holding, and a hands-free
        one comes while the user looks at the instrument: it stays until the
        next notice, or until the user acts in the window (a press, a key)
        once it has been up for seenMs, so an action already under way when
        it came does not take it away unseen. */
    class StripNotice
    {
    public:
        static constexpr double doneMs = 4000.0;
        static constexpr double fadeMs = 1000.0;
        static constexpr double seenMs = 2000.0;

        struct Shown
        {
            juce::String text;
            NoticeKind kind = NoticeKind::done;
            /** 255 but while a done notice fades. */
            juce::uint8 alpha = 255;
        };

        void show (const juce::String& message, NoticeKind noticeKind, double nowMs)
        {
            text = message;
            kind = noticeKind;
            since = nowMs;
        }

        void clear() { text.clear(); }

        /** The user did something in the window at nowMs. */
        void userActed (double nowMs)
        {
            if (kind == NoticeKind::failed && nowMs - since >= seenMs)
                clear();
        }

        /** The notice as it shows at nowMs; an empty text when none does. */
        Shown at (double nowMs) const
        {
            if (text.isEmpty())
                return {};
            if (kind == NoticeKind::failed)
                return { text, kind, 255 };

            const double age = nowMs - since;
            if (age >= doneMs + fadeMs)
                return {};
            const double left = age <= doneMs ? 1.0 : 1.0 - (age - doneMs) / fadeMs;
            return { text, kind, (juce::uint8) juce::jlimit (1, 255, juce::roundToInt (left * 255.0)) };
        }

    private:
        juce::String text;
        NoticeKind kind = NoticeKind::done;
        double since = 0.0;
    };
}
