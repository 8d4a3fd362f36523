#include "PrivateTempDir.h"

#if JUCE_LINUX || JUCE_BSD
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace retrograb::files
{
#if JUCE_LINUX || JUCE_BSD
    bool isPrivateDirectory (const juce::File& dir)
    {
        struct stat info
        {
        };
        if (::lstat (dir.getFullPathName().toRawUTF8(), &info) != 0)
            return false;

        if (! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
            return false;

        if ((info.st_mode & 077) != 0 && ::chmod (dir.getFullPathName().toRawUTF8(), 0700) != 0)
            return false;

        return true;
    }

    juce::File privateFolderIn (const juce::File& parent, const juce::String& name)
    {
        if (parent == juce::File())
            return {};
        const auto dir = parent.getChildFile (name);

        // mkdir never follows a symlink that is already there; lstat then checks
        // whatever sits at that name, ours or not.
        ::mkdir (dir.getFullPathName().toRawUTF8(), 0700);
        return isPrivateDirectory (dir) ? dir : juce::File();
    }

    juce::File privateTempDirectory()
    {
        const auto shared = juce::File::getSpecialLocation (juce::File::tempDirectory);
        return privateFolderIn (shared, "retrograb-" + juce::String ((int) ::geteuid()));
    }
#else
    juce::File privateFolderIn (const juce::File& parent, const juce::String& name)
    {
        const auto dir = parent.getChildFile (name);
        return parent != juce::File() && dir.createDirectory() ? dir : juce::File();
    }

    bool isPrivateDirectory (const juce::File& dir) { return dir.isDirectory(); }

    // The system gives each user a temporary folder of their own here.
    juce::File privateTempDirectory() { return juce::File::getSpecialLocation (juce::File::tempDirectory); }
#endif
}
