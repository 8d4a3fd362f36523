/*
 * Replaces the allocation and mutex-locking functions for the whole program with versions that
 * count a call when the calling thread is being watched, then pass it on. ScopedWatch zeroes and
 * switches on the thread's counters, and its destructor switches them off.
 */
#include "RealtimeGuard.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>

extern "C"
{
    // Called directly because looking up malloc through dlsym could itself allocate and recurse.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
    // Per thread, so work on other threads is not counted.
    thread_local bool watching = false;
    thread_local rtguard::Counts counted;

    inline void noteAllocation()
    {
        if (watching)
            ++counted.allocations;
    }
}

// These definitions in the executable take precedence over the C library's.
extern "C"
{
    void* malloc (size_t n)
    {
        noteAllocation();
        return __libc_malloc (n);
    }

    void* calloc (size_t n, size_t size)
    {
        noteAllocation();
        return __libc_calloc (n, size);
    }

    void* realloc (void* p, size_t n)
    {
        noteAllocation();
        return __libc_realloc (p, n);
    }

    int posix_memalign (void** out, size_t alignment, size_t n)
    {
        noteAllocation();
        *out = __libc_memalign (alignment, n);
        return *out != nullptr ? 0 : 12;
    }

    void* aligned_alloc (size_t alignment, size_t n)
    {
        noteAllocation();
        return __libc_memalign (alignment, n);
    }

    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        using Fn = int (*) (pthread_mutex_t*);
        // RTLD_NEXT finds the definition after this one; a plain lookup would return this function
        // and recurse.
        static Fn real = (Fn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
        if (watching)
            ++counted.locks;
        return real (m);
    }

    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        using Fn = int (*) (pthread_mutex_t*);
        static Fn real = (Fn) dlsym (RTLD_NEXT, "pthread_mutex_trylock");
        // Attempts count even when the mutex is not obtained.
        if (watching)
            ++counted.locks;
        return real (m);
    }
}

namespace rtguard
{
    ScopedWatch::ScopedWatch()
    {
        // Watches on one thread must not nest: an inner one clears the outer's counts and ends its
        // watching.
        counted = {};
        watching = true;
    }

    ScopedWatch::~ScopedWatch() { watching = false; }

    Counts ScopedWatch::counts() const { return counted; }
}
