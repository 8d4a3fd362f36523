#include "files/FlacWriter.h"
#include "files/IntegerSamples.h"

#include <gtest/gtest.h>

namespace
{
    /** Writes the samples (both channels the same) as a WAV of the given depth
        and reads them back as integers of that depth. */
    std::vector<int> roundTrip (const std::vector<float>& samples, int bits)
    {
        auto* out = new juce::MemoryOutputStream();
        juce::MemoryBlock written;
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (out, 48000.0, 2, bits, {}, 0));
            const float* channels[] = { samples.data(), samples.data() };
            std::vector<int> l, r;
            EXPECT_TRUE (retrograb::files::writeSamples (*writer, channels, (int) samples.size(), bits, l, r));
            writer->flush();
            written = out->getMemoryBlock();
        }

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::MemoryInputStream (written, false), true));
        std::vector<int> left (samples.size()), right (samples.size());
        int* dest[] = { left.data(), right.data() };
        EXPECT_TRUE (reader->read (dest, 2, 0, (int) samples.size(), false));
        EXPECT_EQ (left, right);
        for (auto& v : left)
            v >>= 32 - bits;
        return left;
    }
}

// Audio read from one of our files comes as k / 2^(bits-1); written again it
// must be k, also where JUCE's own conversion (by 2^31 - 1) gives k - 1.
TEST (IntegerSamples, ASampleOfTheDepthIsWrittenAsItself)
{
    for (const int bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        const int top = (1 << (bits - 1)) - 1;
        const std::vector<int> ks { 0, 1, -1, 5, top / 3, top / 2 + 7, top - 1, top, -top, -top - 1 };
        std::vector<float> samples;
        for (auto k : ks)
            samples.push_back ((float) k / (float) (1 << (bits - 1)));
        EXPECT_EQ (roundTrip (samples, bits), ks);
    }
}

TEST (IntegerSamples, OutOfRangeValuesAreClamped)
{
    const std::vector<float> samples { 1.0f, 1.5f, -1.0f, -7.0f, 0.49999f / 8388608.0f };
    EXPECT_EQ (roundTrip (samples, 24), (std::vector<int> { 8388607, 8388607, -8388608, -8388608, 0 }));
}

// Audio between two steps goes to the nearer one, as the FLAC writer takes
// it: a WAV and a FLAC of the same audio hold the same samples.
TEST (IntegerSamples, ValuesBetweenStepsGoToTheNearestAsInFlacFiles)
{
    for (const int bits : { 16, 24 })
    {
        SCOPED_TRACE (bits);
        const auto scale = (float) (1 << (bits - 1));
        std::vector<float> samples;
        std::vector<int> nearest;
        for (const int k : { 0, 1, 2, 1000, (1 << (bits - 2)) + 3 })
            for (const float fraction : { 0.25f, 0.75f })
                for (const int sign : { 1, -1 })
                {
                    samples.push_back ((float) sign * ((float) k + fraction) / scale);
                    nearest.push_back (sign * (fraction < 0.5f ? k : k + 1));
                }
        EXPECT_EQ (roundTrip (samples, bits), nearest);

        juce::Random random (99);
        std::vector<float> noise (4000);
        for (auto& v : noise)
            v = random.nextFloat() * 2.2f - 1.1f;
        std::vector<juce::int32> flac (noise.size());
        retrograb::files::toFlacSamples (noise.data(), flac.data(), (int) noise.size(), bits);
        EXPECT_EQ (roundTrip (noise, bits), std::vector<int> (flac.begin(), flac.end()));
    }
}
