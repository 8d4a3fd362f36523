// Files in the auto-save and cache folders that are not what they seem: a
// FLAC claiming more than its bytes can hold, a sparse WAV, another account's
// file, a cache folder that is a link, files in it the cache never wrote.
#include "CraftedFlac.h"
#include "history/FileFrames.h"
#include "files/FlacComments.h"
#include "files/FlacWriter.h"
#include "history/HistoryIndex.h"
#include "TestHelpers.h"
#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_helpers;
namespace files = retrograb::files;
namespace history = retrograb::history;

namespace
{
    const juce::String ours = "hostile-files-test";
    const juce::Time noon (2025, 2, 14, 12, 0, 0, 0, true);

    juce::Time at (int seconds) { return noon + juce::RelativeTime::seconds (seconds); }

    juce::File writeWav (const juce::File& dir, juce::Time firstFrame, int frames, double rate = 8000.0)
    {
        const auto file = dir.getChildFile (files::autoSaveName (firstFrame));
        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            new juce::FileOutputStream (file), rate, 2, 24, files::autoSaveMarkFor (firstFrame, rate, ours, 10.0), 0));
        const auto audio = signalBlock (0, frames);
        EXPECT_TRUE (writer != nullptr && writer->writeFromAudioSampleBuffer (audio, 0, frames));
        return file;
    }

    /** Digital silence at 48 kHz, 16 bit. */
    CraftedFlac silence (int blockSize, juce::int64 frames, juce::int64 claimed = -1)
    {
        CraftedFlac c;
        c.blockSize = blockSize;
        c.frames = frames;
        c.claimed = claimed;
        return c;
    }

    juce::File craftFlac (const juce::File& dir, juce::Time firstFrame, CraftedFlac c)
    {
        const auto file = dir.getChildFile (files::autoSaveName (firstFrame, files::AutoSaveFormat::flac));
        c.comments = files::autoSaveFlacComments (firstFrame, c.rate, ours, 10.0);
        writeCraftedFlac (file, c);
        return file;
    }

    juce::File writeSilentFlac (const juce::File& dir, juce::Time firstFrame, int frames, int bits)
    {
        const auto file = dir.getChildFile (files::autoSaveName (firstFrame, files::AutoSaveFormat::flac));
        int error = 0;
        auto writer = files::FlacWriter::create (std::make_unique<juce::FileOutputStream> (file), 48000.0, bits,
                                                 files::autoSaveFlacComments (firstFrame, 48000.0, ours, 10.0), error);
        EXPECT_NE (writer, nullptr);
        juce::AudioBuffer<float> silence (2, 48000);
        silence.clear();
        for (int done = 0; done < frames; done += silence.getNumSamples())
            EXPECT_TRUE (writer->write (silence.getArrayOfReadPointers(), juce::jmin (silence.getNumSamples(), frames - done)));
        EXPECT_TRUE (writer->finish());
        return file;
    }

    /** Where a WAV file's data chunk keeps its size, or -1. */
    juce::int64 dataSizeAt (const juce::File& wav)
    {
        juce::MemoryBlock bytes;
        if (! wav.loadFileAsData (bytes))
            return -1;
        const auto* p = static_cast<const char*> (bytes.getData());
        for (size_t i = 12; i + 8 <= bytes.getSize(); ++i)
            if (std::memcmp (p + i, "data", 4) == 0)
                return (juce::int64) i + 4;
        return -1;
    }

    bool isRoot() { return ::geteuid() == 0; }

    void setOwner (const juce::File& f, int uid)
    {
        ASSERT_EQ (::lchown (f.getFullPathName().toRawUTF8(), (uid_t) uid, (gid_t) uid), 0);
    }

    void ageBy (const juce::File& f, double days)
    {
        ASSERT_TRUE (f.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (days)));
    }
}

