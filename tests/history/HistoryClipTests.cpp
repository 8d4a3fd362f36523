// History clips read from the ring while the capture keeps writing it, and
// the marks they carry.
#include "history/HistoryClip.h"
#include "history/Timeline.h"
#include "ring/RingSpans.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace testing_helpers;
namespace history = retrograb::history;
namespace ring = retrograb::ring;

namespace
{
    /** A value per frame, exact in a float and distinct for millions of frames. */
    float frameValue (juce::int64 frame, int ch)
    {
        const auto v = (float) (frame % (1 << 22) + 1);
        return ch == 0 ? v : -v;
    }

    /** Writes frames [first, first + n) the way the audio thread captures
        them: the limit first, then the frames, then the counter. */
    void capture (juce::AudioBuffer<float>& ringBuffer, std::atomic<juce::int64>& writeCounter, std::atomic<juce::int64>& writeLimit,
                  juce::int64 first, int n)
    {
        writeLimit.store (first + n, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        for (auto f = first; f < first + n; ++f)
            for (int ch = 0; ch < 2; ++ch)
                ringBuffer.setSample (ch, ring::slotOf (f, ringBuffer.getNumSamples()), frameValue (f, ch));
        writeCounter.store (first + n);
    }
}

// The capture laps a small ring while its oldest frames are copied: every
// copy that says it succeeded holds exactly the frames asked for, none that
// the capture wrote over them meanwhile.
TEST (HistoryRingReads, FramesTheCaptureOverwroteDuringTheCopyAreNeverDelivered)
{
    constexpr int length = 512, block = 32, wanted = 384;
    juce::AudioBuffer<float> ringBuffer (2, length);
    std::atomic<juce::int64> writeCounter { 0 }, writeLimit { 0 };
    capture (ringBuffer, writeCounter, writeLimit, 0, length);
    const retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, 1000.0 };

    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        for (auto f = (juce::int64) length; ! stop.load (std::memory_order_relaxed); f += block)
            capture (ringBuffer, writeCounter, writeLimit, f, block);
    });

    std::vector<float> left (wanted), right (wanted);
    int delivered = 0, refused = 0, torn = 0;
    // Races enough to show a fault, however the threads get the cores: on one
    // core the capture overtakes a copy only when it preempts it, a few times a second.
    const auto giveUp = juce::Time::getMillisecondCounter() + 20000;
    for (int i = 0; i < 200000 || (refused < 50 && juce::Time::getMillisecondCounter() < giveUp); ++i)
    {
        // From the oldest frame still held, where the capture writes next.
        const auto first = writeLimit.load() - length;
        if (! history::readRingFrames (source, first, wanted, left.data(), right.data()))
        {
            ++refused;
            continue;
        }
        ++delivered;
        for (int k = 0; k < wanted; ++k)
            if (left[(size_t) k] != frameValue (first + k, 0) || right[(size_t) k] != frameValue (first + k, 1))
            {
                ++torn;
                break;
            }
    }
    stop = true;
    audio.join();

    EXPECT_EQ (torn, 0) << "of " << delivered << " copies delivered (" << refused << " refused)";
    EXPECT_GT (delivered, 0);
    EXPECT_GT (refused, 0) << "the capture never reached the frames being copied: nothing was tried";
}

// A mark on the frame a clip ends at belongs to the clip, whether the clip is
// cut from the ring directly or from the history that holds the ring.
TEST (HistoryClipMarks, AMarkWhereTheClipEndsIsKeptLikeARingClipKeepsIt)
{
    constexpr double rate = 1000.0;
    constexpr int length = 1000;
    juce::AudioBuffer<float> ringBuffer (2, length);
    std::atomic<juce::int64> writeCounter { 0 }, writeLimit { 0 };
    for (juce::int64 f = 0; f < 3000; f += 100)
        capture (ringBuffer, writeCounter, writeLimit, f, 100);

    retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, rate };
    source.cues = { { 2400, "before" }, { 2500, "first" }, { 2750, "" }, { 3000, "last" } };

    history::RingState state;
    state.writeCounter = writeCounter.load();
    state.length = length;
    state.rate = rate;
    state.nowMs = (double) juce::Time::currentTimeMillis();
    const auto timeline = history::buildTimeline ({}, {}, state);
    ASSERT_EQ (timeline.runs.size(), 1u);
    ASSERT_EQ (timeline.runs[0].frames, length); // ring frames 2000..3000

    const auto cuesOf = [] (const juce::File& file) {
        std::vector<std::pair<juce::int64, juce::String>> cues;
        std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (file.createInputStream().release(), true));
        EXPECT_NE (reader, nullptr) << file.getFullPathName();
        if (reader == nullptr)
            return cues;
        const auto& meta = reader->metadataValues;
        for (int i = 0; i < meta.getValue ("NumCuePoints", "0").getIntValue(); ++i)
            cues.emplace_back (meta.getValue ("Cue" + juce::String (i) + "Offset", "").getLargeIntValue(),
                               meta.getValue ("CueLabel" + juce::String (i) + "Text", ""));
        return cues;
    };
    const std::vector<std::pair<juce::int64, juce::String>> expected { { 0, "first" }, { 250, "Mark 2" }, { 500, "last" } };

    TempFolder folder;
    const auto now = juce::Time::getCurrentTime();
    const auto fromRing = retrograb::clip::exportClip (source, { 2500, 3000 }, false, 24, folder.dir, now);
    ASSERT_TRUE (fromRing.written());
    EXPECT_EQ (cuesOf (fromRing.file), expected);

    const auto fromHistory = history::writeHistoryClip (timeline, 0, 500, 1000, source, 24, folder.dir, {}, now);
    ASSERT_TRUE (fromHistory.written());
    EXPECT_EQ (cuesOf (fromHistory.file), expected);
}
