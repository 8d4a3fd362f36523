#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/** How much room a filesystem has left, and how much of it our writers leave
    alone: hands-free clips and auto-save each stop at a floor of their own
    rather than fill a disk the whole system needs. */
namespace retrograb::files
{
    /** What a filesystem holds and what this user may still write to it, in bytes. */
    struct DiskSpace
    {
        juce::int64 available = 0;
        juce::int64 total = 0;
    };

    /** The filesystem that holds path (or, while path does not exist yet, its
        nearest existing parent): statvfs where there is one. None when it
        cannot be told; writers then go on and meet a full disk as a failed write. */
    std::optional<DiskSpace> diskSpaceAt (const juce::File& path);

    /** How a writer asks, so tests can stand in a nearly full filesystem. */
    using SpaceQuery = std::function<std::optional<DiskSpace> (const juce::File&)>;

    /** A clip started by a trigger never leaves less than this share of its filesystem free. */
    constexpr double clipFloorShare = 0.05;

    /** The bytes a hands-free clip must leave free on a filesystem of total bytes. */
    juce::int64 clipFloor (juce::int64 total) noexcept;

    /** The bytes auto-save leaves free on a filesystem of total bytes: 1 %,
        at least 64 MiB and at most 4 GiB, and never more than half the clips'
        floor. Below the clips' floor, so that a flood of triggers, which stops
        at 5 %, still leaves auto-save room to go on writing; above nothing, so
        auto-save never fills the disk itself. 64 MiB because a small disk's
        1 % is less than the system needs to go on (a log, a settings file);
        4 GiB because a huge disk's 1 % is far more than that; half the clips'
        floor because on a tiny disk 64 MiB would stop auto-save before clips. */
    juce::int64 autoSaveFloor (juce::int64 total) noexcept;

    /** True when writing bytes more still leaves floor (total) bytes free;
        true too when the space is unknown. */
    bool leavesFree (const std::optional<DiskSpace>& space, juce::int64 bytes, juce::int64 (*floor) (juce::int64) noexcept) noexcept;
}
