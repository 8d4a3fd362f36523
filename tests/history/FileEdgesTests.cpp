// Files whose bytes end exactly where a structure ends (a tag block, an
// encoded frame, a peak file's body), a file swapped for one that looks the
// same from its size and time, and pruning's owner rule for a file of
// another user.
#include "files/AutoSaveWriter.h"
#include "files/FlacWriter.h"
#include "history/HistoryIndex.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_helpers;
namespace files = retrograb::files;
namespace history = retrograb::history;

namespace
{
    constexpr double rate = 8000.0;
    const juce::String ours = "edges-test-instance";

    /** An auto-save file as the recorder writes it (instance's), frames of the test signal from signalStart. */
    juce::File writeAutoSave (const juce::File& dir, const juce::String& name, files::AutoSaveFormat format, juce::Time firstFrame,
                              std::optional<juce::int64> timeReference, int frames, juce::int64 signalStart = 0,
                              const juce::String& instance = ours)
    {
        const auto file = dir.getChildFile (name);
        int error = 0;
        auto writer = files::createAutoSaveWriter (std::make_unique<juce::FileOutputStream> (file),
                                                   { format, rate, 24, firstFrame, instance, 10.0, timeReference }, error);
        EXPECT_NE (writer, nullptr) << name;
        if (writer == nullptr)
            return file;
        const auto block = signalBlock (signalStart, frames);
        EXPECT_TRUE (writer->write (block.getArrayOfReadPointers(), frames));
        EXPECT_TRUE (writer->finish());
        return file;
    }

    void truncateTo (const juce::File& file, juce::int64 size)
    {
        ASSERT_EQ (::truncate (file.getFullPathName().toRawUTF8(), (off_t) size), 0);
    }

    struct stat statOf (const juce::File& file)
    {
        struct stat s
        {
        };
        EXPECT_EQ (::lstat (file.getFullPathName().toRawUTF8(), &s), 0) << file.getFullPathName();
        return s;
    }
}

// Every Vorbis comment block ends with its last comment, and ours is the time
// reference: without it consecutive FLAC files could not be told to join.
TEST (FileEdges, TheLastFlacCommentIsReadAndConsecutiveFlacFilesJoin)
{
    TempFolder temp;
    const juce::Time start (2025, 2, 14, 12, 0, 0, 0, true);
    const auto reference = files::samplesSinceMidnight (start, rate);
    constexpr int frames = 12000; // 1.5 s
    const auto a = writeAutoSave (temp.dir, "Retrograb_20250314_120000.flac", files::AutoSaveFormat::flac, start, reference, frames);
    const auto b = writeAutoSave (temp.dir, "Retrograb_20250314_120001.flac", files::AutoSaveFormat::flac,
                                  start + juce::RelativeTime::milliseconds (1500), reference + frames, frames, frames);

    int error = 0;
    const auto folder = files::FileHandle::openFolder (temp.dir, error);
    const auto mark = files::readMark (folder.openForReading (a.getFileName(), error));
    ASSERT_TRUE (files::isAutoSaveMark (mark));
    EXPECT_EQ (mark.timeReference, std::optional<juce::int64> (reference));

    const auto found = history::scanFolder (temp.dir, ours);
    ASSERT_EQ (found.size(), 2u);
    EXPECT_EQ (found[0].file, a);
    EXPECT_EQ (found[0].timeReference, reference);
    EXPECT_EQ (found[1].timeReference, reference + frames);
    EXPECT_TRUE (history::continues (found[0], found[1]));
}

