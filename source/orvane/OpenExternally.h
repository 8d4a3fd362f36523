#pragma once

#include <juce_core/juce_core.h>

namespace orvane
{
    /** Hands a web address, a local page or a folder to the desktop's default
        application without waiting for it. The text may come from outside (a
        shared project's folder, a news link), so it goes to the desktop's
        opener (xdg-open on Linux, open on macOS) as one argument with no shell
        in between; JUCE's own launchers on Linux paste it into a /bin/sh
        command line. Text starting with '-' is refused, as an option would be.
        Returns false when nothing could be started. */
    bool openExternally (const juce::String& target);

    /** The full path of an executable named name on the search path (absolute
        entries only), or an empty string. Exposed for tests. */
    juce::String findOnSearchPath (const juce::String& name);
}
