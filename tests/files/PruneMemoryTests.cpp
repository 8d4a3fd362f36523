// Pruning that remembers what it decided on: a pass reads only new, changed
// and due files, and a remembered decision never outlives a change to the
// file, the folder or the rules it was made by.
#include "files/PruneMemory.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_helpers;
namespace files = retrograb::files;

namespace
{
    constexpr double rate = 1000.0;
    constexpr juce::int64 minuteMs = 60 * 1000;
    constexpr juce::int64 passMs = 5000;

    void setModified (const juce::File& f, juce::int64 ms)
    {
        const struct timespec times[2] = { { (time_t) (ms / 1000), 0 }, { (time_t) (ms / 1000), 0 } };
        ::utimensat (AT_FDCWD, f.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW);
    }

    /** A short WAV marked as written by writer's auto-save, which kept its
        files keepMinutes (none recorded when negative); unmarked for a null
        writer. Modified ageMinutes before nowMs. */
    void writeFile (const juce::File& f, const char* writer, double keepMinutes, juce::int64 nowMs, double ageMinutes)
    {
        f.deleteFile();
        juce::StringPairArray mark;
        if (writer != nullptr)
        {
            mark = keepMinutes >= 0.0 ? files::autoSaveMarkFor (juce::Time (nowMs), rate, writer, keepMinutes)
                                      : files::markFor (files::autoSaveDescription, juce::Time (nowMs), rate);
            mark.set (juce::WavAudioFormat::bwavOriginatorRef, writer);
        }
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (new juce::FileOutputStream (f), rate, 2, 24, mark, 0));
            ASSERT_NE (w, nullptr) << f.getFullPathName();
            auto block = signalBlock (0, 10);
            w->writeFromAudioSampleBuffer (block, 0, 10);
        }
        setModified (f, nowMs - (juce::int64) (ageMinutes * (double) minuteMs));
    }

    /** Writes what source holds over target in place: the same inode, the
        given modification time. */
    void overwriteInPlace (const juce::File& target, const juce::File& source, juce::int64 modifiedMs)
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (source.loadFileAsData (bytes));
        const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (::write (fd, bytes.getData(), bytes.getSize()), (ssize_t) bytes.getSize());
        ::close (fd);
        setModified (target, modifiedMs);
    }

    juce::uint64 inodeOf (const juce::File& f)
    {
        struct stat s
        {
        };
        return ::lstat (f.getFullPathName().toRawUTF8(), &s) == 0 ? (juce::uint64) s.st_ino : 0;
    }

    bool present (const juce::File& f)
    {
        struct stat s
        {
        };
        return ::lstat (f.getFullPathName().toRawUTF8(), &s) == 0;
    }

    /** A memory over a real folder whose mark reads are counted. */
    struct CountedPruning
    {
        CountedPruning()
            : memory ([this] (const files::FileHandle& file) {
                  ++reads;
                  if (const auto info = file.info())
                      ++readsOf[info->inode];
                  if (failingReads > 0)
                  {
                      --failingReads;
                      return files::BextFields(); // what a read the disk failed gives
                  }
                  return files::readMark (file);
              })
        {
        }

        files::PruneMemory::PassResult pass (juce::int64 atMs, const std::optional<files::FileInfo>& openFile = std::nullopt)
        {
            int error = 0;
            const auto folder = files::FileHandle::openFolder (temp.dir, error);
            EXPECT_TRUE (folder.isOpen());
            return memory.pass (folder, openFile, { instance, keepMinutes, atMs });
        }

        juce::File file (const char* name) const { return temp.dir.getChildFile (name); }

        /** The passes run on a clock of their own, ahead of the file system's:
            a name added, removed or replaced dates the folder by it. */
        void folderChangedAt (juce::int64 ms) const { setModified (temp.dir, ms); }

        TempFolder temp;
        int reads = 0;
        std::map<juce::uint64, int> readsOf;
        int failingReads = 0;
        juce::String instance = "me";
        double keepMinutes = 60.0;
        files::PruneMemory memory;
    };

    /** Settled files of every kind pruning keeps: none of them is due for hours. */
    void writeKeptKinds (CountedPruning& p, juce::int64 nowMs)
    {
        writeFile (p.file ("Retrograb_20240101_000001.wav"), "me", 60.0, nowMs, 30.0);
        writeFile (p.file ("Retrograb_20240101_000002.wav"), "", -1.0, nowMs, 20.0);
        writeFile (p.file ("Retrograb_20240101_000003.wav"), "other", 600.0, nowMs, 120.0);
        writeFile (p.file ("Retrograb_20240101_000004.wav"), "other", -1.0, nowMs, 60.0 * 24 * 30);
        writeFile (p.file ("Retrograb_20240101_000005.wav"), nullptr, 0.0, nowMs, 60.0 * 24 * 30);
        writeFile (p.file ("Retrograb_20240101_000006(2).wav"), "me", 60.0, nowMs, 5.0);
        writeFile (p.file ("a clip.wav"), "me", 60.0, nowMs, 600.0); // no auto-save name
        ASSERT_TRUE (p.file ("Retrograb_20240101_000005.wav").createSymbolicLink (p.file ("Retrograb_20240101_000007.wav"), false));
        ASSERT_EQ (::mkfifo (p.file ("Retrograb_20240101_000008.wav").getFullPathName().toRawUTF8(), 0644), 0);
        ASSERT_TRUE (p.file ("Retrograb_20240101_000009.wav").createDirectory());
    }
}

