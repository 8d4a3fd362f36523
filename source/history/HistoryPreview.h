#pragma once

#include "HistoryClip.h"
#include "history/FileFrames.h"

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
        from the ring, as in the loop view.) When the files run out where the
        ring goes on with the same run, the audio thread plays on from the
        ring, frame for frame, within the same block.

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

        /** Message thread: plays the spans of timeline's files in order, then
            the ring's spans that follow them. */
        void play (const Timeline& timeline, const std::vector<Span>& spans);
        /** Message thread: silence from the next block on. */
        void stop();
        /** True from play until stopped or played out (or a file failed). */
        bool isPlaying() const noexcept;
        /** The preview playing now ended early: one of its files went away or changed. */
        bool failed() const noexcept;
        /** Frames of the current preview the audio thread has played. */
        juce::int64 framesPlayed() const noexcept { return played.load (std::memory_order_relaxed); }

        /** The capture ring as the audio thread sees it. */
        struct RingTap
        {
            const juce::AudioBuffer<float>& ring;
            juce::int64 writeCounter = 0;
            int generation = 0;
        };

        /** Audio thread: adds the next frames of the preview to buffer. */
        void mix (juce::AudioBuffer<float>& buffer, const RingTap& ring) noexcept;

        /** Called on the reader thread before each read from a file; tests set
            it before the first play to stand in for a slow disk. */
        std::function<void()> beforeRead;

    private:
        struct Piece
        {
            FileEntry file;
            juce::int64 from = 0, frames = 0;
        };

        void run() override;
        enum class Read
        {
            more,
            done,
            failed
        };
        /** Reads the next frames of the job into the queue. */
        Read readNext();
        /** Audio thread: mixes ring frames of the ring part into buffer from
            frame offset; false once the part is played out or overwritten. */
        bool mixRing (juce::AudioBuffer<float>& buffer, int offset, const RingTap& ring) noexcept;

        juce::AbstractFifo fifo { queueFrames };
        juce::AudioBuffer<float> queue { 2, queueFrames };

        std::mutex jobLock;
        std::vector<Piece> pendingPieces;
        /** Ring frames [from, to) of a generation that follow the files. */
        struct RingPart
        {
            juce::int64 from = -1, to = -1;
            int generation = 0;
        };
        RingPart pendingRing;
        juce::uint32 pendingId = 0;

        /** The ring part of the job the reader read out, published with
            readOutJob; the audio thread's place in it. */
        std::atomic<juce::int64> ringFrom { -1 }, ringTo { -1 };
        std::atomic<int> ringGeneration { 0 };
        juce::int64 ringPos = -1;
        juce::uint32 ringJob = 0;

        /** The preview wanted (0 for none), the one the reader writes and the
            one the audio thread plays; and the one read out in full. */
        std::atomic<juce::uint32> activeJob { 0 }, producerJob { 0 }, consumerJob { 0 }, readOutJob { 0 }, endedJob { 0 }, failedJob { 0 };
        std::atomic<juce::int64> played { 0 };
        juce::uint32 nextId = 0;

        // Reader thread only.
        std::vector<Piece> pieces;
        RingPart ringPart;
        size_t pieceIndex = 0;
        juce::int64 pieceDone = 0;
        std::unique_ptr<FileFrames> reader;
        const FileEntry* readerEntry = nullptr;
        juce::AudioBuffer<float> scratch { 2, readFrames };
    };
}
