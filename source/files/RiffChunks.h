#pragma once

#include "FileHandle.h"

#include <cstring>
#include <functional>

namespace retrograb::files::riff
{
    /** The most chunks a walk looks at: a file of ours has a handful before
        its samples, so a file with more is not worth reading further. */
    inline constexpr int maxChunksWalked = 64;

    /** Far more than any chunk a writer puts before the samples; JUCE's
        reader allocates what a chunk claims, so nothing bigger reaches it. */
    inline constexpr juce::int64 maxHeaderChunkBytes = 1 << 20;

    inline juce::uint32 le32 (const unsigned char* p) noexcept
    {
        return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
    }

    inline int le16 (const unsigned char* p) noexcept { return p[0] | (p[1] << 8); }

    /** One chunk's header as the file has it; nothing of its body is read. */
    struct Chunk
    {
        char id[4] {};
        /** Where its 8-byte header starts. */
        juce::int64 start = 0;
        /** Its size as the header claims, which may run past the end. */
        juce::int64 size = 0;

        juce::int64 body() const noexcept { return start + 8; }
        /** Where the next chunk starts: an odd-sized chunk is followed by a pad byte. */
        juce::int64 next() const noexcept { return body() + size + (size & 1); }
        bool is (const char* fourCC) const noexcept { return std::memcmp (id, fourCC, 4) == 0; }
    };

    /** Why a walk ended. */
    enum class WalkEnd
    {
        /** No RIFF/WAVE header: nothing was visited. */
        notWave,
        /** A chunk header inside the file could not be read. */
        unreadable,
        /** The visitor asked to stop. */
        stopped,
        /** The end of the file or maxChunksWalked came first. */
        exhausted,
        /** A chunk before "data" claims more than maxHeaderChunkBytes or runs
            past the end (only when the walk checks header chunks). */
        badHeaderChunk,
    };

    enum class Checks
    {
        none,
        /** Every chunk but "data" must fit in the file and in maxHeaderChunkBytes;
            it is checked before the visitor sees it. */
        headerChunks,
    };

    /** Reads up to bytes at position; the count read, -1 on error (as FileHandle::readAt). */
    using ReadAt = std::function<juce::int64 (juce::int64 position, void* dest, size_t bytes)>;

    /** Gets each chunk in turn; false stops the walk. */
    using Visitor = std::function<bool (const Chunk&)>;

    /** The one bounded walk over a WAV file's chunks, from the RIFF/WAVE header
        on, never further than size bytes nor maxChunksWalked chunks. */
    WalkEnd forEachChunk (const ReadAt& read, juce::int64 size, const Visitor& visit, Checks checks = Checks::none);

    /** The same over an open file of size bytes. */
    WalkEnd forEachChunk (const FileHandle& file, juce::int64 size, const Visitor& visit, Checks checks = Checks::none);

    /** The same over bytes in memory. */
    WalkEnd forEachChunk (const unsigned char* bytes, juce::int64 size, const Visitor& visit, Checks checks = Checks::none);
}
