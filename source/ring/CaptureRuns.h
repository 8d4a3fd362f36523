#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <vector>

namespace retrograb::ring
{
    /** Where capture began again after a break in time (a pause, a stalled
        device, a new ring): the first absolute frame after it, the ring it was
        captured into, and the wall clock (ms since 1970) when it was played. */
    struct RunStart
    {
        juce::int64 frame = 0;
        int generation = 0;
        double wallMs = 0.0;
    };

    /** The latest run starts, written by the audio thread and read anywhere:
        what splits the ring into stretches that are continuous in time. The
        writer never waits; a reader retries an entry the writer was changing. */
    class CaptureRuns
    {
    public:
        static constexpr int capacity = 64;
        /** A block played this much later than the frames since the run
            began say starts a new run: the device stalled. Blocks coming
            faster than real time (an offline bounce) stay in their run. */
        static constexpr double stallMs = 1000.0;

        /** Audio thread, for each captured block: records a new run when the
            block does not follow on from the last one in frames, ring or
            time; true when it did. */
        bool noteBlock (juce::int64 frame, int generation, double wallMs, double rate) noexcept
        {
            const bool follows = started && generation == lastGeneration && frame == nextFrame
                                 && rate > 0.0 && wallMs - (runWallMs + (double) (frame - runFrame) * 1000.0 / rate) < stallMs;
            if (! follows)
            {
                push ({ frame, generation, wallMs });
                runFrame = frame;
                runWallMs = wallMs;
                started = true;
            }
            lastGeneration = generation;
            nextFrame = frame; // the caller adds the block's length with advance()
            return ! follows;
        }

        /** Audio thread, after the block's frames were captured. */
        void advance (int numFrames) noexcept { nextFrame += numFrames; }

        /** Audio thread: the next block starts a run whatever it follows (after a pause). */
        void breakRun() noexcept { started = false; }

        /** Any thread: the run starts still recorded, oldest first. */
        std::vector<RunStart> read() const
        {
            std::vector<RunStart> result;
            const auto count = written.load (std::memory_order_acquire);
            const auto first = count > (juce::uint64) capacity ? count - (juce::uint64) capacity : 0;
            result.reserve ((size_t) (count - first));
            for (auto i = first; i < count; ++i)
            {
                const auto& e = entries[(size_t) (i % capacity)];
                for (int attempt = 0; attempt < 4; ++attempt)
                {
                    const auto before = e.sequence.load (std::memory_order_acquire);
                    RunStart r { e.frame.load (std::memory_order_relaxed), e.generation.load (std::memory_order_relaxed),
                                 e.wallMs.load (std::memory_order_relaxed) };
                    std::atomic_thread_fence (std::memory_order_acquire);
                    if (before == i * 2 + 2 && e.sequence.load (std::memory_order_relaxed) == before)
                    {
                        result.push_back (r);
                        break;
                    }
                }
            }
            return result;
        }

    private:
        struct Entry
        {
            // 2i+1 while entry i is written, 2i+2 once it is complete.
            std::atomic<juce::uint64> sequence { 0 };
            std::atomic<juce::int64> frame { 0 };
            std::atomic<int> generation { 0 };
            std::atomic<double> wallMs { 0.0 };
        };

        void push (RunStart r) noexcept
        {
            const auto i = written.load (std::memory_order_relaxed);
            auto& e = entries[(size_t) (i % capacity)];
            e.sequence.store (i * 2 + 1, std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_release);
            e.frame.store (r.frame, std::memory_order_relaxed);
            e.generation.store (r.generation, std::memory_order_relaxed);
            e.wallMs.store (r.wallMs, std::memory_order_relaxed);
            e.sequence.store (i * 2 + 2, std::memory_order_release);
            written.store (i + 1, std::memory_order_release);
        }

        std::array<Entry, capacity> entries;
        std::atomic<juce::uint64> written { 0 };

        // Audio thread only.
        bool started = false;
        int lastGeneration = 0;
        juce::int64 nextFrame = 0, runFrame = 0;
        double runWallMs = 0.0;
    };
}