TEST (HostileHistoryFiles, AFlacClaimsNoMoreFramesThanItsBytesCanHold)
{
    // Silence in 65535-frame blocks costs about 20 bytes a block: a few
    // megabytes that really hold days of audio at 48 kHz.
    struct Case
    {
        const char* what;
        std::function<juce::File (const juce::File& dir)> make;
        /** Frames it is history with; -1: refused, shown as unreadable. */
        juce::int64 frames;
    };
    const Case cases[] {
        { "our writer's digital silence, 16 bit", [] (const juce::File& d) { return writeSilentFlac (d, at (0), 48000 * 30, 16); }, 48000 * 30 },
        { "our writer's digital silence, 24 bit", [] (const juce::File& d) { return writeSilentFlac (d, at (0), 48000 * 30, 24); }, 48000 * 30 },
        { "an hour of silence in our writer's blocks", [] (const juce::File& d) { return craftFlac (d, at (0), silence (4096, 48000ll * 3600)); }, 48000ll * 3600 },
        { "1.2 MB claiming 2^32 frames", [] (const juce::File& d) { return craftFlac (d, at (0), silence (65535, 1ll << 32)); }, -1 },
        { "4.9 MB claiming 2^34 frames", [] (const juce::File& d) { return craftFlac (d, at (0), silence (65535, 1ll << 34)); }, -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        const auto audioDir = temp.dir.getChildFile ("audio"), cacheDir = temp.dir.getChildFile ("cache");
        audioDir.createDirectory();
        const auto file = c.make (audioDir);

        const auto found = history::scanFolder (audioDir, ours);
        ASSERT_EQ (found.size(), c.frames < 0 ? 0u : 1u);
        if (c.frames >= 0)
        {
            EXPECT_EQ (found[0].frames, c.frames);
        }

        history::HistoryIndex index (cacheDir);
        index.watch (audioDir, ours);
        const bool settled = runUntil ([&] {
            const auto s = index.snapshot();
            return s->scanned && (c.frames < 0 ? s->unreadable.size() == 1 : s->files.size() == 1 && s->files[0].peaks != nullptr);
        },
                                       20000);
        ASSERT_TRUE (settled) << file.getSize() << " bytes";
        const auto snap = index.snapshot();
        if (c.frames < 0)
        {
            EXPECT_TRUE (snap->files.empty());
            EXPECT_EQ (snap->unreadable[0].file, file);
            // Nothing was folded or cached for it.
            EXPECT_FALSE (cacheDir.getChildFile (history::PeakCache::nameFor (file)).exists());
        }
        else
        {
            EXPECT_EQ ((juce::int64) snap->files[0].peaks->size(), history::peakBlocksFor (c.frames) * 4);
            EXPECT_TRUE (std::all_of (snap->files[0].peaks->begin(), snap->files[0].peaks->end(), [] (float v) { return v == 0.0f; }));
        }
    }
}

TEST (HostileHistoryFiles, AFlacClaimingMoreFramesThanItHoldsIsRefusedNotPadded)
{
    TempFolder temp;
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();
    // Well inside what its bytes could hold, but the frames end early.
    const auto file = craftFlac (audioDir, at (0), silence (4096, 48000, 96000));
    const auto entry = history::readEntry (file);
    ASSERT_TRUE (entry.has_value());
    juce::String why;
    EXPECT_FALSE (history::computePeaks (*entry, why).has_value());

    history::HistoryIndex index (temp.dir.getChildFile ("cache"));
    index.watch (audioDir, ours);
    ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->scanned && s->unreadable.size() == 1; }, 20000));
    EXPECT_TRUE (index.snapshot()->files.empty());
}

TEST (HostileHistoryFiles, ASparseTailOfAWavIsNoAudioAndTheOtherFilesStillShow)
{
    // 1 TiB apparent, a few kilobytes on disk; the header says less than
    // what follows (a killed writer's lags), or claims 4 GB.
    struct Case
    {
        const char* what;
        juce::uint32 claimedBytes;
    };
    const Case cases[] {
        { "header lags the samples", 500 * 6 },
        { "header claims 4 GB", 0xfffffff0u },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        const auto audioDir = temp.dir.getChildFile ("audio");
        audioDir.createDirectory();
        const auto good = writeWav (audioDir, at (0), 16000);
        const auto sparse = writeWav (audioDir, at (60), 1000);
        const auto dataSize = dataSizeAt (sparse);
        ASSERT_GT (dataSize, 0);
        {
            juce::FileOutputStream out (sparse);
            out.setPosition (dataSize);
            out.writeInt ((int) c.claimedBytes);
        }
        ASSERT_EQ (::truncate (sparse.getFullPathName().toRawUTF8(), (off_t) (1ll << 40)), 0);

        // What a block of the file system holds past the samples reads as
        // zeros; the hole after it is no audio.
        const auto entry = history::readEntry (sparse);
        ASSERT_TRUE (entry.has_value());
        EXPECT_GE (entry->frames, 1000);
        EXPECT_LE (entry->frames, 1000 + 4096 / 6);

        history::HistoryIndex index (temp.dir.getChildFile ("cache"));
        index.watch (audioDir, ours);
        ASSERT_TRUE (runUntil ([&] {
            const auto s = index.snapshot();
            return s->files.size() == 2 && s->files[0].peaks != nullptr && s->files[1].peaks != nullptr;
        },
                               20000));
        const auto snap = index.snapshot();
        EXPECT_EQ (snap->files[0].entry.file, good);
        EXPECT_EQ (snap->files[0].entry.frames, 16000);
        EXPECT_EQ (snap->files[1].entry.frames, entry->frames);
    }
}

