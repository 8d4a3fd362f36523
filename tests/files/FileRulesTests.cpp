// The rules for the files we write and delete: exclusive names, writes and
// deletions through the descriptor that was checked, bounded reading of old
// files, and whose Keep applies to which file.
#include "files/FlacWriter.h"
#include "files/RecordingFiles.h"
#include "TestHelpers.h"
#include "FileTimes.h"
#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_helpers;
namespace files = retrograb::files;

namespace
{
    constexpr double rate = 1000.0;

    /** A short 24-bit stereo WAV of the test signal with the given bext values. */
    void writeWav (const juce::File& f, const juce::StringPairArray& metadata, int frames = 10)
    {
        // Removes an old file first, because juce::FileOutputStream would append to it.
        f.deleteFile();
        juce::WavAudioFormat wav;
        // The writer owns the stream and completes the header when it is destroyed, so the file is
        // whole once this function returns.
        std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (new juce::FileOutputStream (f), rate, 2, 24, metadata, 0));
        ASSERT_NE (w, nullptr) << f.getFullPathName();
        auto block = signalBlock (0, frames);
        w->writeFromAudioSampleBuffer (block, 0, frames);
    }

    /** A short 24-bit stereo FLAC of the test signal with the given comments. */
    void writeFlac (const juce::File& f, const files::FlacComments& comments, int frames = 10)
    {
        f.deleteFile();
        int error = 0;
        auto writer = files::FlacWriter::create (std::make_unique<juce::FileOutputStream> (f), rate, 24, comments, error);
        ASSERT_NE (writer, nullptr) << f.getFullPathName();
        auto block = signalBlock (0, frames);
        ASSERT_TRUE (writer->write (block.getArrayOfReadPointers(), frames));
        // The stream is closed out explicitly here, so that an error while finishing the file
        // fails the test instead of being lost in a destructor.
        ASSERT_TRUE (writer->finish());
    }

    // Relies on juce::FileOutputStream opening an existing file at its end, which lets a test
    // build a malformed file piece by piece in several calls.
    void appendBytes (const juce::File& f, const void* data, size_t bytes)
    {
        juce::FileOutputStream out (f);
        ASSERT_TRUE (out.openedOk());
        out.write (data, bytes);
    }
}

namespace
{
    /** Under a memory limit, as a host may run: deciding whether a file claiming
        a huge chunk may be pruned must survive and keep the file. */
    void expectKeptUnderAMemoryLimit (const juce::File& f)
    {
        if (underAddressSanitizer)
            GTEST_SKIP() << "an address-space limit breaks the sanitizer's own reservations";

        const files::PruneRules rules { "me", 1.0, juce::Time::currentTimeMillis() };
        auto decideUnderALimit = [&] {
            const struct rlimit limit
            {
                512u << 20, 512u << 20
            };
            ::setrlimit (RLIMIT_AS, &limit);
            std::_Exit (files::mayPrune (f, {}, rules) ? 1 : 0);
        };
        EXPECT_EXIT (decideUnderALimit(), ::testing::ExitedWithCode (0), "");
        EXPECT_TRUE (f.existsAsFile());
    }
}

TEST (FileRules, ExclusiveCreatesOfOneNameCountFromTwo)
{
    TempFolder temp;
    const auto wanted = temp.dir.getChildFile ("Retrograb_20250314_093005.wav");
    const char* expected[] = { "Retrograb_20250314_093005.wav", "Retrograb_20250314_093005(2).wav", "Retrograb_20250314_093005(3).wav" };

    std::vector<files::CreatedFile> held;
    for (const auto* name : expected)
    {
        auto failure = files::Failure::none;
        // The same wanted name is passed each time, so the third call has to step over both the
        // plain name and the one with (2).
        auto created = files::createExclusively (wanted, failure);
        ASSERT_TRUE (created.ok());
        EXPECT_EQ (created.file.getFileName(), juce::String (name));
        held.push_back (std::move (created));
    }
}

// A link standing at the wanted name counts as taken, even though it leads to an existing file.
// Opening through it would write into victim.txt, so the new file gets the next number instead.
TEST (FileRules, AnExclusiveCreateNeverGoesThroughALink)
{
    TempFolder temp;
    const auto victim = temp.dir.getChildFile ("victim.txt");
    victim.replaceWithText ("keep me");
    const auto wanted = temp.dir.getChildFile ("Retrograb_20250314_093005.wav");
    ASSERT_TRUE (victim.createSymbolicLink (wanted, false));

    auto failure = files::Failure::none;
    const auto created = files::createExclusively (wanted, failure);
    ASSERT_TRUE (created.ok());
    EXPECT_EQ (created.file.getFileName(), juce::String ("Retrograb_20250314_093005(2).wav"));
    EXPECT_EQ (victim.loadFileAsString(), "keep me");
}

