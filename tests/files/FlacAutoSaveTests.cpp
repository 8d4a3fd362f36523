// Auto-save in FLAC: rolling files that decode to exactly the samples of
// their depth, marked like the WAVs, with totals and MD5 once closed.
#include "files/DiskRecorder.h"
#include "files/FlacComments.h"
#include "files/FlacWriter.h"
#include "TestHelpers.h"

#include <FLAC/metadata.h>
#include <gtest/gtest.h>

using namespace testing_helpers;
namespace files = retrograb::files;

namespace
{
    constexpr double rate = 1000.0; // 30 000 frames per file

    /** The value a sample of the test signal has once written at a depth. */
    float quantised (juce::int64 frame, int ch, int bits)
    {
        const double scale = (double) (1 << (bits - 1));
        return (float) (std::nearbyint ((double) signalValue (frame, ch) * scale) / scale);
    }

    /** The file's Vorbis comments as libFLAC reads them. */
    juce::StringPairArray commentsOf (const juce::File& f)
    {
        juce::StringPairArray result;
        FLAC__StreamMetadata* tags = nullptr;
        if (! FLAC__metadata_get_tags (f.getFullPathName().toRawUTF8(), &tags))
            return result;
        const auto& vc = tags->data.vorbis_comment;
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i)
        {
            const juce::String entry = juce::String::fromUTF8 ((const char*) vc.comments[i].entry, (int) vc.comments[i].length);
            result.set (entry.upToFirstOccurrenceOf ("=", false, false), entry.fromFirstOccurrenceOf ("=", false, false));
        }
        FLAC__metadata_object_delete (tags);
        return result;
    }
}

TEST (FlacAutoSave, RollingFilesDecodeExactlyWithMarksTotalsAndMd5)
{
    struct Case
    {
        int chosenBits, fileBits;
    };
    for (const auto c : { Case { 16, 16 }, Case { 24, 24 }, Case { 32, 24 } })
    {
        SCOPED_TRACE (c.chosenBits);
        TempFolder temp;
        auto rec = std::make_unique<DiskRecorder>();
        rec->sampleRate = rate;
        rec->bitDepth = c.chosenBits;
        rec->format = DiskRecorder::Format::flac;
        rec->keepMinutes = 45.0;
        rec->setInstanceId ("flac-test-0001");
        rec->setFolder (temp.dir.getFullPathName());

        const auto before = juce::Time::getCurrentTime();
        constexpr int total = 65000; // two full files and a short one
        pushSignal (*rec, 0, total);
        ASSERT_TRUE (runUntil ([&] { return rec->fifo.getNumReady() == 0; }, 5000));
        rec.reset(); // closes the last file

        EXPECT_TRUE (recordedFiles (temp.dir, "wav").isEmpty());
        const auto found = recordedFiles (temp.dir, "flac");
        ASSERT_EQ (found.size(), 3);

        juce::int64 at = 0;
        for (const auto& f : found)
        {
            SCOPED_TRACE (f.getFileName().toStdString());
            EXPECT_TRUE (files::isAutoSaveName (f.getFileName()));
            const auto flac = readFlac (f);
            ASSERT_TRUE (flac.valid) << flac.errors << " bad frames";
            EXPECT_EQ (flac.sampleRate, rate);
            EXPECT_EQ (flac.bitsPerSample, c.fileBits);
            EXPECT_EQ (flac.totalFrames, flac.audio.getNumSamples());
            EXPECT_TRUE (flac.md5Set);

            // Across the file boundaries, frame after frame, exactly.
            for (int i = 0; i < flac.audio.getNumSamples(); ++i)
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ (flac.audio.getSample (ch, i), quantised (at + i, ch, c.fileBits)) << "frame " << at + i << " ch " << ch;
            at += flac.audio.getNumSamples();

            int error = 0;
            const auto folder = files::FileHandle::openFolder (temp.dir, error);
            const auto mark = files::readMark (folder.openForReading (f.getFileName(), error));
            EXPECT_TRUE (files::isAutoSaveMark (mark));
            EXPECT_EQ (mark.originatorReference, "flac-test-0001");
            ASSERT_TRUE (files::recordedKeepMinutes (mark).has_value());
            EXPECT_DOUBLE_EQ (*files::recordedKeepMinutes (mark), 45.0);
        }
        EXPECT_EQ (at, total);
        EXPECT_EQ (readFlac (found[0]).audio.getNumSamples(), 30000);

        // The first file's first frame was queued at the start, with the
        // whole push (65 s at this rate) ahead of it at most.
        const auto comments = commentsOf (found[0]);
        EXPECT_EQ (comments[files::flacComment::date], before.formatted ("%Y-%m-%d"));
        EXPECT_EQ (comments[files::flacComment::writer], "Retrograb");
        const auto reference = comments[files::flacComment::timeReference].getLargeIntValue();
        EXPECT_LE (reference, files::samplesSinceMidnight (juce::Time::getCurrentTime(), rate));
        EXPECT_GE (reference, files::samplesSinceMidnight (before, rate) - total - (juce::int64) rate);
    }
}

