#pragma once

/** Counts heap allocations and mutex locks made by the calling thread while a
    guard is alive, by interposing the C library's entry points. */
namespace rtguard
{
    struct Counts
    {
        long allocations = 0;
        long locks = 0;
    };

    class ScopedWatch
    {
    public:
        ScopedWatch();
        ~ScopedWatch();
        /** What this thread did since the watch started. */
        Counts counts() const;
    };
}
