/*
 * Walks the chunks of a WAV file through a read callback. The file and memory overloads wrap their
 * source as that callback, so the same loop and limits serve both; the visitor gets chunk headers
 * and steers the walk by what it returns.
 */
#include "RiffChunks.h"

namespace retrograb::files::riff
{
    WalkEnd forEachChunk (const ReadAt& read, juce::int64 size, const Visitor& visit, Checks checks)
    {
        unsigned char header[12];
        if (size < 12 || read (0, header, 12) != 12 || std::memcmp (header, "RIFF", 4) != 0 || std::memcmp (header + 8, "WAVE", 4) != 0)
            return WalkEnd::notWave;

        juce::int64 position = 12;
        for (int i = 0; i < maxChunksWalked && position + 8 <= size; ++i)
        {
            unsigned char bytes[8];
            if (read (position, bytes, 8) != 8)
                return WalkEnd::unreadable;

            Chunk chunk;
            std::memcpy (chunk.id, bytes, 4);
            chunk.start = position;
            chunk.size = (juce::int64) le32 (bytes + 4);

            // Comes before the visitor, which may allocate what a header claims. In a file of 1000
            // bytes, a chunk at 12 has its body at 20: size 980 passes, 981 ends the walk.
            if (checks == Checks::headerChunks && ! chunk.is ("data")
                && (chunk.size > maxHeaderChunkBytes || chunk.body() + chunk.size > size))
                return WalkEnd::badHeaderChunk;

            if (! visit (chunk))
                return WalkEnd::stopped;

            // Even an empty chunk moves the walk on by 8 bytes. Size 5 at 12 leads to 20 + 5 + 1 =
            // 26.
            position = chunk.next();
        }
        return WalkEnd::exhausted;
    }

    WalkEnd forEachChunk (const FileHandle& file, juce::int64 size, const Visitor& visit, Checks checks)
    {
        return forEachChunk ([&file] (juce::int64 position, void* dest, size_t bytes) { return file.readAt (position, dest, bytes); },
                             size, visit, checks);
    }

    WalkEnd forEachChunk (const unsigned char* data, juce::int64 size, const Visitor& visit, Checks checks)
    {
        const ReadAt read = [data, size] (juce::int64 position, void* dest, size_t bytes) -> juce::int64 {
            if (position < 0 || position > size)
                return -1;
            // A read across the end is cut to what is left, so the copy stays inside the block.
            const auto n = juce::jmin ((juce::int64) bytes, size - position);
            std::memcpy (dest, data + position, (size_t) n);
            return n;
        };
        return forEachChunk (read, size, visit, checks);
    }
}
