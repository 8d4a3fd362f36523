// A clip that waited privately for its dialog, put where the user pointed.
#include "clip/PendingSaves.h"
#include "TestHelpers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace testing_helpers;

namespace
{
    /** A fresh folder on another file system than the temporary folder, when the machine has one. */
    struct OtherFileSystemFolder
    {
        OtherFileSystemFolder()
        {
            struct stat tmp
            {
            }, shm {};
            const auto base = juce::File ("/dev/shm");
            // Both stat calls must succeed before the device numbers are compared. Different
            // st_dev values mean a plain rename cannot carry a file from one folder to the other,
            // which is what the rows marked acrossFileSystems rely on.
            if (::stat (juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName().toRawUTF8(), &tmp) == 0
                && ::stat (base.getFullPathName().toRawUTF8(), &shm) == 0 && tmp.st_dev != shm.st_dev)
            {
                dir = base.getChildFile ("retrograb-test-" + juce::Uuid().toString());
                // An empty File stands for "no second file system": the test skips on it and the
                // destructor then deletes nothing. A folder that cannot be created falls back to
                // the same value.
                if (! dir.createDirectory())
                    dir = juce::File();
            }
        }
        ~OtherFileSystemFolder()
        {
            if (dir != juce::File())
                dir.deleteRecursively();
        }
        juce::File dir;
    };
}

TEST (PendingSave, PutInPlaceByARenameOrACheckedCopyAndNeverHalfway)
{
    OtherFileSystemFolder other;
    // GTEST_SKIP returns from the test body, so without a second file system the rows that stay on
    // one file system do not run either.
    if (other.dir == juce::File())
        GTEST_SKIP() << "no second file system to copy across";

    struct Case
    {
        const char* name;
        bool acrossFileSystems, targetExists, targetFolderMissing, writtenIsLink;
        retrograb::files::Failure failure;
    };
    const Case cases[] = {
        { "same file system", false, false, false, false, retrograb::files::Failure::none },
        { "same file system, replacing a file", false, true, false, false, retrograb::files::Failure::none },
        { "across file systems", true, false, false, false, retrograb::files::Failure::none },
        { "across file systems, replacing a file", true, true, false, false, retrograb::files::Failure::none },
        { "the target's folder is gone", true, true, true, false, retrograb::files::Failure::folderUnavailable },
        { "a link where the clip was written", false, true, false, true, retrograb::files::Failure::writeError },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto waiting = c.acrossFileSystems ? other.dir.getChildFile ("waiting") : temp.dir.getChildFile ("waiting");
        // The folder on the other file system is shared by the whole loop, so what an earlier row
        // left in "waiting" must go before the next row writes there.
        waiting.deleteRecursively();
        ASSERT_TRUE (waiting.createDirectory());
        juce::MemoryBlock clip (3 * (1 << 20) + 12345); // more than one piece of the copy
        // The i / 4096 term shifts the pattern from one block to the next: byte 0 is 0 and byte
        // 4096 is 1. Neighbouring blocks that were swapped or written twice would fail the
        // comparison below.
        for (size_t i = 0; i < clip.getSize(); ++i)
            clip[i] = (char) (i * 7 + i / 4096);
        const auto written = waiting.getChildFile ("Retrograb_saving_0123456789abcdef.wav");
        if (c.writtenIsLink)
        {
            // The link leads to a file with the complete, correct bytes, so the expected
            // writeError has to come from the link itself and not from what is read through it.
            const auto real = temp.dir.getChildFile ("elsewhere.wav");
            ASSERT_TRUE (real.replaceWithData (clip.getData(), clip.getSize()));
            ASSERT_TRUE (real.createSymbolicLink (written, true));
        }
        else
        {
            ASSERT_TRUE (written.replaceWithData (clip.getData(), clip.getSize()));
        }

        const auto folder = temp.dir.getChildFile ("chosen");
        if (! c.targetFolderMissing)
        {
            ASSERT_TRUE (folder.createDirectory());
        }
        // With targetFolderMissing this is just a path below a directory that was never created.
        const auto target = folder.getChildFile ("take.wav");
        if (c.targetExists && ! c.targetFolderMissing)
        {
            ASSERT_TRUE (target.replaceWithText ("the user's earlier take"));
        }

        EXPECT_EQ (retrograb::files::moveIntoPlace (written, target), c.failure);
        if (c.failure == retrograb::files::Failure::none)
        {
            juce::MemoryBlock saved;
            ASSERT_TRUE (target.loadFileAsData (saved));
            EXPECT_TRUE (saved == clip) << saved.getSize() << " bytes";
            EXPECT_EQ (written.existsAsFile(), c.acrossFileSystems) << "moved, or copied and left to its owner";
        }
        else if (c.targetExists && ! c.targetFolderMissing)
        {
            EXPECT_EQ (target.loadFileAsString(), "the user's earlier take");
        }
        if (! c.targetFolderMissing)
        {
            // One file is expected if the save succeeded or an earlier take was there, otherwise
            // none.
            EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), c.failure == retrograb::files::Failure::none || c.targetExists ? 1 : 0)
                << "no part file left beside it";
        }
        waiting.deleteRecursively();
    }
}