// A 24-bit stereo frame is 2 x 3 = 6 bytes. Cutting 3 bytes leaves 99 whole frames and half of the
// last one. Trimming removes that remaining half, so the file ends 6 bytes short of its full size
// and reports 99 frames.
TEST (FileRules, TrimmingCutsAPartialFrameAndKeepsTheSignal)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("cut.wav");
    constexpr int frames = 100;
    writeWav (f, {}, frames);
    const auto fullSize = f.getSize();

    // A full disk cut the file three bytes into its last 6-byte frame.
    ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), (off_t) (fullSize - 3)), 0);
    EXPECT_EQ (files::trimToWrittenFrames (f), frames - 1);
    EXPECT_EQ (f.getSize(), fullSize - 6);

    const auto wav = readWav (f);
    ASSERT_TRUE (wav.valid);
    ASSERT_EQ (wav.audio.getNumSamples(), frames - 1);
    // Index frames - 2 is the last frame kept, the one next to the cut. It shows that trimming did
    // not shift or damage the audio before it.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR (wav.audio.getSample (ch, frames - 2), signalValue (frames - 2, ch), 1.0e-6f);
}

TEST (FileRules, ABextChunkClaimingGigabytesIsReadWithinBounds)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("Retrograb_20200101_000000.wav");

    // A valid header, then a bext chunk that claims almost 4 GB and holds a
    // few bytes: a reader that trusts the size allocates it all.
    const unsigned char riff[] = { 'R', 'I', 'F', 'F', 0xff, 0xff, 0xff, 0x7f, 'W', 'A', 'V', 'E' };
    // The size field is little-endian, so these bytes claim 0xfffffff0 = 4294967280 bytes, eight
    // times the memory limit under which the file is judged.
    const unsigned char bext[] = { 'b', 'e', 'x', 't', 0xf0, 0xff, 0xff, 0xff };
    f.deleteFile();
    appendBytes (f, riff, sizeof (riff));
    appendBytes (f, bext, sizeof (bext));
    const std::string description = "Retrograb auto-save";
    appendBytes (f, description.data(), description.size());
    setModified (f, juce::Time::getCurrentTime() - juce::RelativeTime::days (2));

    expectKeptUnderAMemoryLimit (f);
}

TEST (FileRules, AFileSwappedAfterTheDecisionIsNotDeleted)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("Retrograb_20200101_000000.wav");
    writeWav (f, {});
    int error = 0;
    const auto folder = files::FileHandle::openFolder (temp.dir, error);
    // Remembers which file the decision was about, not just its name. removeIfStill compares this
    // with the file found under the name at the moment of deletion.
    const auto decidedOn = folder.infoOf (f.getFileName());
    ASSERT_TRUE (decidedOn.has_value());

    // Another file now stands under the name. (The first is held open, so
    // the file system cannot hand its inode number to the newcomer.)
    const auto held = folder.openForReading (f.getFileName(), error);
    const auto other = temp.dir.getChildFile ("other");
    other.replaceWithText ("someone else's");
    ASSERT_TRUE (other.moveFileTo (f));
    EXPECT_FALSE (folder.removeIfStill (f.getFileName(), *decidedOn));
    EXPECT_EQ (f.loadFileAsString(), "someone else's");

    // Fresh information about the newcomer allows the deletion, so the refusal above came from the
    // mismatch and not from the name or the folder.
    const auto current = folder.infoOf (f.getFileName());
    ASSERT_TRUE (current.has_value());
    EXPECT_TRUE (folder.removeIfStill (f.getFileName(), *current));
    EXPECT_FALSE (f.exists());
}