TEST (PruneMemory, FilesDecidedOnAreNotReadAgainAndANewOneIsReadOnce)
{
    CountedPruning p;
    const auto now = juce::Time::currentTimeMillis();
    writeKeptKinds (p, now);
    writeFile (p.file ("Retrograb_20240101_000010.wav"), "me", 60.0, now, 90.0); // due: goes in the first pass

    const auto first = p.pass (now);
    EXPECT_EQ (first.pruned, 1);
    EXPECT_EQ (first.ownPruned, 1);
    EXPECT_FALSE (present (p.file ("Retrograb_20240101_000010.wav")));
    EXPECT_EQ (p.reads, 7) << "each regular file with an auto-save name, once";

    // Passes every 5 s for over two minutes: every name is looked at again
    // (listed, and each one stat-ed) more than once, and none is read.
    for (juce::int64 t = now + passMs; t <= now + 26 * passMs; t += passMs)
    {
        const auto later = p.pass (t);
        EXPECT_EQ (later.pruned, 0);
    }
    EXPECT_EQ (p.reads, 7);

    const auto added = p.file ("Retrograb_20240101_000011.wav");
    writeFile (added, "other", 600.0, now, 10.0);
    p.folderChangedAt (now + 27 * passMs - 1000);
    const auto readsOfAdded = p.readsOf[inodeOf (added)]; // its number may be the pruned file's
    p.pass (now + 27 * passMs);
    p.pass (now + 28 * passMs);
    p.pass (now + 29 * passMs);
    EXPECT_EQ (p.reads, 8);
    EXPECT_EQ (p.readsOf[inodeOf (added)] - readsOfAdded, 1);

    for (const auto* name : { "Retrograb_20240101_000001.wav", "Retrograb_20240101_000002.wav", "Retrograb_20240101_000003.wav",
                              "Retrograb_20240101_000004.wav", "Retrograb_20240101_000005.wav", "Retrograb_20240101_000006(2).wav",
                              "a clip.wav", "Retrograb_20240101_000007.wav", "Retrograb_20240101_000008.wav",
                              "Retrograb_20240101_000009.wav", "Retrograb_20240101_000011.wav" })
        EXPECT_TRUE (present (p.file (name))) << name;
}

