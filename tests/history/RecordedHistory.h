#pragma once

// A real recording for the history's tests: a recorder writing 32-bit float files of frames
// numbered as the capture numbers them, and a ring of the test's own.
#include "files/DiskRecorder.h"
#include "history/HistoryClip.h"
#include "history/Timeline.h"
#include "ring/RingSpans.h"
#include "SignalChecks.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <functional>

namespace history_testing
{
    using namespace testing_helpers;

    /** A value per capture frame and ring generation, never repeated within a
        test, exact in a 32-bit float file. */
    inline float valueAt (int generation, juce::int64 frame, int ch)
    {
        const auto v = (float) (((juce::int64) generation * 300007 + frame) % (1 << 20) + 1) / (float) (1 << 21);
        return ch == 0 ? v : -v;
    }

    /** A recorder writing 32-bit float files into a temporary folder, fed
        frames numbered as the capture numbers them; and a ring of our own
        holding the newest frames. */
    struct RecordedHistory : ::testing::Test
    {
        static constexpr int generation = 1;
        static constexpr double rate = 1000.0; // 30 000 frames per file
        static inline const juce::String instance = "history-test-instance";

        RecordedHistory()
        {
            rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = rate;
            rec->bitDepth = 32;
            rec->setInstanceId (instance);
            rec->setFolder (temp.dir.getChildFile ("auto").getFullPathName());
        }

        /** Queues the frames in one go, so the recorder finds them all at
            once and dates its file back by all of them. */
        void push (juce::int64 first, int numFrames)
        {
            std::vector<float> l ((size_t) numFrames), r ((size_t) numFrames);
            for (int i = 0; i < numFrames; ++i)
            {
                l[(size_t) i] = signal (first + i, 0);
                r[(size_t) i] = signal (first + i, 1);
            }
            rec->push (l.data(), r.data(), numFrames, first, generation);
            EXPECT_TRUE (runUntil ([this] { return rec->fifo.getNumReady() == 0; }, 5000));
        }

        /** Stops the recorder (its last file is finished) and keeps what it says it wrote. */
        void finishRecording()
        {
            written = rec->writtenFiles();
            rec.reset();
        }

        /** The ring holds frames [writeCounter - length, writeCounter). */
        void fillRing (juce::int64 counter, int length)
        {
            ringBuffer.setSize (2, length);
            for (auto f = counter - length; f < counter; ++f)
                for (int ch = 0; ch < 2; ++ch)
                    ringBuffer.setSample (ch, retrograb::ring::slotOf (f, length), signal (f, ch));
            writeCounter = counter;
            writeLimit = counter;
        }

        retrograb::history::RingState ringState (std::vector<retrograb::ring::RunStart> runStarts) const
        {
            retrograb::history::RingState s;
            s.generation = generation;
            s.writeCounter = writeCounter.load();
            s.length = ringBuffer.getNumSamples();
            s.rate = rate;
            s.runStarts = std::move (runStarts);
            s.nowMs = (double) juce::Time::currentTimeMillis();
            return s;
        }

        retrograb::history::Timeline timelineNow (std::vector<retrograb::ring::RunStart> runStarts) const
        {
            return retrograb::history::buildTimeline (retrograb::history::scanFolder (autoFolder(), instance), written, ringState (std::move (runStarts)));
        }

        juce::File autoFolder() const { return temp.dir.getChildFile ("auto"); }
        juce::File clipFolder() const { return temp.dir.getChildFile ("clips"); }

        retrograb::files::Failure clip (const retrograb::history::Timeline& timeline, int run, juce::int64 from, juce::int64 to,
                                        const juce::File& target = {}, juce::File* out = nullptr)
        {
            const retrograb::clip::Source source { ringBuffer, writeCounter, writeLimit, rate };
            const auto result = retrograb::history::writeHistoryClip (timeline, run, from, to, source, 32, clipFolder(), target, juce::Time::getCurrentTime());
            if (out != nullptr)
                *out = result.file;
            if (result.written())
            {
                EXPECT_EQ (result.failure, retrograb::files::Failure::none);
            }
            return result.written() ? retrograb::files::Failure::none : result.failure;
        }

        /** Index of the recorded file whose record says it starts at capture frame first. */
        int fileStarting (const retrograb::history::Timeline& timeline, juce::int64 first) const
        {
            for (const auto& w : written)
                if (w.firstFrame == first)
                    for (int i = 0; i < (int) timeline.files.size(); ++i)
                        if (timeline.files[(size_t) i].file == w.file)
                            return i;
            return -1;
        }

        /** Checks a clip holds capture frames [first, first + frames) exactly. */
        static void expectFrames (const juce::File& clipFile, juce::int64 first, juce::int64 frames)
        {
            expectSignal (clipFile, { first, (int) frames, 0, 1, 0.0f, -1, [] (juce::int64 f, int ch) { return valueAt (generation, f, ch); } });
        }

        /** Everything in the clips folder, hidden part files included. */
        juce::Array<juce::File> clipFolderContents() const
        {
            return clipFolder().findChildFiles (juce::File::findFilesAndDirectories, false);
        }

        /** What the capture played at each frame. */
        std::function<float (juce::int64, int)> signal = [] (juce::int64 f, int ch) { return valueAt (generation, f, ch); };

        TempFolder temp;
        std::unique_ptr<DiskRecorder> rec;
        std::vector<DiskRecorder::WrittenFile> written;
        juce::AudioBuffer<float> ringBuffer;
        std::atomic<juce::int64> writeCounter { 0 }, writeLimit { 0 };
    };

    /** Capture frames 0..42000 (a roll-over at 30000) and 43000..45000 after
        1000 the queue never got; the ring holds 40000..45000, all one run. */
    struct FailingClip : RecordedHistory
    {
        void SetUp() override
        {
            push (0, 42000);
            push (43000, 2000);
            finishRecording();
            fillRing (45000, 5000);
            timeline = timelineNow ({ { 0, generation, 0.0 } });
            ASSERT_EQ (timeline.runs.size(), 1u);
            ASSERT_EQ (timeline.runs[0].frames, 45000);
            ASSERT_EQ (timeline.files.size(), 3u);
        }

        /** Puts other audio under the name of file i: a new file, renamed over it. */
        void replaceFile (int i)
        {
            const auto f = timeline.files[(size_t) i].file;
            const auto other = f.getSiblingFile ("replacement.tmp");
            ASSERT_TRUE (f.copyFileTo (other));
            ASSERT_TRUE (other.moveFileTo (f));
        }

        retrograb::history::Timeline timeline;
    };

    /** The preview played exactly the recording's frames [first, first + count), left channel. */
    inline void expectSequence (const std::vector<float>& got, juce::int64 first, size_t count)
    {
        ASSERT_EQ (got.size(), count);
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ (got[i], valueAt (RecordedHistory::generation, first + (juce::int64) i, 0)) << "frame " << first + (juce::int64) i;
    }
}