TEST (FlacAutoSave, TheFormatIsTakenByTheNextFile)
{
    TempFolder temp;
    DiskRecorder rec;
    rec.sampleRate = rate;
    rec.setFolder (temp.dir.getFullPathName());
    pushSignal (rec, 0, 500);
    ASSERT_TRUE (runUntil ([&] { return recordedFiles (temp.dir, "wav").size() == 1; }, 3000));

    // After an idle close, the next audio starts a FLAC file.
    rec.format = DiskRecorder::Format::flac;
    juce::Thread::sleep ((int) DiskRecorder::idleCloseMs + 500);
    pushSignal (rec, 500, 500);
    ASSERT_TRUE (runUntil ([&] { return recordedFiles (temp.dir, "flac").size() == 1; }, 3000));
    EXPECT_EQ (recordedFiles (temp.dir, "wav").size(), 1);
}

// The vectorised conversion gives what clipping to [-1, 1], rounding (ties to
// even) and clipping to the depth's range one sample at a time gives, in every
// lane and in the tail it leaves to the scalar loop.
TEST (FlacAutoSave, SamplesConvertExactlyInEveryLane)
{
    for (const int bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        const auto scale = (float) (1 << (bits - 1));
        const auto step = 1.0f / scale;
        std::vector<float> in { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), 0.5f * step, -0.5f * step,
                                1.5f * step, -1.5f * step, 2.5f * step, -2.5f * step, 1.0f - step, 1.0f - 0.5f * step,
                                1.0f, -1.0f, -1.0f + 0.5f * step, 1.0000001f, -1.0000001f, 3.0f, -3.0f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max() };
        juce::Random r (11);
        for (int i = 0; i < 200; ++i)
        {
            in.push_back (r.nextFloat() * 2.2f - 1.1f);
            in.push_back ((float) (r.nextInt (1 << bits) - (1 << (bits - 1))) * step);          // exactly a sample of this depth
            in.push_back (((float) (r.nextInt (1 << bits) - (1 << (bits - 1))) + 0.5f) * step); // exactly half way
        }

        // Each offset moves every value into another lane, and some into the tail.
        for (int offset = 0; offset < 8; ++offset)
        {
            const int count = (int) in.size() - offset;
            std::vector<juce::int32> out ((size_t) count, 12345);
            files::toFlacSamples (in.data() + offset, out.data(), count, bits);
            for (int i = 0; i < count; ++i)
            {
                const float x = in[(size_t) (offset + i)];
                const int expected = std::isnan (x) ? 0
                                                    : juce::jlimit (-(1 << (bits - 1)), (1 << (bits - 1)) - 1,
                                                                    (int) std::nearbyint ((double) juce::jlimit (-1.0f, 1.0f, x) * scale));
                ASSERT_EQ (out[(size_t) i], expected) << "value " << x << " at " << i << ", offset " << offset;
            }
        }
    }
}

// Once the queue is empty every whole block encoded so far is in the file
// before the recorder's next wake: a kill loses at most one wait.
TEST (FlacAutoSave, EncodedBlocksReachTheFileBeforeTheRecorderSleeps)
{
    TempFolder temp;
    DiskRecorder rec;
    rec.sampleRate = 48000.0;
    rec.format = DiskRecorder::Format::flac;
    rec.setFolder (temp.dir.getFullPathName());

    // More than one chunk of the queue, and less than the stream's buffer
    // past the first chunk, so nothing but a hand-over puts it in the file.
    constexpr int pushed = DiskRecorder::chunkFrames + 6000, blockFrames = 4096;
    pushSignal (rec, 0, pushed);
    ASSERT_TRUE (runUntil ([&] { return rec.fifo.getNumReady() == 0; }, 3000));

    juce::int64 onDisk = 0;
    const bool handedOver = runUntil ([&] {
        const auto found = recordedFiles (temp.dir, "flac");
        onDisk = found.size() == 1 ? readFlac (found[0]).audio.getNumSamples() : 0;
        return onDisk == pushed / blockFrames * blockFrames;
    },
                                      DiskRecorder::flacWaitMs - 100);
    EXPECT_TRUE (handedOver) << onDisk << " frames in the file";
}