// A header that says less than follows (a killed writer's lags), then the
// header of a chunk claiming 1.6 GB the file cannot hold: what follows the
// claim is taken as audio, and JUCE's reader, were it to parse it as a chunk,
// would allocate the claim. Read under a memory limit, as a host may run.
TEST (HostileHistoryFiles, AChunkClaimedAfterTheSamplesIsNeverParsed)
{
    if (underAddressSanitizer)
        GTEST_SKIP() << "an address-space limit breaks the sanitizer's own reservations";

    TempFolder temp;
    const auto file = writeWav (temp.dir, at (0), 1000);
    const auto dataSize = dataSizeAt (file);
    ASSERT_GT (dataSize, 0);
    {
        juce::FileOutputStream out (file);
        out.setPosition (dataSize);
        out.writeInt (60); // ten frames claimed
        out.setPosition (dataSize + 4 + 60);
        out.write ("smpl", 4);
        out.writeInt (1635017060);
    }

    const auto entry = history::readEntry (file);
    ASSERT_TRUE (entry.has_value());
    ASSERT_EQ (entry->frames, 1000) << "what follows the claim is the rest of the samples";

    auto readUnderALimit = [&] {
        const struct rlimit limit
        {
            512u << 20, 512u << 20
        };
        ::setrlimit (RLIMIT_AS, &limit);
        juce::String why;
        auto frames = history::FileFrames::open (*entry, why);
        std::vector<float> left (1000), right (1000);
        const bool read = frames != nullptr && frames->read (0, 1000, left.data(), right.data());
        // The first ten frames are the signal as written.
        std::_Exit (read && std::abs (left[9] - signalValue (9, 0)) < 1.0e-6f ? 0 : 1);
    };
    EXPECT_EXIT (readUnderALimit(), ::testing::ExitedWithCode (0), "");
}

// A header whose chunks two readers walk differently: a zero-length chunk of
// no known kind (where JUCE's parser stops) before the format the file's
// samples are in, after a first format claiming 32770 channels. Read through
// a reader holding that first format, no frame ever came (a read looped for
// ever). The file is the history fuzzer's find, as the index meets it.
TEST (HostileHistoryFiles, FormatsTwoReadersWalkDifferentlyStillReadAsChecked)
{
    const auto seed = juce::File (RETROGRAB_SOURCE_DIR).getChildFile ("fuzz/seeds-history/wav-format-juce-stops-before.bin");
    juce::MemoryBlock input;
    ASSERT_TRUE (seed.loadFileAsData (input));
    const auto* bytes = static_cast<const char*> (input.getData());
    const auto* newline = static_cast<const char*> (std::memchr (bytes, '\n', input.getSize()));
    ASSERT_NE (newline, nullptr);

    TempFolder temp;
    const auto file = temp.dir.getChildFile (juce::String (bytes, (size_t) (newline - bytes)));
    ASSERT_TRUE (file.replaceWithData (newline + 1, input.getSize() - (size_t) (newline + 1 - bytes)));
    const auto entry = history::readEntry (file);
    ASSERT_TRUE (entry.has_value());
    ASSERT_GT (entry->frames, 0);

    auto readWithADeadline = [&] {
        ::alarm (10);
        juce::String why;
        auto frames = history::FileFrames::open (*entry, why);
        std::vector<float> left ((size_t) entry->frames), right ((size_t) entry->frames);
        const bool read = frames != nullptr && frames->read (0, (int) entry->frames, left.data(), right.data());
        std::_Exit (read ? 0 : 1);
    };
    EXPECT_EXIT (readWithADeadline(), ::testing::ExitedWithCode (0), "");
}

