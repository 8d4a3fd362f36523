#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace orvane
{
    /** Hands a web address, a local page or a folder to the desktop's default
        application. The text may come from outside (a shared project's folder,
        a news link), so it goes to the desktop's opener (xdg-open on Linux,
        open on macOS) as one argument with no shell in between; JUCE's own
        launchers on Linux paste it into a /bin/sh command line. Text starting
        with '-' is refused, as an option would be.

        onDone is called once with whether it opened: on the message thread
        when the opener has finished (it may stay for a while), or at once on
        the calling thread when that is already known, as when nothing could be
        started. Callers that may be gone by then guard what it touches.
        Returns false when nothing could be started. */
    bool openExternally (const juce::String& target, std::function<void (bool opened)> onDone = {});

    /** The full path of an executable named name on the search path (absolute
        entries only), or an empty string. Exposed for tests. */
    juce::String findOnSearchPath (const juce::String& name);
}
