// The one chunk walk and what each reader of WAV headers makes of a file
// through it: the bext reader, the trim after a crash, the History view's
// layout and the marks.

#include "files/FileMarks.h"
#include "files/RecordingFiles.h"
#include "files/RiffChunks.h"
#include "history/HistoryFiles.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace testing_helpers;
namespace riff = retrograb::files::riff;

namespace retrograb::files::riff
{
    // GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the
    // namespace of WalkEnd; elsewhere a failed comparison would print raw bytes.
    static void PrintTo (WalkEnd end, std::ostream* os)
    {
        // Indexed by the enumerator's value, so the names must keep the order of WalkEnd, and a
        // new enumerator needs its name here or the lookup runs past the array.
        const char* names[] = { "notWave", "unreadable", "stopped", "exhausted", "badHeaderChunk" };
        *os << names[(int) end];
    }
}

namespace
{
    struct Piece
    {
        std::string id;
        std::vector<unsigned char> body;
        /** The size the header claims, when it is not the body's. */
        std::optional<juce::uint32> claimed = std::nullopt;
    };

    // Lowest byte first, as RIFF stores numbers: 48000 is 0xBB80 and goes out as 80 BB 00 00.
    void put32 (std::vector<unsigned char>& out, juce::uint32 v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back ((unsigned char) (v >> (8 * i)));
    }

    // Only the low 16 bits of v are written, again lowest byte first.
    void put16 (std::vector<unsigned char>& out, int v)
    {
        out.push_back ((unsigned char) v);
        out.push_back ((unsigned char) (v >> 8));
    }

    /** 16-bit stereo PCM at 48 kHz. */
    Piece fmt()
    {
        std::vector<unsigned char> b;
        put16 (b, 1);
        put16 (b, 2);
        put32 (b, 48000);
        // Bytes per second: a frame is two channels of two bytes, so 4 bytes, the block size
        // written next.
        put32 (b, 48000 * 4);
        put16 (b, 4);
        put16 (b, 16);
        return { "fmt ", b };
    }

    Piece bext()
    {
        std::vector<unsigned char> b (602, 0);
        // The description is the first field of a bext chunk, so the text goes in at offset 0 and
        // the zeros after it end the string.
        const std::string description = "walked";
        std::copy (description.begin(), description.end(), b.begin());
        return { "bext", b };
    }

    // Four bytes a frame to agree with fmt(): 100 frames make 400 bytes, an even size that needs
    // no pad byte.
    Piece data (int frames) { return { "data", std::vector<unsigned char> ((size_t) frames * 4, 0x11) }; }

    /** One cue point at frame 5. */
    Piece cue()
    {
        // A count of 1, then one 24-byte point: id, position, the chunk it refers to, chunk start,
        // block start and the frame within the data, 28 bytes in all.
        std::vector<unsigned char> b;
        put32 (b, 1);
        put32 (b, 1);
        put32 (b, 0);
        b.insert (b.end(), { 'd', 'a', 't', 'a' });
        put32 (b, 0);
        put32 (b, 0);
        put32 (b, 5);
        return { "cue ", b };
    }

    // The fill is not zero, so a walk that lands inside a body reads an id the test does not know
    // and reports a misread header.
    Piece filler (const char* id, size_t bytes) { return { id, std::vector<unsigned char> (bytes, 0x22) }; }

    std::vector<Piece> junkRun (int n)
    {
        std::vector<Piece> run;
        // Two-byte bodies are even, so a run of n adds exactly n chunks of 10 bytes and no
        // padding.
        for (int i = 0; i < n; ++i)
            run.push_back (filler ("JUNK", 2));
        return run;
    }

    std::vector<Piece> operator+ (std::vector<Piece> a, const std::vector<Piece>& b)
    {
        a.insert (a.end(), b.begin(), b.end());
        return a;
    }

    // Lays the pieces out after a 12-byte header. Both riff and form must have at least four
    // characters, as four are copied whatever they hold.
    std::vector<unsigned char> wave (const std::vector<Piece>& pieces, const char* riff = "RIFF", const char* form = "WAVE")
    {
        std::vector<unsigned char> out (riff, riff + 4);
        // Holds the place of the RIFF size, which is known only once the pieces are in.
        put32 (out, 0);
        out.insert (out.end(), form, form + 4);
        for (const auto& p : pieces)
        {
            out.insert (out.end(), p.id.begin(), p.id.end());
            // A claimed size changes the header alone; the body keeps its real length, which is
            // how a case gets a header that lies.
            put32 (out, p.claimed.value_or ((juce::uint32) p.body.size()));
            out.insert (out.end(), p.body.begin(), p.body.end());
            // The pad byte is not counted in the chunk's size: three bytes of "note" are stored
            // with size 3 but take up four.
            if (p.body.size() % 2 != 0)
                out.push_back (0); // the pad byte
        }
        // The RIFF size leaves out the id and the size field itself, hence the 8; it goes over the
        // placeholder in bytes 4 to 7.
        const auto riffSize = (juce::uint32) (out.size() - 8);
        for (int i = 0; i < 4; ++i)
            out[(size_t) 4 + (size_t) i] = (unsigned char) (riffSize >> (8 * i));
        return out;
    }

    // The open error is dropped here, so the caller must check isOpen() before it uses the handle.
    retrograb::files::FileHandle fileWith (const TempFolder& temp, const std::vector<unsigned char>& bytes, const char* name)
    {
        const auto file = temp.dir.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));
        int error = 0;
        return retrograb::files::FileHandle::openFile (file, error);
    }

    std::string idsOf (const std::vector<riff::Chunk>& chunks)
    {
        std::string ids;
        // Takes exactly four characters, so the id needs no terminator.
        for (const auto& c : chunks)
            ids += (ids.empty() ? "" : ",") + std::string (c.id, 4);
        return ids;
    }
}