TEST (FileRules, TheFileBeingWrittenIsNeverPrunedWhateverTheClockSays)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("Retrograb_20250314_093005.wav");
    writeWav (f, files::autoSaveMarkFor (juce::Time::getCurrentTime(), rate, "me", 10.0));

    // The wall clock jumps an hour ahead (an NTP sync): every file looks old.
    const files::PruneRules anHourLater { "me", 10.0, juce::Time::currentTimeMillis() + 3600 * 1000 };
    // The second argument names the file being written, and it wins over any age. The next call
    // differs only in leaving it empty, and there the same file may be pruned.
    EXPECT_FALSE (files::mayPrune (f, f, anHourLater));
    EXPECT_TRUE (files::mayPrune (f, {}, anHourLater));
}

TEST (FileRules, EachInstanceKeepsOthersFilesForTheirOwnKeep)
{
    struct Case
    {
        const char* name;
        const char* writer; // instance id in the file; "" for a file from before ids
        double writersKeep; // minutes, recorded in the file; < 0: none recorded
        int ageMinutes;
        bool pruned;
    };
    // This instance is "me" and keeps files for 1 minute.
    const Case cases[] = {
        { "own file past my Keep", "me", 1.0, 5, true },
        { "own file within my Keep", "me", 1.0, 0, false },
        { "own file goes by my Keep now, not the one it recorded", "me", 60.0, 5, true },
        { "another's file within its Keep", "other", 60.0, 20, false },
        { "another's file past its Keep", "other", 60.0, 90, true },
        { "a file from before writers were named goes by my Keep", "", -1.0, 5, true },
        { "another's file without a Keep is kept", "other", -1.0, 60 * 24 * 30, false },
    };

    const auto now = juce::Time::getCurrentTime();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto f = temp.dir.getChildFile ("Retrograb_20250314_093005.wav");
        auto mark = c.writersKeep >= 0.0 ? files::autoSaveMarkFor (now, rate, c.writer, c.writersKeep)
                                         : files::markFor (files::autoSaveDescription, now, rate);
        mark.set (juce::WavAudioFormat::bwavOriginatorRef, c.writer);
        writeWav (f, mark);
        setModified (f, now - juce::RelativeTime::minutes (c.ageMinutes));

        EXPECT_EQ (files::mayPrune (f, {}, files::PruneRules { "me", 1.0, now.toMilliseconds() }), c.pruned);
    }
}

TEST (FileRules, PruningReadsFlacFilesByTheSameRulesAsWavs)
{
    enum Mark
    {
        ownMark,
        otherMark,
        otherWithoutKeep,
        noMark
    };
    struct Case
    {
        const char* name;
        Mark mark;
        int ageMinutes;
        /** Cut the file to this many bytes past the start of its mark; 0: leave it whole. */
        int cutInsideMark;
        bool cutAudio;
        bool pruned;
    };
    // This instance is "me" and keeps files for 1 minute; the other keeps its own for 60.
    const Case cases[] = {
        { "own marked file past my Keep", ownMark, 5, 0, false, true },
        { "own marked file within my Keep", ownMark, 0, 0, false, false },
        { "unmarked file", noMark, 60 * 24, 0, false, false },
        { "another's file within its Keep", otherMark, 20, 0, false, false },
        { "another's file past its Keep", otherMark, 90, 0, false, true },
        { "another's file that recorded no Keep", otherWithoutKeep, 60 * 24 * 30, 0, false, false },
        { "own file whose audio a kill cut short", ownMark, 5, 0, true, true },
        { "own file cut inside its mark", ownMark, 5, 60, false, false },
    };

    const auto now = juce::Time::getCurrentTime();
    for (const bool flac : { false, true })
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (flac ? "FLAC: " : "WAV: ") + c.name);
            TempFolder temp;
            const auto f = temp.dir.getChildFile (flac ? "Retrograb_20250314_093005.flac" : "Retrograb_20250314_093005.wav");
            const juce::String writer = c.mark == ownMark ? "me" : "other";
            const double keep = c.mark == ownMark ? 1.0 : 60.0;
            juce::int64 markStart = 0;

            if (flac)
            {
                auto comments = files::autoSaveFlacComments (now, rate, writer, keep);
                if (c.mark == noMark)
                    comments.clear();
                if (c.mark == otherWithoutKeep)
                    comments.erase (std::remove_if (comments.begin(), comments.end(),
                                                    [] (const auto& kv) { return kv.first == files::flacComment::keepMinutes; }),
                                    comments.end());
                writeFlac (f, comments, 9000);
                markStart = 4 + 4 + 34; // signature, STREAMINFO
            }
            else
            {
                auto mark = c.mark == otherWithoutKeep ? files::markFor (files::autoSaveDescription, now, rate)
                                                       : files::autoSaveMarkFor (now, rate, writer, keep);
                mark.set (juce::WavAudioFormat::bwavOriginatorRef, writer);
                writeWav (f, c.mark == noMark ? juce::StringPairArray() : mark, 9000);
                markStart = 12 + 8; // RIFF header, bext chunk header
            }

            const auto cutTo = c.cutInsideMark > 0 ? markStart + c.cutInsideMark : c.cutAudio ? f.getSize() - 1001
                                                                                              : f.getSize();
            ASSERT_EQ (::truncate (f.getFullPathName().toRawUTF8(), (off_t) cutTo), 0);
            setModified (f, now - juce::RelativeTime::minutes (c.ageMinutes));

            EXPECT_EQ (files::mayPrune (f, {}, files::PruneRules { "me", 1.0, now.toMilliseconds() }), c.pruned);
        }
    }
}

