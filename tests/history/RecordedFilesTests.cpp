// What the recorder writes, read back the way History reads it.
#include "history/HistoryFiles.h"
#include "RecorderFixture.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

// Which capture frames each file holds; a roll-over is stamped as the exact
// continuation of the file before, and nothing else is. A new ring goes on in
// the same file (the audio did not stop), in a second record from where its
// numbers start again.
TEST_F (RecorderFixture, WrittenFilesSayWhichCaptureFramesEachHolds)
{
    rec->setInstanceId ("numbering-test");
    const auto pushNumbered = [this] (juce::int64 first, int n, int generation) {
        auto block = signalBlock (first, n);
        rec->push (block.getReadPointer (0), block.getReadPointer (1), n, first, generation);
        ASSERT_TRUE (drained());
    };
    pushNumbered (5000, 35000, 1); // capture had begun before; a roll-over at 35000
    pushNumbered (41500, 500, 1);  // 1500 frames the queue never got
    pushNumbered (0, 700, 2);      // a new ring
    const auto written = rec->writtenFiles();
    finish();

    struct Held
    {
        int file, generation;
        juce::int64 first, frames, fileOffset;
    };
    const Held expected[] { { 0, 1, 5000, 30000, 0 }, { 1, 1, 35000, 5000, 0 }, { 2, 1, 41500, 500, 0 }, { 2, 2, 0, 700, 500 } };
    const auto found = recordedFiles (temp.dir);
    ASSERT_EQ (written.size(), std::size (expected));
    ASSERT_EQ (found.size(), 3);

    for (size_t i = 0; i < std::size (expected); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (written[i].file, found[expected[i].file]);
        EXPECT_EQ (written[i].generation, expected[i].generation);
        EXPECT_EQ (written[i].firstFrame, expected[i].first);
        EXPECT_EQ (written[i].frames, expected[i].frames);
        EXPECT_EQ (written[i].fileOffset, expected[i].fileOffset);

        // The record's frames are in the file where it says.
        const auto wav = readWav (found[expected[i].file]);
        ASSERT_TRUE (wav.valid);
        ASSERT_GE ((juce::int64) wav.audio.getNumSamples(), expected[i].fileOffset + expected[i].frames);
        WavContent part = wav;
        part.audio.setSize (2, (int) expected[i].frames);
        for (int ch = 0; ch < 2; ++ch)
            part.audio.copyFrom (ch, 0, wav.audio, ch, (int) expected[i].fileOffset, (int) expected[i].frames);
        expectSignal (part, expected[i].first, toleranceFor (24));
    }

    std::vector<retrograb::history::FileEntry> entries;
    for (const auto& f : found)
    {
        const auto entry = retrograb::history::readEntry (f);
        ASSERT_TRUE (entry.has_value());
        entries.push_back (*entry);
    }
    EXPECT_EQ (entries[2].frames, 1200);
    const auto day = (juce::int64) (86400 * testRate);
    EXPECT_EQ (entries[1].timeReference, (entries[0].timeReference + 30000) % day);
    EXPECT_NEAR (entries[1].startSeconds, entries[0].endSeconds(), 1.0e-6);
    EXPECT_TRUE (retrograb::history::continues (entries[0], entries[1]));
    EXPECT_FALSE (retrograb::history::continues (entries[1], entries[2]));
}