TEST (HostileHistoryFiles, AnotherAccountsFileIsNoHistoryAsRoot)
{
    if (! isRoot())
        GTEST_SKIP() << "giving a file to another account takes root";

    TempFolder temp;
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();
    const auto mine = writeWav (audioDir, at (0), 4000);
    const auto theirs = writeWav (audioDir, at (1), 4000);
    const auto theirsEntry = history::readEntry (theirs);
    ASSERT_TRUE (theirsEntry.has_value());
    setOwner (theirs, 4242);

    const auto found = history::scanFolder (audioDir, ours);
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (found[0].file, mine);
    EXPECT_FALSE (history::readEntry (theirs).has_value());
    // An entry read while the file was the user's is not read once it is not.
    juce::String why;
    EXPECT_EQ (history::FileFrames::open (*theirsEntry, why), nullptr);

    history::HistoryIndex index (temp.dir.getChildFile ("cache"));
    index.watch (audioDir, ours);
    ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->files.size() == 1 && s->files[0].peaks != nullptr; }, 20000));
    EXPECT_EQ (index.snapshot()->files[0].entry.file, mine);
    EXPECT_TRUE (index.snapshot()->unreadable.empty());
}

TEST (HostileHistoryFiles, AFifoOrALinkUnderAnAutoSaveNameIsNoHistoryAndBlocksNothing)
{
    TempFolder temp;
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();
    const auto mine = writeWav (audioDir, at (0), 4000);
    // Opening a FIFO to read waits for a writer unless told not to.
    ASSERT_EQ (::mkfifo (audioDir.getChildFile (files::autoSaveName (at (10))).getFullPathName().toRawUTF8(), 0644), 0);
    ASSERT_TRUE (mine.createSymbolicLink (audioDir.getChildFile (files::autoSaveName (at (20))), true));

    const auto found = history::scanFolder (audioDir, ours);
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (found[0].file, mine);

    history::HistoryIndex index (temp.dir.getChildFile ("cache"));
    index.watch (audioDir, ours);
    ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->files.size() == 1 && s->files[0].peaks != nullptr; }, 20000));
    EXPECT_EQ (index.snapshot()->files[0].entry.file, mine);
    EXPECT_TRUE (index.snapshot()->unreadable.empty());
}

TEST (HostileHistoryFiles, OnlyTheUsersRegularFilesMayBeHistory)
{
    // As the file's own descriptor describes it; any account can check this one.
    struct Case
    {
        bool regular, ownedByUser, expected;
    };
    for (const auto c : { Case { true, true, true }, Case { true, false, false }, Case { false, true, false }, Case { false, false, false } })
    {
        files::FileInfo info;
        info.regular = c.regular;
        info.ownedByUser = c.ownedByUser;
        info.size = 1 << 20;
        EXPECT_EQ (history::mayBeHistory (info), c.expected) << "regular " << c.regular << ", the user's " << c.ownedByUser;
    }
}

TEST (HostileHistoryFiles, AReaderToldToStopSaysSoAndNotThatTheFileIsBad)
{
    TempFolder temp;
    const auto entry = history::readEntry (craftFlac (temp.dir, at (0), silence (4096, 1 << 20))).value();
    bool stop = false;
    juce::String why;
    auto reader = history::FileFrames::open (entry, why, [&] { return stop; });
    ASSERT_NE (reader, nullptr) << why;
    std::vector<float> l (4096), r (4096);
    EXPECT_TRUE (reader->read (500000, 4096, l.data(), r.data()));
    stop = true;
    EXPECT_FALSE (reader->read (0, 4096, l.data(), r.data()));
    EXPECT_EQ (reader->error(), history::readFailure::stopped);
    EXPECT_FALSE (history::computePeaks (entry, why, nullptr, 0, [] { return true; }).has_value());
    EXPECT_EQ (why, history::readFailure::stopped);
}

