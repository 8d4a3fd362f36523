#include "files/FlacWriter.h"
#include "files/IntegerSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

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

namespace
{
    /** How the WAV writers turned one sample into an integer before they
        converted eight at a time. */
    int formerSample (float x, int bits)
    {
        const auto scale = (float) (1 << (bits - 1));
        const int bottom = -(1 << (bits - 1)), top = (1 << (bits - 1)) - 1;
        return juce::jlimit (bottom, top, juce::roundToInt (juce::jlimit (-1.0f, 1.0f, x) * scale));
    }

    float floatFromBits (juce::uint32 bits)
    {
        float f;
        std::memcpy (&f, &bits, sizeof f);
        return f;
    }

    /** The values where a conversion goes wrong: limits, steps, ties, and what is not a number. */
    std::vector<float> edgeValues (int bits)
    {
        constexpr auto inf = std::numeric_limits<float>::infinity();
        const auto step = 1.0f / (float) (1 << (bits - 1));
        const auto half = 0.5f * step;
        const float difference = inf - inf; // the NaN arithmetic makes
        return { 0.0f, -0.0f, 1.0f, -1.0f, std::nextafter (1.0f, 2.0f), std::nextafter (-1.0f, -2.0f), 1.5f, -7.0f, inf, -inf,
                 std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(), difference,
                 floatFromBits (0x7fc00001), floatFromBits (0xffc00007), floatFromBits (0x7f800001), // NaNs with a payload
                 std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                 std::numeric_limits<float>::min(), 1e-30f, -1e-30f,
                 step, -step, 5.0f * step, 1.0f - step, -1.0f + step,
                 half, -half, 3.0f * half, -3.0f * half, 5.0f * half, -5.0f * half, // ties: to the even step
                 std::nextafter (half, 0.0f), std::nextafter (half, 1.0f), -std::nextafter (half, 0.0f), -std::nextafter (half, 1.0f),
                 1.0f - half, -1.0f + half, 1000.25f * step, -1000.75f * step };
    }
}

// Every edge value in every lane of the eight-wide loop and every place of
// the tail, from unaligned addresses, for both writers' shifts: the same
// integers as the one-at-a-time rule, nothing written past the count. The
// former rule read a NaN's payload bits into the result; every NaN is 0 now.
TEST (IntegerSamples, EightAtATimeGivesTheOneAtATimeRule)
{
    constexpr juce::int32 untouched = 0x5a5a5a5a;
    for (const int bits : { 16, 24 })
    {
        const auto values = edgeValues (bits);
        const int n = (int) values.size();
        for (const int shift : { 32 - bits, 0 })
        {
            SCOPED_TRACE (juce::String (bits) + " bits, shift " + juce::String (shift));
            int wrong = 0;
            std::string first;
            for (int count = 1; count <= 19; ++count)
                for (int rotation = 0; rotation < n; ++rotation)
                {
                    std::vector<float> in ((size_t) count + 1);
                    for (int i = 0; i < count; ++i)
                        in[(size_t) i + 1] = values[(size_t) ((rotation + i) % n)];
                    std::vector<juce::int32> out ((size_t) count + 3 + 4, untouched);
                    retrograb::files::toIntegerSamples (in.data() + 1, out.data() + 3, count, bits, shift);

                    for (int i = -3; i < count + 4; ++i)
                    {
                        const auto got = out[(size_t) (i + 3)];
                        juce::int32 expected = untouched;
                        if (i >= 0 && i < count)
                        {
                            const float x = in[(size_t) i + 1];
                            expected = (juce::int32) ((juce::uint32) (std::isnan (x) ? 0 : formerSample (x, bits)) << shift);
                        }
                        if (got != expected && wrong++ == 0)
                            first = "count " + std::to_string (count) + ", place " + std::to_string (i) + ": "
                                    + (i >= 0 && i < count ? "value " + juce::String (in[(size_t) i + 1], 10).toStdString() : std::string ("outside"))
                                    + " gave " + std::to_string (got) + ", not " + std::to_string (expected);
                    }
                }
            EXPECT_EQ (wrong, 0) << "first: " << first;
        }
    }
}
