#pragma once

#include "HistoryClip.h"
#include "files/FileFrames.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace retrograb::history
{
    /**
        The Alt preview of audio the auto-save files hold. A reader thread
        reads ahead from the files into a lock-free queue, and the audio
        thread only takes frames from that queue: it never touches a file,
        never waits and never allocates. (Audio only the ring holds plays
        from the ring, as in the loop view.)

        A new preview or a stop takes effect at the audio thread's next block:
        frames queued for the old one are dropped there, and the reader writes
        nothing for the new one until they are.
    */
    class HistoryPreview : private juce::Thread
    {
    public:
        /** Frames read ahead: enough for a reader woken late or a slow disk. */
        static constexpr int queueFrames = 1 << 17;
        static constexpr int readFrames = 4096;

        HistoryPreview();
        ~HistoryPreview() override;

        /** Message thread: plays the spans of timeline's files in order, up
            to the first span only the ring holds. */
        void play (const Timeline& timeline, const std::vector<Span>& spans);
        /** Message thread: silence from the next block on. */
        void stop();
        /** True from play until stopped or played out (or a file failed). */
        bool isPlaying() const noexcept;
        /** Frames of the current preview the audio thread has played. */
        juce::int64 framesPlayed() const noexcept { return played.load (std::memory_order_relaxed); }

        /** Audio thread: adds the next frames of the preview to buffer. */
        void mix (juce::AudioBuffer<float>& buffer) noexcept;

    private:
        struct Piece
        {
            FileEntry file;
            juce::int64 from = 0, frames = 0;
        };

        void run() override;
        /** Reads the next frames of the job into the queue; false when it is over. */
        bool readNext();

        juce::AbstractFifo fifo { queueFrames };
        juce::AudioBuffer<float> queue { 2, queueFrames };

        std::mutex jobLock;
        std::vector<Piece> pendingPieces;
        juce::uint32 pendingId = 0;

        /** The preview wanted (0 for none), the one the reader writes and the
            one the audio thread plays; and the one read out in full. */
        std::atomic<juce::uint32> activeJob { 0 }, producerJob { 0 }, consumerJob { 0 }, readOutJob { 0 }, endedJob { 0 };
        std::atomic<juce::int64> played { 0 };
        juce::uint32 nextId = 0;

        // Reader thread only.
        std::vector<Piece> pieces;
        size_t pieceIndex = 0;
        juce::int64 pieceDone = 0;
        std::unique_ptr<FileFrames> reader;
        const FileEntry* readerEntry = nullptr;
        juce::AudioBuffer<float> scratch { 2, readFrames };
    };
}