TEST (PruneMemory, ARememberedDecisionIsMadeAgainWhenItsFileOrTheRulesChange)
{
    enum class Change
    {
        none,
        modifiedLongAgo,      // the same file, its time set back hours
        markWrittenInPlace,   // an unmarked file rewritten with this instance's mark, its time put back
        writerChangedInPlace, // the same size and time, the mark now names this instance
        renamedOver,          // another file moved over the name
        symlinkOver,          // a link to a file that may be pruned, made under the name
        otherInstanceOver,    // another instance's file without a Keep moved over the name
        keepShortened,
        instanceIdRestored, // the instance takes the id its files carry (state loaded after start)
        closed,             // the file being written is finished
    };
    struct Case
    {
        const char* name;
        const char* writer; // of the file decided on; nullptr: unmarked
        double writersKeep;
        double ageMinutes;
        bool open;
        Change change;
        /** Within how long after the change a pass must see it. */
        juce::int64 seenWithinMs;
        int readsOfTheName;
        bool survives;
    };
    // This instance is "me", its Keep 60 minutes, unless the change says otherwise.
    const Case cases[] = {
        { "a file set back hours in place is pruned", "me", 60.0, 10.0, false, Change::modifiedLongAgo, files::PruneMemory::recheckAllMs, 1, false },
        { "an unmarked file given this instance's mark in place is pruned", nullptr, 0.0, 120.0, false, Change::markWrittenInPlace,
          files::PruneMemory::recheckAllMs, 1, false },
        { "another's file whose mark now names this instance, at the same size and time, is pruned", "other", 100000.0, 120.0, false,
          Change::writerChangedInPlace, files::PruneMemory::recheckAllMs, 1, false },
        { "a file moved over the name is read at the next pass", "me", 60.0, 10.0, false, Change::renamedOver, passMs, 1, false },
        { "a link made under the name is never followed", "me", 60.0, 10.0, false, Change::symlinkOver, passMs, 0, true },
        { "another instance's file without a Keep moved over an own one is kept", "me", 60.0, 10.0, false, Change::otherInstanceOver,
          passMs, 1, true },
        // Read once, by the check that deletes; the files the new rules leave alone are not read.
        { "a shorter Keep brings own files due", "me", 60.0, 45.0, false, Change::keepShortened, passMs, 1, false },
        { "files of the id the instance takes go by its Keep", "restored-id", -1.0, 120.0, false, Change::instanceIdRestored, passMs, 1, false },
        { "the file being written goes once it is finished", "me", 60.0, 120.0, true, Change::closed, passMs, 1, false },
        { "a young unmarked file is read again until it settles", nullptr, 0.0, 0.0, false, Change::none, passMs, 1, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CountedPruning p;
        const auto now = juce::Time::currentTimeMillis();
        writeKeptKinds (p, now);
        const auto subject = p.file ("Retrograb_20250101_000000.wav");
        writeFile (subject, c.writer, c.writersKeep, now, c.ageMinutes);

        std::optional<files::FileInfo> openFile;
        if (c.open)
        {
            int error = 0;
            openFile = files::FileHandle::openFolder (p.temp.dir, error).infoOf (subject.getFileName());
        }

        p.pass (now, openFile);
        ASSERT_TRUE (present (subject)) << "decided on and kept before the change";
        const auto readsBefore = p.reads;
        // Settled before anything changes: later reads come from the change alone.
        p.pass (now + passMs, openFile);
        p.pass (now + 2 * passMs, openFile);
        if (c.change == Change::none)
            ASSERT_EQ (p.reads, readsBefore + 2) << "the young file, once a pass";
        else
            ASSERT_EQ (p.reads, readsBefore) << "nothing changed yet";

        const auto elsewhere = p.temp.dir.getChildFile ("elsewhere");
        elsewhere.createDirectory();
        const auto prunable = elsewhere.getChildFile ("Retrograb_20200101_000000.wav");
        writeFile (prunable, "me", 60.0, now, 600.0);
        const auto other = elsewhere.getChildFile ("Retrograb_20200101_000001.wav");
        writeFile (other, "other", -1.0, now, 600.0);

        switch (c.change)
        {
            case Change::none: break;
            case Change::modifiedLongAgo: setModified (subject, now - 600 * minuteMs); break;
            case Change::markWrittenInPlace: overwriteInPlace (subject, prunable, now - 120 * minuteMs); break;
            case Change::writerChangedInPlace:
            {
                const auto same = elsewhere.getChildFile ("Retrograb_20200101_000002.wav");
                writeFile (same, "me", 100000.0, now, 120.0);
                ASSERT_EQ (same.getSize(), subject.getSize());
                overwriteInPlace (subject, same, now - 120 * minuteMs);
                break;
            }
            case Change::renamedOver: ASSERT_TRUE (prunable.moveFileTo (subject)); break;
            case Change::symlinkOver:
            {
                // Made beside it and moved over it, so it cannot take the file's inode number.
                const auto link = p.temp.dir.getChildFile ("link.tmp");
                ASSERT_TRUE (prunable.createSymbolicLink (link, false));
                ASSERT_EQ (::rename (link.getFullPathName().toRawUTF8(), subject.getFullPathName().toRawUTF8()), 0);
                break;
            }
            case Change::otherInstanceOver: ASSERT_TRUE (other.moveFileTo (subject)); break;
            case Change::keepShortened: p.keepMinutes = 40.0; break;
            case Change::instanceIdRestored: p.instance = "restored-id"; break;
            case Change::closed: openFile.reset(); break;
        }
        const auto changedAt = now + 3 * passMs;
        if (c.change == Change::renamedOver || c.change == Change::symlinkOver || c.change == Change::otherInstanceOver)
            p.folderChangedAt (changedAt - 1000);
        const auto inode = inodeOf (subject);
        const auto readsOfSubject = p.readsOf[inode];
        const auto readsBeforeChange = p.reads;

        // Passes every 5 s up to the time the change must be seen by.
        for (auto t = changedAt; t <= changedAt + c.seenWithinMs; t += passMs)
            p.pass (t, openFile);

        EXPECT_EQ (present (subject), c.survives);
        if (c.change != Change::none)
        {
            EXPECT_EQ (p.readsOf[inode] - readsOfSubject, c.readsOfTheName);
            EXPECT_EQ (p.reads - readsBeforeChange, c.readsOfTheName) << "the other files were not read again";
        }
        EXPECT_TRUE (present (prunable) || c.change == Change::renamedOver) << "a link's target is never reached";

        // A day on, when any remembered time has come: what must stay, stays.
        p.pass (now + 24 * 60 * minuteMs, openFile);
        EXPECT_EQ (present (subject), c.survives);
    }
}

TEST (PruneMemory, AFileStillYoungIsReadEveryPassUntilItSettles)
{
    CountedPruning p;
    const auto now = juce::Time::currentTimeMillis();
    const auto young = p.file ("Retrograb_20250101_000000.wav");
    writeFile (young, nullptr, 0.0, now, 0.0);

    // Another instance may have made the file and not yet written its mark.
    int passes = 0;
    for (auto t = now; t < now + files::PruneMemory::settleMs; t += passMs, ++passes)
        p.pass (t);
    EXPECT_EQ (p.reads, passes);

    for (auto t = now + files::PruneMemory::settleMs; t < now + 4 * files::PruneMemory::settleMs; t += passMs)
        p.pass (t);
    EXPECT_EQ (p.reads, passes + 1) << "read once more when it settled, then no more";
    EXPECT_TRUE (present (young));
}

TEST (PruneMemory, AnotherFolderUnderTheSamePathIsReadAfresh)
{
    CountedPruning p;
    const auto now = juce::Time::currentTimeMillis();
    writeFile (p.file ("Retrograb_20240101_000001.wav"), "me", 60.0, now, 10.0);
    p.pass (now);
    EXPECT_EQ (p.reads, 1);

    // The folder is moved away and a new one with a due file takes its path.
    const auto moved = p.temp.dir.getSiblingFile (p.temp.dir.getFileName() + "-moved");
    ASSERT_TRUE (p.temp.dir.moveFileTo (moved));
    ASSERT_TRUE (p.temp.dir.createDirectory());
    writeFile (p.file ("Retrograb_20240101_000001.wav"), "me", 60.0, now, 90.0);
    const auto result = p.pass (now + passMs);
    EXPECT_EQ (result.pruned, 1);
    EXPECT_FALSE (present (p.file ("Retrograb_20240101_000001.wav")));
    EXPECT_TRUE (moved.getChildFile ("Retrograb_20240101_000001.wav").existsAsFile());
    moved.deleteRecursively();
}

TEST (PruneMemory, APassStopsBetweenFilesWhenAskedAndTheNextGoesOnFromThere)
{
    CountedPruning p;
    const auto now = juce::Time::currentTimeMillis();
    for (int i = 0; i < 40; ++i)
        writeFile (p.file (("Retrograb_20240101_0000" + juce::String (i).paddedLeft ('0', 2) + ".wav").toRawUTF8()), "me", 60.0, now, 10.0);

    int error = 0;
    const auto folder = files::FileHandle::openFolder (p.temp.dir, error);
    int asked = 0;
    p.memory.pass (folder, std::nullopt, { p.instance, p.keepMinutes, now }, [&asked] { return ++asked > 5; });
    EXPECT_LE (p.reads, 5) << "the recorder is stopping: a folder of thousands is not finished";

    p.pass (now + passMs);
    EXPECT_EQ (p.reads, 40) << "the rest, and none of the first again";
    p.pass (now + 2 * passMs);
    EXPECT_EQ (p.reads, 40);
}

TEST (PruneMemory, AReadThatFailedIsNotTrustedForGood)
{
    CountedPruning p;
    const auto now = juce::Time::currentTimeMillis();
    const auto due = p.file ("Retrograb_20240101_000001.wav");
    writeFile (due, "me", 60.0, now, 90.0);

    p.failingReads = 1;
    p.pass (now);
    ASSERT_TRUE (present (due)) << "its mark could not be read, so it is kept";

    auto t = now;
    for (; t < now + files::PruneMemory::rereadAllMs - passMs; t += passMs)
        p.pass (t);
    EXPECT_EQ (p.reads, 1) << "unchanged, so not read again within the hour";
    for (; t <= now + files::PruneMemory::rereadAllMs + files::PruneMemory::recheckAllMs; t += passMs)
        p.pass (t);
    EXPECT_FALSE (present (due)) << "read again, and pruned";
    EXPECT_EQ (p.reads, 2);
}
