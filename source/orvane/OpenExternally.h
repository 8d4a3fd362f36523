#pragma once

#include <juce_core/juce_core.h>

namespace orvane
{
    /** Hands a web address, a local page or a folder to the desktop's default
        application without waiting for it. The text may come from outside (a
        shared project's folder, a news link), so on Linux it goes to xdg-open
        as one argument with no shell in between; JUCE's own launchers there
        paste it into a /bin/sh command line. Returns false when nothing could
        be started. */
    bool openExternally (const juce::String& target);

    /** The full path of an executable named name on the search path, or an
        empty string. Exposed for tests. */
    juce::String findOnSearchPath (const juce::String& name);
}