TEST (RiffChunks, EachReaderKeepsItsVerdictThroughTheOneWalk)
{
    constexpr auto limit = riff::maxChunksWalked;
    constexpr auto bigHeader = (size_t) riff::maxHeaderChunkBytes;

    struct Case
    {
        const char* name;
        std::vector<unsigned char> bytes;
        /** The walk that looks at every chunk, and the one that checks those before data. */
        riff::WalkEnd walk, checkedWalk;
        // Chunks handed to the callback by the walk without checks, including one whose claimed
        // size runs past the file.
        int chunksSeen;
        bool bextFound;
        juce::int64 trimmedFrames; // -1: the trim refuses the file
        juce::int64 layoutFrames;  // -1: no layout
        size_t marks;
    };

    // The cue point adds the one mark expected wherever cue() can be reached; cases without it
    // expect none.
    const std::vector<Piece> allKinds { fmt(), bext(), cue(), data (100) };
    // The limit cases count fmt and data too: 1 + (limit - 2) + 1 is exactly the limit, while
    // limit - 1 fillers push data one past it, so neither the trim nor the layout finds it. A JUNK
    // claiming 4000 bytes has only 412 left after its header, so the walk ends there with three
    // chunks seen. Over the largest header size the readers differ: the trim still takes the file
    // and the layout refuses it.
    const Case cases[] = {
        { "a file of ours", wave (allKinds), riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, 4, true, 100, 100, 1 },
        { "RIFX is not RIFF", wave (allKinds, "RIFX"), riff::WalkEnd::notWave, riff::WalkEnd::notWave, 0, false, -1, -1, 0 },
        { "a RIFF file of another form", wave (allKinds, "RIFF", "AVI "), riff::WalkEnd::notWave, riff::WalkEnd::notWave, 0, false, -1, -1, 0 },
        { "shorter than the RIFF header", { 'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A' }, riff::WalkEnd::notWave, riff::WalkEnd::notWave, 0, false, -1, -1, 0 },
        { "data is exactly the last chunk walked", wave (std::vector<Piece> { fmt() } + junkRun (limit - 2) + std::vector<Piece> { data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, limit, false, 100, 100, 0 },
        { "data is one chunk past the last walked", wave (std::vector<Piece> { fmt() } + junkRun (limit - 1) + std::vector<Piece> { data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, limit, false, -1, -1, 0 },
        { "an odd-sized chunk is followed by its pad byte", wave ({ fmt(), filler ("note", 3), bext(), cue(), data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, 5, true, 100, 100, 1 },
        { "a chunk before data claims more than the file holds", wave ({ fmt(), bext(), { "JUNK", { 1, 2, 3, 4 }, 4000 }, data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::badHeaderChunk, 3, true, -1, -1, 0 },
        { "a header chunk of exactly the largest size taken", wave ({ fmt(), bext(), filler ("JUNK", bigHeader), data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, 4, true, 100, 100, 0 },
        { "a header chunk over the largest size taken", wave ({ fmt(), bext(), filler ("JUNK", bigHeader + 2), data (100) }),
          riff::WalkEnd::exhausted, riff::WalkEnd::badHeaderChunk, 4, true, 100, -1, 0 },
        { "data before fmt", wave ({ data (100), fmt(), bext() }), riff::WalkEnd::exhausted, riff::WalkEnd::exhausted, 3, true, -1, -1, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;

        const auto walked = fileWith (temp, c.bytes, "walked.wav");
        ASSERT_TRUE (walked.isOpen());
        std::vector<riff::Chunk> seen;
        // Returns true throughout, so no case expects the walk to end as stopped.
        const auto everyChunk = [&seen] (const riff::Chunk& chunk) { seen.push_back (chunk); return true; };
        EXPECT_EQ (riff::forEachChunk (walked, (juce::int64) c.bytes.size(), everyChunk), c.walk);
        EXPECT_EQ ((int) seen.size(), c.chunksSeen) << idsOf (seen);
        for (const auto& chunk : seen)
            EXPECT_TRUE (chunk.is ("fmt ") || chunk.is ("bext") || chunk.is ("cue ") || chunk.is ("data") || chunk.is ("JUNK")
                         || chunk.is ("note"))
                << "a misread header at " << chunk.start << ": " << idsOf (seen);

        // The walk over bytes in memory sees the same chunks.
        std::vector<riff::Chunk> inMemory;
        const auto collect = [&inMemory] (const riff::Chunk& chunk) { inMemory.push_back (chunk); return true; };
        EXPECT_EQ (riff::forEachChunk (c.bytes.data(), (juce::int64) c.bytes.size(), collect), c.walk);
        EXPECT_EQ (idsOf (inMemory), idsOf (seen));

        // The callback appends to seen, so the first walk's chunks must go before it is used
        // again.
        seen.clear();
        EXPECT_EQ (riff::forEachChunk (walked, (juce::int64) c.bytes.size(), everyChunk, riff::Checks::headerChunks), c.checkedWalk);

        const auto bextFields = retrograb::files::readBext (walked);
        EXPECT_EQ (bextFields.present, c.bextFound);
        if (c.bextFound)
        {
            EXPECT_EQ (bextFields.description, "walked");
        }

        const auto layout = retrograb::history::readWavLayout (walked);
        // -1 stands for no layout, so that a refusal and a frame count fit in one comparison.
        EXPECT_EQ (layout.has_value() ? layout->frames : -1, c.layoutFrames);

        EXPECT_EQ (retrograb::files::readFileMarks (walked, 100).size(), c.marks);

        // Last, as it rewrites the file it accepts.
        EXPECT_EQ (retrograb::files::trimToWrittenFrames (walked), c.trimmedFrames);
    }
}