// After a failed write the file is cut back to its last whole frame; a file
// that already ends on one keeps every frame.
TEST (FileEdges, TrimmingAFlacFileKeepsTheLastFrameWhenTheFileEndsOnIt)
{
    TempFolder temp;
    const auto file = temp.dir.getChildFile ("Retrograb_20250314_120000.flac");
    int error = 0;
    auto writer = files::FlacWriter::create (std::make_unique<juce::FileOutputStream> (file), rate, 24,
                                             files::autoSaveFlacComments (juce::Time::getCurrentTime(), rate, ours, 10.0), error);
    ASSERT_NE (writer, nullptr);
    const auto block = signalBlock (0, 20000);
    ASSERT_TRUE (writer->write (block.getArrayOfReadPointers(), block.getNumSamples()));
    ASSERT_TRUE (writer->flush (true)); // whole frames handed over and counted; the rest still in the encoder
    const auto trim = writer->trimmer();

    const auto handedOver = readFlac (file);
    ASSERT_EQ (handedOver.errors, 0);
    ASSERT_GT (handedOver.totalFrames, 0);
    ASSERT_LT (handedOver.totalFrames, 20000);
    const auto wholeSize = file.getSize();

    struct Case
    {
        const char* what;
        juce::int64 cutBytes;
        bool keepsEveryFrame;
    };
    const Case cases[] { { "ends on a frame", 0, true }, { "one byte short of it", 1, false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        truncateTo (file, wholeSize - c.cutBytes);
        const auto kept = trim (files::FileHandle::openFile (file, error));
        if (c.keepsEveryFrame)
        {
            EXPECT_EQ (kept, handedOver.totalFrames);
            EXPECT_EQ (file.getSize(), wholeSize);
        }
        else
        {
            EXPECT_GT (kept, 0);
            EXPECT_LT (kept, handedOver.totalFrames);
            EXPECT_LT (file.getSize(), wholeSize - c.cutBytes);
        }

        const auto after = readFlac (file);
        EXPECT_EQ (after.errors, 0);
        EXPECT_EQ (after.totalFrames, kept);
        EXPECT_EQ ((juce::int64) after.audio.getNumSamples(), kept);
    }
}

// A peak file is used only while its size is exactly what its header
// describes: bytes after the body make it someone else's file.
TEST (FileEdges, APeakFileWithBytesAppendedIsNotUsed)
{
    TempFolder temp;
    const auto audio = writeAutoSave (temp.dir, "Retrograb_20250314_120000.wav", files::AutoSaveFormat::wav,
                                      juce::Time (2025, 2, 14, 12, 0, 0, 0, true), std::nullopt, 3000);
    const auto entry = history::readEntry (audio);
    ASSERT_TRUE (entry.has_value());
    juce::String why;
    const auto peaks = history::computePeaks (*entry, why);
    ASSERT_TRUE (peaks.has_value()) << why;

    history::PeakCache cache (temp.dir.getChildFile ("cache"));
    ASSERT_TRUE (cache.store (*entry, *peaks));
    ASSERT_TRUE (cache.load (*entry).has_value());

    {
        juce::FileOutputStream out (cache.folder().getChildFile (history::PeakCache::nameFor (audio)));
        ASSERT_TRUE (out.openedOk());
        const float oneMoreBlock[4] = { -0.5f, 0.5f, -0.5f, 0.5f };
        out.write (oneMoreBlock, sizeof (oneMoreBlock));
    }
    EXPECT_FALSE (cache.load (*entry).has_value());
}

// A file renamed over another of the same name, size and modification time
// is another file: the index reads it again, and shows its own peaks, whether
// the file it replaced was history or not (another instance's).
TEST (FileEdges, AFileReplacedByOneOfTheSameSizeAndTimeIsReadAgain)
{
    struct Case
    {
        const char* what;
        juce::String replacedInstance;
    };
    // Instance ids of one length, so the marks take the same bytes.
    const Case cases[] { { "ours replaced by other audio of ours", ours }, { "another instance's replaced by ours", "edges-test-somebody" } };
    ASSERT_EQ (cases[1].replacedInstance.length(), ours.length());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        const auto audioDir = temp.dir.getChildFile ("audio");
        ASSERT_TRUE (audioDir.createDirectory());
        const juce::Time start (2025, 2, 14, 12, 0, 0, 0, true);
        const auto original = writeAutoSave (audioDir, "Retrograb_20250314_120000.wav", files::AutoSaveFormat::wav, start, std::nullopt, 4000,
                                             0, c.replacedInstance);
        const auto originalEntry = history::readEntry (original);
        ASSERT_TRUE (originalEntry.has_value());

        history::HistoryIndex index (temp.dir.getChildFile ("cache"));
        index.watch (audioDir, ours);
        const auto shown = [&index] {
            const auto s = index.snapshot();
            return s->files.size() == 1 && s->files[0].peaks != nullptr ? s->files[0] : history::HistoryFile {};
        };
        if (c.replacedInstance == ours)
        {
            ASSERT_TRUE (runUntil ([&] { return shown().peaks != nullptr; }, 10000));
        }
        else
        {
            // The first look has left it out.
            ASSERT_TRUE (runUntil ([&] { return index.snapshot()->scanned; }, 10000));
            ASSERT_TRUE (index.snapshot()->files.empty());
        }

        // Other audio of ours, same length, written beside it under a name
        // the index ignores, given the same times, then renamed over it.
        const auto other = writeAutoSave (audioDir, "replacement.tmp", files::AutoSaveFormat::wav, start, std::nullopt, 4000, 500);
        ASSERT_EQ (other.getSize(), original.getSize());
        const auto originalStat = statOf (original);
        const struct timespec times[2] = { originalStat.st_atim, originalStat.st_mtim };
        ASSERT_EQ (::utimensat (AT_FDCWD, other.getFullPathName().toRawUTF8(), times, 0), 0);
        ASSERT_EQ (::rename (other.getFullPathName().toRawUTF8(), original.getFullPathName().toRawUTF8()), 0);
        const auto replacement = history::readEntry (original);
        ASSERT_TRUE (replacement.has_value());
        ASSERT_EQ (replacement->size, originalEntry->size);
        ASSERT_EQ (replacement->modifiedMs, originalEntry->modifiedMs);
        ASSERT_NE (replacement->inode, originalEntry->inode);

        juce::String why;
        const auto expected = history::computePeaks (*replacement, why);
        ASSERT_TRUE (expected.has_value()) << why;
        const auto before = history::computePeaks (*originalEntry, why);
        ASSERT_FALSE (before.has_value() && *before == *expected) << "the replacement should look different";

        index.rescanNow();
        EXPECT_TRUE (runUntil ([&] { return shown().entry.inode == replacement->inode; }, 10000)) << "the replacement was never read";
        EXPECT_TRUE (runUntil ([&] { const auto f = shown(); return f.peaks != nullptr && *f.peaks == *expected; }, 10000))
            << "the old file's peaks are shown for the replacement";
    }
}

