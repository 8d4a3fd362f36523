/*
 * Measures the space left on the filesystem behind a path and decides whether a planned write
 * would eat into a reserve. A caller passes the result of diskSpaceAt to leavesFree together with
 * one of the two floor functions.
 */
#include "DiskSpace.h"

#include <cmath>

#if JUCE_LINUX || JUCE_BSD || JUCE_MAC
 #include <sys/statvfs.h>
 #define RETROGRAB_POSIX_SPACE 1
#endif

namespace retrograb::files
{
    std::optional<DiskSpace> diskSpaceAt (const juce::File& path)
    {
        // A folder made on first use (the clips folder) is asked for by its parent.
        auto at = path;
        // The root is its own parent, so the second test ends the climb even when nothing on the
        // way exists.
        while (! at.exists() && at != at.getParentDirectory())
            at = at.getParentDirectory();

#if RETROGRAB_POSIX_SPACE
        struct statvfs s
        {
        };
        if (::statvfs (at.getFullPathName().toRawUTF8(), &s) != 0 || s.f_blocks == 0)
            return std::nullopt;
        // f_bavail, not f_bfree: the blocks kept for root are not this user's to fill.
        const auto unit = (juce::int64) (s.f_frsize != 0 ? s.f_frsize : s.f_bsize);
        return DiskSpace { (juce::int64) s.f_bavail * unit, (juce::int64) s.f_blocks * unit };
#else
        const auto total = at.getVolumeTotalSize();
        if (total <= 0)
            return std::nullopt;
        return DiskSpace { at.getBytesFreeOnVolume(), total };
#endif
    }

    juce::int64 clipFloor (juce::int64 total) noexcept
    {
        return (juce::int64) std::ceil ((double) total * clipFloorShare);
    }

    juce::int64 autoSaveFloor (juce::int64 total) noexcept
    {
        constexpr juce::int64 least = 64ll << 20, most = 4ll << 30;
        const auto share = (juce::int64) std::ceil ((double) total * 0.01);
        // For 2 GiB, 1 % is about 20 MiB and is raised to 64 MiB, but half the clips' floor is
        // about 51 MiB, so that wins.
        return juce::jmin (juce::jlimit (least, most, share), clipFloor (total) / 2);
    }

    bool leavesFree (const std::optional<DiskSpace>& space, juce::int64 bytes, juce::int64 (*floor) (juce::int64) noexcept) noexcept
    {
        if (! space.has_value())
            return true;
        return space->available - juce::jmax<juce::int64> (0, bytes) >= floor (space->total);
    }
}
