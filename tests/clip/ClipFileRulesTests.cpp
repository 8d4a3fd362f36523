// The file rules of a clip saved under a name the user chose.
#include "clip/ClipExport.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    constexpr double rate = 1000.0;
}

// A racer swaps Save As's file beside the target for a link to another file
// while the clip is being written.
TEST (FileRules, SaveAsWritesOnlyTheFileItCreated)
{
    TempFolder temp;
    const auto victim = temp.dir.getChildFile ("victim.txt");
    victim.replaceWithText ("keep me");
    const auto target = temp.dir.getChildFile ("take.wav");
    target.replaceWithText ("the old take");

    juce::AudioBuffer<float> ring (2, 4000);
    ring.clear();
    for (int i = 0; i < 4000; ++i)
        for (int ch = 0; ch < 2; ++ch)
            ring.setSample (ch, i, signalValue (i, ch));
    std::atomic<juce::int64> writeCounter { 4000 }, writeLimit { 4000 };
    const retrograb::clip::Source source { ring, writeCounter, writeLimit, rate };

    const auto result = retrograb::clip::saveClipAs (source, { 1000, 3000 }, 24, target, juce::Time::getCurrentTime(), {},
                                                     [&] (const juce::File& part) {
                                                         ASSERT_TRUE (part.deleteFile());
                                                         ASSERT_TRUE (victim.createSymbolicLink (part, false));
                                                     });
    EXPECT_FALSE (result.written());
    EXPECT_EQ (victim.loadFileAsString(), "keep me");
    EXPECT_EQ (target.loadFileAsString(), "the old take");

    // Undisturbed, the target is replaced whole.
    for (const auto& f : temp.dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*.part", juce::File::FollowSymlinks::no))
        f.deleteFile();
    const auto saved = retrograb::clip::saveClipAs (source, { 1000, 3000 }, 24, target, juce::Time::getCurrentTime());
    ASSERT_TRUE (saved.written());
    const auto wav = readWav (target);
    ASSERT_TRUE (wav.valid);
    ASSERT_EQ (wav.audio.getNumSamples(), 2000);
    EXPECT_NEAR (wav.audio.getSample (1, 0), signalValue (1000, 1), 1.0e-6f);
    EXPECT_EQ (temp.dir.findChildFiles (juce::File::findFilesAndDirectories, false, ".*").size(), 0);
}
