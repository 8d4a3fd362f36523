#pragma once

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace testing_helpers
{
    /** Sets a file's modification time without following a symlink. */
    inline void setModified (const juce::File& f, juce::Time t)
    {
        const auto secs = t.toMilliseconds() / 1000;
        const struct timespec times[2] = { { (time_t) secs, 0 }, { (time_t) secs, 0 } };
        ::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW);
    }
}