TEST (PeakCacheFolder, ALinkOrAnotherAccountsFolderKeepsPeaksInMemoryOnly)
{
    struct Case
    {
        const char* what;
        bool link;
        bool needsRoot;
    };
    const Case cases[] {
        { "the cache folder is a link to the user's own folder", true, false },
        { "the cache folder is another account's", false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        if (c.needsRoot && ! isRoot())
            continue;
        TempFolder temp;
        const auto audioDir = temp.dir.getChildFile ("audio");
        audioDir.createDirectory();
        const auto audio = writeWav (audioDir, at (0), 4000);
        const auto entry = history::readEntry (audio).value();

        // The user's own files, with names a cache might write, long unchanged.
        const auto own = temp.dir.getChildFile ("own");
        own.createDirectory();
        const auto cacheDir = temp.dir.getChildFile ("Retrograb");
        if (c.link)
        {
            ASSERT_TRUE (own.createSymbolicLink (cacheDir, true));
        }
        else
        {
            ASSERT_TRUE (cacheDir.createDirectory());
            setOwner (cacheDir, 4242);
        }
        const auto inFolder = c.link ? own : cacheDir;
        const juce::StringArray names { "0123456789abcdef.peaks", ".tmp-notes", "song.peaks", history::PeakCache::nameFor (audio) };
        for (const auto& name : names)
        {
            inFolder.getChildFile (name).replaceWithText ("the user's own " + name);
            ageBy (inFolder.getChildFile (name), 400);
        }

        history::PeakCache cache (cacheDir);
        juce::String why;
        const auto peaks = history::computePeaks (entry, why);
        ASSERT_TRUE (peaks.has_value());
        EXPECT_FALSE (cache.store (entry, *peaks));
        EXPECT_FALSE (cache.load (entry).has_value());
        cache.remove (audio);
        cache.removeStale (30.0, juce::Time::currentTimeMillis());

        // The index still shows the peaks, from memory.
        {
            history::HistoryIndex index (cacheDir);
            index.watch (audioDir, ours);
            ASSERT_TRUE (runUntil ([&] { const auto s = index.snapshot(); return s->files.size() == 1 && s->files[0].peaks != nullptr; }, 20000));
        }

        juce::StringArray left;
        for (const auto& f : inFolder.findChildFiles (juce::File::findFiles, false, "*"))
            left.add (f.getFileName());
        left.sort (false);
        auto expected = names;
        expected.sort (false);
        EXPECT_EQ (left, expected);
        for (const auto& name : names)
            EXPECT_EQ (inFolder.getChildFile (name).loadFileAsString(), "the user's own " + name);
    }
}

TEST (PeakCacheFolder, TheSweepRemovesOnlyOldPeakFilesTheCacheWrote)
{
    TempFolder temp;
    const auto audioDir = temp.dir.getChildFile ("audio");
    audioDir.createDirectory();
    const auto cacheDir = temp.dir.getChildFile ("cache");
    history::PeakCache cache (cacheDir);

    // Real peak files: of audio long gone, and of audio seen lately.
    const auto oldAudio = writeWav (audioDir, at (0), 4000);
    const auto newAudio = writeWav (audioDir, at (1), 4000);
    juce::String why;
    for (const auto& f : { oldAudio, newAudio })
    {
        const auto entry = history::readEntry (f).value();
        ASSERT_TRUE (cache.store (entry, history::computePeaks (entry, why).value()));
    }
    const auto oldPeaks = cacheDir.getChildFile (history::PeakCache::nameFor (oldAudio));
    const auto newPeaks = cacheDir.getChildFile (history::PeakCache::nameFor (newAudio));
    ageBy (oldPeaks, 40);
    // A temporary file a killed store left, holding what the cache writes.
    const auto leftover = cacheDir.getChildFile (".tmp-00000000deadbeef-" + history::PeakCache::nameFor (newAudio));
    ASSERT_TRUE (newPeaks.copyFileTo (leftover));
    ageBy (leftover, 40);

    struct Kept
    {
        const char* name;
        const char* text;
    };
    // Old, regular, the user's: but nothing says the cache wrote them.
    const Kept kept[] {
        { "fedcba9876543210.peaks", "a peak file's name, not its header" },
        { "song.peaks", "the user's" },
        { ".tmp-notes", "the user's" },
        { ".tmp-00000000deadbeef-fedcba9876543210.peaks", "a leftover's name, not its header" },
    };
    for (const auto& k : kept)
    {
        cacheDir.getChildFile (k.name).replaceWithText (k.text);
        ageBy (cacheDir.getChildFile (k.name), 40);
    }

    cache.removeStale (30.0, juce::Time::currentTimeMillis());
    EXPECT_FALSE (oldPeaks.exists());
    EXPECT_FALSE (leftover.exists());
    EXPECT_TRUE (newPeaks.existsAsFile());
    for (const auto& k : kept)
        EXPECT_EQ (cacheDir.getChildFile (k.name).loadFileAsString(), k.text) << k.name;
}
