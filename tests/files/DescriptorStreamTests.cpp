#include "files/DescriptorStream.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace testing_helpers;
using retrograb::files::DescriptorStream;
using retrograb::files::FileHandle;

namespace
{
    constexpr int fileBytes = 1000;

    /** Byte i of the file is i mod 251, so a byte out of place shows. */
    FileHandle counted (const TempFolder& temp)
    {
        std::vector<unsigned char> bytes (fileBytes);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (unsigned char) (i % 251);
        const auto file = temp.dir.getChildFile ("counted");
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        int error = 0;
        return FileHandle::openFile (file, error);
    }

    void expectCounted (const std::vector<unsigned char>& got, juce::int64 from, int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (got[(size_t) i], (unsigned char) ((from + i) % 251)) << "byte " << from + i;
    }
}

TEST (DescriptorStream, ReadsNoFurtherThanItsLengthAndSaysWhenTheFileHasLess)
{
    struct Case
    {
        const char* name;
        std::optional<juce::int64> length;
        juce::int64 shrinkTo; // the file's size after the stream was made; -1 leaves it
        juce::int64 from;
        int asked;
        juce::int64 totalLength;
        int got;
        bool shortRead;
    };
    const Case cases[] = {
        { "the whole file", std::nullopt, -1, 0, 2000, fileBytes, fileBytes, false },
        { "a length inside the file ends the stream there", 600, -1, 0, 2000, 600, 600, false },
        { "a read from inside the length ends at it", 600, -1, 550, 100, 600, 50, false },
        { "a length past the end of the file", 1200, -1, 900, 200, 1200, 100, true },
        { "the file shrank under a stream of its whole size", std::nullopt, 400, 300, 200, fileBytes, 100, true },
        { "the file shrank under a stream with a length", 600, 400, 300, 200, 600, 100, true },
        { "the file shrank past where the read starts", std::nullopt, 200, 300, 200, fileBytes, 0, true },
        { "the file shrank, the read stays before its new end", std::nullopt, 400, 0, 300, fileBytes, 300, false },
        { "nothing asked", 600, -1, 100, 0, 600, 0, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto handle = counted (temp);
        ASSERT_TRUE (handle.isOpen());

        DescriptorStream stream (handle, c.length);
        if (c.shrinkTo >= 0)
        {
            int error = 0;
            ASSERT_TRUE (handle.truncate (c.shrinkTo, error));
        }
        EXPECT_EQ (stream.getTotalLength(), c.totalLength);

        ASSERT_TRUE (stream.setPosition (c.from));
        std::vector<unsigned char> got ((size_t) juce::jmax (1, c.asked), 0xee);
        EXPECT_EQ (stream.read (got.data(), c.asked), c.got);
        expectCounted (got, c.from, c.got);
        EXPECT_EQ (stream.getPosition(), c.from + c.got);
        EXPECT_EQ (stream.shortRead(), c.shortRead);

        stream.clearShortRead();
        EXPECT_FALSE (stream.shortRead());
    }
}

TEST (DescriptorStream, PositionsOutsideTheStreamAreTakenAsItsNearestEnd)
{
    TempFolder temp;
    const auto handle = counted (temp);
    DescriptorStream stream (handle, 600);

    const struct
    {
        juce::int64 asked, taken;
    } cases[] = { { -5, 0 }, { 0, 0 }, { 599, 599 }, { 600, 600 }, { 601, 600 }, { 1 << 30, 600 } };
    for (const auto& c : cases)
    {
        EXPECT_TRUE (stream.setPosition (c.asked));
        EXPECT_EQ (stream.getPosition(), c.taken) << c.asked;
        EXPECT_EQ (stream.isExhausted(), c.taken == 600) << c.asked;
    }

    // At the end there is nothing to read, and nothing is missing.
    unsigned char byte = 0;
    EXPECT_EQ (stream.read (&byte, 1), 0);
    EXPECT_FALSE (stream.shortRead());
}

TEST (DescriptorStream, StreamsOfOneDescriptorDoNotMoveEachOther)
{
    TempFolder temp;
    const auto handle = counted (temp);
    DescriptorStream a (handle), b (handle);
    std::vector<unsigned char> got (10);

    ASSERT_TRUE (a.setPosition (500));
    EXPECT_EQ (b.read (got.data(), 10), 10);
    expectCounted (got, 0, 10);
    EXPECT_EQ (a.read (got.data(), 10), 10);
    expectCounted (got, 500, 10);
    EXPECT_EQ (b.getPosition(), 10);
}

TEST (DescriptorStream, TheFilesOwnStreamKeepsReadingAfterTheHandleCloses)
{
    TempFolder temp;
    auto handle = counted (temp);
    auto stream = handle.createInputStream();
    ASSERT_NE (stream, nullptr);
    handle.close();

    EXPECT_EQ (stream->getTotalLength(), fileBytes);
    std::vector<unsigned char> got (fileBytes + 10);
    EXPECT_EQ (stream->read (got.data(), (int) got.size()), fileBytes);
    expectCounted (got, 0, fileBytes);
    EXPECT_TRUE (stream->isExhausted());
}