TEST (FileRules, AFlacCommentClaimingGigabytesIsReadWithinBounds)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("Retrograb_20200101_000000.flac");

    // A comment block whose one comment claims almost 4 GB and holds the
    // mark: a reader that trusts the length reads or allocates far past it.
    auto le32 = [] (juce::uint32 v) { return std::string { (char) v, (char) (v >> 8), (char) (v >> 16), (char) (v >> 24) }; };
    const std::string comment = "DESCRIPTION=Retrograb auto-save";
    // An empty vendor string, a count of two comments, then the false length in front of the only
    // comment text present.
    std::string block = le32 (0) + le32 (2) + le32 (0xfffffff0u) + comment;
    // In the type byte, 0x80 marks the last metadata block and 4 is a comment block. The block
    // length follows as 24 bits, high byte first. It is honest, 12 + 31 = 43 bytes, so only the
    // comment length inside contradicts the file.
    const std::string header = std::string ("fLaC") + std::string ("\x84", 1) + std::string { 0, (char) (block.size() >> 8), (char) block.size() };
    f.deleteFile();
    appendBytes (f, header.data(), header.size());
    appendBytes (f, block.data(), block.size());
    setModified (f, juce::Time::getCurrentTime() - juce::RelativeTime::days (2));

    expectKeptUnderAMemoryLimit (f);
}

// Writes a mark and reads it back through the folder handle, the way a later instance has to
// recognise the file. The id and the Keep must survive the trip unchanged, since pruning compares
// the one and calculates with the other.
TEST (FileRules, AutoSaveMarkNamesTheWriterAndItsKeep)
{
    TempFolder temp;
    const auto f = temp.dir.getChildFile ("Retrograb_20250314_093005.wav");
    const auto id = files::newInstanceId();
    EXPECT_EQ (id.length(), 24);
    EXPECT_NE (id, files::newInstanceId());
    writeWav (f, files::autoSaveMarkFor (juce::Time::getCurrentTime(), rate, id, 45.0));

    int error = 0;
    const auto folder = files::FileHandle::openFolder (temp.dir, error);
    const auto bext = files::readBext (folder.openForReading (f.getFileName(), error));
    EXPECT_TRUE (files::isAutoSaveMark (bext));
    EXPECT_EQ (bext.originatorReference, id);
    ASSERT_TRUE (files::recordedKeepMinutes (bext).has_value());
    EXPECT_DOUBLE_EQ (*files::recordedKeepMinutes (bext), 45.0);
}

// The clips folder and the auto-save folder beside it are made by different
// threads, often at the same moment: neither may fail because the other made
// a parent they share first.
TEST (FolderCreation, TwoThreadsMakingFoldersUnderTheSameNewParentsBothSucceed)
{
    testing_helpers::TempFolder temp;
    int failed = 0;
    for (int round = 0; round < 400; ++round)
    {
        const auto parent = temp.dir.getChildFile ("r" + juce::String (round)).getChildFile ("Music").getChildFile ("Retrograb");
        std::atomic<int> ready { 0 };
        std::atomic<int> failures { 0 };
        auto make = [&] (juce::File folder) {
            ++ready;
            while (ready.load() < 2)
            {
            }
            if (! retrograb::files::makeFolder (folder))
                ++failures;
        };
        std::thread clips (make, parent.getChildFile ("Clips"));
        std::thread autoSave (make, parent);
        clips.join();
        autoSave.join();
        failed += failures.load();
    }
    EXPECT_EQ (failed, 0);
}