// Pruning deletes only the user's own files. The decision takes what the
// descriptor's fstat said, so another user's file needs no root to test.
TEST (FileEdges, PruningNeverTakesAFileThatIsNotTheUsers)
{
    TempFolder temp;
    const juce::Time longAgo (2020, 0, 1, 12, 0, 0);
    const auto file = writeAutoSave (temp.dir, "Retrograb_20200101_120000.wav", files::AutoSaveFormat::wav, longAgo, std::nullopt, 100);
    const struct timespec old[2] = { { (time_t) (longAgo.toMilliseconds() / 1000), 0 }, { (time_t) (longAgo.toMilliseconds() / 1000), 0 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), old, 0), 0);

    int error = 0;
    const auto folder = files::FileHandle::openFolder (temp.dir, error);
    const auto handle = folder.openForReading (file.getFileName(), error);
    const auto info = handle.info();
    ASSERT_TRUE (info.has_value());
    ASSERT_TRUE (info->ownedByUser);
    const auto mark = files::readMark (handle);
    const files::PruneRules rules { ours, 10.0, juce::Time::currentTimeMillis() };
    ASSERT_TRUE (files::mayPrune (file.getFileName(), *info, mark, std::nullopt, rules)) << "an old file of ours";

    auto theirs = *info;
    theirs.ownedByUser = false;
    EXPECT_FALSE (files::mayPrune (file.getFileName(), theirs, mark, std::nullopt, rules));

    // What fstat says of a file of another user. Root can make one; any other
    // user finds one in /etc.
    if (::geteuid() == 0)
    {
        ASSERT_EQ (::chown (file.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        EXPECT_FALSE (folder.openForReading (file.getFileName(), error).info()->ownedByUser);
        EXPECT_FALSE (files::pruneIfAllowed (folder, file.getFileName(), std::nullopt, rules));
        EXPECT_TRUE (file.existsAsFile());
    }
    else
    {
        const auto etc = files::FileHandle::openFolder (juce::File ("/etc"), error);
        const auto passwd = etc.openForReading ("passwd", error).info();
        ASSERT_TRUE (passwd.has_value());
        EXPECT_FALSE (passwd->ownedByUser);
    }
}
