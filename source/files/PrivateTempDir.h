#pragma once

#include <juce_core/juce_core.h>

namespace retrograb::files
{
    /** The temporary folder for our clips and the manual page, private to the
        user. Where the system temporary folder is shared (/tmp on Linux), this
        is a child folder owned by the user with mode 0700; one that is a
        symlink or belongs to someone else is refused (a default File is
        returned), so nobody else can read, swap or redirect what we write. */
    juce::File privateTempDirectory();

    /** A child folder of parent made (when missing) and checked as the
        private temporary folder is; a default File when it cannot be had. */
    juce::File privateFolderIn (const juce::File& parent, const juce::String& name);

    /** Checks a folder is a real directory (not a symlink) owned by this user
        and closed to others, tightening our own folder when it is too open. */
    bool isPrivateDirectory (const juce::File& dir);
}
