// Auto-save under trouble: marked files, full disks, vanished folders, two
// instances, pauses and dropped audio.
#include "files/DiskRecorder.h"
#include "TestHelpers.h"
#include "SignalChecks.h"
#include "WavMarks.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

using namespace testing_helpers;
namespace files = retrograb::files;

namespace
{
    constexpr double rate = 1000.0;

    /** A file stream that fails like a full disk once a shared byte budget is
        spent: the write that crosses it lands only partly. */
    class QuotaStream : public juce::OutputStream
    {
    public:
        QuotaStream (const juce::File& f, std::shared_ptr<std::atomic<juce::int64>> budget)
            : out (f, 0), left (std::move (budget)) {}

        bool write (const void* data, size_t bytes) override
        {
            const auto growth = juce::jmax<juce::int64> (0, out.getPosition() + (juce::int64) bytes - end);
            const auto allowed = juce::jmin<juce::int64> (growth, left->load());
            if (allowed < growth)
            {
                const auto fits = (size_t) (bytes - (size_t) (growth - allowed));
                out.write (data, fits);
                *left -= allowed;
                end = juce::jmax (end, out.getPosition());
                errno = ENOSPC;
                return false;
            }
            *left -= growth;
            const bool ok = out.write (data, bytes);
            end = juce::jmax (end, out.getPosition());
            return ok;
        }

        void flush() override { out.flush(); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool setPosition (juce::int64 pos) override { return out.setPosition (pos); }

    private:
        juce::FileOutputStream out;
        std::shared_ptr<std::atomic<juce::int64>> left;
        juce::int64 end = 0;
    };

    /** A stream whose writes wait while the gate is shut: a stalled disk. */
    class GatedStream : public juce::OutputStream
    {
    public:
        GatedStream (const juce::File& f, juce::WaitableEvent& g) : out (f, 0), gate (g) {}
        bool write (const void* data, size_t bytes) override
        {
            gate.wait (10000);
            return out.write (data, bytes);
        }
        void flush() override { out.flush(); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool setPosition (juce::int64 pos) override { return out.setPosition (pos); }

    private:
        juce::FileOutputStream out;
        juce::WaitableEvent& gate;
    };

    struct Recorder
    {
        explicit Recorder (const juce::File& dir)
        {
            rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = rate;
            rec->setFolder (dir.getFullPathName());
        }

        void push (juce::int64 first, int numFrames, int piece = 4096) { pushSignal (*rec, first, numFrames, piece); }

        bool drained()
        {
            return runUntil ([this] { return rec->fifo.getNumReady() == 0; }, 5000);
        }
        juce::String status() const { return rec->statusText (juce::Time::getMillisecondCounter()); }

        std::unique_ptr<DiskRecorder> rec;
    };

    /** Checks a file holds the test signal from absolute frame first on. */
    void expectSignalFrom (const juce::File& f, juce::int64 first)
    {
        testing_helpers::expectSignal (readWav (f), { first, -1, 0, 13, 1.0e-6f }, f.getFileName());
    }

    /** The size of a FLAC auto-save file of the recorder's, written from
        the test signal's start, once the encoder has put out whole frames. */
    juce::int64 flacBytesAfterFrames (const DiskRecorder& rec, int wholeFrames)
    {
        auto* memory = new juce::MemoryOutputStream();
        int error = 0;
        const auto writer = files::createAutoSaveWriter (std::unique_ptr<juce::OutputStream> (memory),
                                                         { files::AutoSaveFormat::flac, rate, rec.bitDepth.load(), juce::Time::getCurrentTime(),
                                                           rec.getInstanceId(), rec.keepMinutes.load() },
                                                         error);
        // The encoder puts a block out once the first frame of the next one arrives.
        const int frames = wholeFrames * 4096 + 1;
        const auto audio = signalBlock (0, frames);
        if (writer == nullptr || ! writer->write (audio.getArrayOfReadPointers(), frames))
            return -1;
        return (juce::int64) memory->getDataSize();
    }
}

TEST (AutoSave, EveryFileCarriesWhenItsFirstFrameWasPlayed)
{
    TempFolder temp;
    Recorder r (temp.dir);
    const auto before = juce::Time::getCurrentTime();
    r.push (0, 500);
    ASSERT_TRUE (r.drained());
    r.rec.reset();

    const auto found = recordedFiles (temp.dir);
    ASSERT_EQ (found.size(), 1);
    EXPECT_TRUE (files::hasAutoSaveMark (found[0]));
    const auto bext = bextOf (found[0]);
    EXPECT_EQ (bext[juce::WavAudioFormat::bwavDescription], "Retrograb auto-save");
    EXPECT_EQ (bext[juce::WavAudioFormat::bwavOriginator], "Retrograb");
    EXPECT_EQ (bext[juce::WavAudioFormat::bwavOriginationDate], before.formatted ("%Y-%m-%d"));

    // The queue held the 500 frames (half a second at this rate) when the file opened.
    const auto reference = bext[juce::WavAudioFormat::bwavTimeReference].getLargeIntValue();
    const auto expected = files::samplesSinceMidnight (before, rate) - 500;
    EXPECT_NEAR ((double) reference, (double) expected, 0.5 * rate);
    expectSignalFrom (found[0], 0);
}

TEST (AutoSave, NameRulesForPruning)
{
    const struct
    {
        const char* name;
        bool ours;
    } cases[] = {
        { "Retrograb_20250314_093005.wav", true },
        { "Retrograb_20250314_093005(2).wav", true },
        { "Retrograb_20250314_093005 (12).wav", true },
        { "Retrograb_20250314_093005(0).wav", false },
        { "Retrograb_20250314_093005().wav", false },
        { "Retrograb_20250314_09300.wav", false },
        { "Retrograb_20250314_093005.WAV", false },
        { "Retrograb_20250314_093005.wav.wav", false },
        { "retrograb_20250314_093005.wav", false },
        { "Retrograb mix final.wav", false },
        { "Retrograb_2025031a_093005.wav", false },
        { "Retrograb_20250314_093005.flac", true },
        { "Retrograb_20250314_093005(3).flac", true },
        { "Retrograb_20250314_093005.FLAC", false },
        { "Retrograb_20250314_093005.fla", false },
        { "Retrograb_20250314_093005.flac.wav.flac", false },
        { "Retrograb_20250314_093005.", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (files::isAutoSaveName (c.name), c.ours) << c.name;
}

TEST (AutoSave, FullDiskIsShownLeavesValidFilesAndNoTrailOfEmptyOnes)
{
    struct Disk
    {
        const char* name;
        juce::int64 bytes; // budget of the quota stream; -1: /dev/full
        DiskRecorder::Format format = DiskRecorder::Format::wav;
    };
    // 0: room for two FLAC frames and half the third, measured below.
    for (const auto& disk : { Disk { "room for a second of audio", 6000 }, Disk { "/dev/full", -1 },
                              Disk { "FLAC: room for two and a half frames", 0, DiskRecorder::Format::flac },
                              Disk { "FLAC: /dev/full", -1, DiskRecorder::Format::flac } })
    {
        SCOPED_TRACE (disk.name);
        TempFolder temp;
        Recorder r (temp.dir);
        r.rec->format = disk.format;
        const bool flac = disk.format == DiskRecorder::Format::flac;
        const auto bytes = disk.bytes != 0 ? disk.bytes : (flacBytesAfterFrames (*r.rec, 2) + flacBytesAfterFrames (*r.rec, 3)) / 2;
        auto budget = std::make_shared<std::atomic<juce::int64>> (bytes);
        r.rec->openStream = [budget, bytes] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
            if (bytes < 0)
                return std::make_unique<juce::FileOutputStream> (juce::File ("/dev/full"), 0);
            return std::make_unique<QuotaStream> (f, budget);
        };

        // Several seconds of audio against the full disk (FLAC: four frames).
        juce::int64 pushed = 0;
        const int piece = flac ? 600 : 200;
        for (int i = 0; i < 30; ++i)
        {
            r.push (pushed, piece);
            pushed += piece;
            juce::Thread::sleep (20);
        }
        ASSERT_TRUE (runUntil ([&] { return r.status().isNotEmpty(); }, 3000));
        EXPECT_EQ (r.status(), "Auto-save failed: disk full");

        const auto found = recordedFiles (temp.dir, flac ? "flac" : "wav");
        EXPECT_LE (found.size(), 1) << "a retry on a full disk makes no new file";
        for (const auto& f : found)
        {
            if (flac)
            {
                // Cut back to whole frames: every frame left decodes.
                const auto decoded = readFlac (f);
                ASSERT_TRUE (decoded.valid) << decoded.errors << " bad frames";
                ASSERT_EQ (decoded.audio.getNumSamples(), 2 * 4096);
                for (int i = 0; i < decoded.audio.getNumSamples(); i += 13)
                    ASSERT_NEAR (decoded.audio.getSample (0, i), signalValue (i, 0), 1.0e-6f) << "frame " << i;
                continue;
            }
            const auto wav = readWav (f);
            ASSERT_TRUE (wav.valid);
            EXPECT_GT (wav.audio.getNumSamples(), 0);
            expectSignalFrom (f, 0);
        }
        if (flac && bytes > 0)
        {
            EXPECT_EQ (found.size(), 1) << "the whole frames written before the disk filled are kept";
        }

        // Space comes back: within the slow retry a file is written and the message goes.
        budget->store (std::numeric_limits<juce::int64>::max() / 2);
        r.rec->openStream = nullptr;
        ASSERT_TRUE (runUntil ([&] {
            r.push (pushed, 100);
            pushed += 100;
            juce::Thread::sleep (30);
            return r.status().isEmpty();
        },
                               12000));
        EXPECT_EQ (recordedFiles (temp.dir, flac ? "flac" : "wav").size(), found.size() + 1);
    }
}

TEST (AutoSave, FolderThatCannotBeWrittenOrVanishesIsShown)
{
    TempFolder temp;
    const auto blocker = temp.dir.getChildFile ("a-file");
    blocker.replaceWithText ("x");

    // Even root cannot make a folder inside a file.
    Recorder r (blocker.getChildFile ("music"));
    r.push (0, 300);
    ASSERT_TRUE (runUntil ([&] { return r.status().isNotEmpty(); }, 3000));
    EXPECT_EQ (r.status(), "Auto-save failed: folder unavailable");

    // A working folder clears it at once.
    const auto music = temp.dir.getChildFile ("music");
    r.rec->setFolder (music.getFullPathName());
    r.push (300, 300);
    ASSERT_TRUE (r.drained());
    ASSERT_TRUE (runUntil ([&] { return r.status().isEmpty(); }, 3000));

    // The folder is removed while a file is open: noticed within about a
    // second, and the audio after it lands in a new file in the folder made anew.
    ASSERT_TRUE (runUntil ([&] { return recordedFiles (music).size() == 1; }, 3000));
    const int failuresBefore = r.rec->status.failures.load();
    ASSERT_TRUE (music.deleteRecursively());
    juce::int64 pushed = 600;
    ASSERT_TRUE (runUntil ([&] {
        r.push (pushed, 50);
        pushed += 50;
        juce::Thread::sleep (50);
        return r.rec->status.failures.load() > failuresBefore;
    },
                           5000));
    r.push (pushed, 300);
    pushed += 300;
    ASSERT_TRUE (r.drained());
    r.rec.reset();

    const auto found = recordedFiles (music);
    ASSERT_EQ (found.size(), 1);
    const auto wav = readWav (found[0]);
    ASSERT_TRUE (wav.valid);
    EXPECT_GE (wav.audio.getNumSamples(), 300);
    // It ends with the last audio pushed.
    const int n = wav.audio.getNumSamples();
    EXPECT_NEAR (wav.audio.getSample (0, n - 1), signalValue (pushed - 1, 0), 1.0e-6f);
}

TEST (AutoSave, TwoRecordersInOneFolderNeverShareAFile)
{
    TempFolder temp;
    Recorder a (temp.dir), b (temp.dir);
    constexpr juce::int64 offsetB = 500; // the test signal repeats every 1000 frames

    // Started together: their first files are named in the same second.
    std::thread other ([&] { b.push (offsetB, 2000, 100); });
    a.push (0, 2000, 100);
    other.join();
    ASSERT_TRUE (a.drained());
    ASSERT_TRUE (b.drained());
    a.rec.reset();
    b.rec.reset();

    const auto found = recordedFiles (temp.dir);
    ASSERT_EQ (found.size(), 2);
    int fromA = 0, fromB = 0;
    for (const auto& f : found)
    {
        const auto wav = readWav (f);
        ASSERT_TRUE (wav.valid);
        ASSERT_EQ (wav.audio.getNumSamples(), 2000) << f.getFileName();
        const bool isA = std::abs (wav.audio.getSample (0, 0) - signalValue (0, 0)) < 1.0e-6f;
        (isA ? fromA : fromB)++;
        expectSignalFrom (f, isA ? 0 : offsetB);
    }
    EXPECT_EQ (fromA, 1);
    EXPECT_EQ (fromB, 1);
}

TEST (AutoSave, PauseFinishesTheFileAndResumingStartsANewOne)
{
    TempFolder temp;
    Recorder r (temp.dir);
    r.push (0, 700);
    ASSERT_TRUE (r.drained());

    // Idle past the close: the file is finished with a final header.
    juce::Thread::sleep ((int) DiskRecorder::idleCloseMs + 500);
    auto found = recordedFiles (temp.dir);
    ASSERT_EQ (found.size(), 1);
    expectSignalFrom (found[0], 0);
    EXPECT_EQ (readWav (found[0]).audio.getNumSamples(), 700);

    // A pause longer than the retention makes the file old; pruning may take
    // it, but never the audio that follows.
    r.rec->keepMinutes = 1.0;
    found[0].setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::minutes (5));
    r.push (700, 400);
    ASSERT_TRUE (r.drained());
    juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 300);
    found = recordedFiles (temp.dir);
    ASSERT_GE (found.size(), 1);
    const auto latest = found.getLast();
    EXPECT_EQ (readWav (latest).audio.getNumSamples(), 400);
    expectSignalFrom (latest, 700);
}

TEST (AutoSave, HeaderCatchesUpAfterAQuietSpell)
{
    TempFolder temp;
    Recorder r (temp.dir);
    r.push (0, 300);
    ASSERT_TRUE (r.drained());
    juce::Thread::sleep ((int) DiskRecorder::headerRefreshMs + 200); // quiet, yet short of the idle close
    r.push (300, 300);
    ASSERT_TRUE (r.drained());

    // Within the refresh time the still-open file reads back all of it.
    ASSERT_TRUE (runUntil ([&] {
        const auto found = recordedFiles (temp.dir);
        return found.size() == 1 && readWav (found[0]).audio.getNumSamples() == 600;
    },
                           (int) DiskRecorder::headerRefreshMs + 500));
    expectSignalFrom (recordedFiles (temp.dir)[0], 0);
}

TEST (AutoSave, DroppedAudioEndsTheFileAndIsShown)
{
    TempFolder temp;
    Recorder r (temp.dir);
    juce::WaitableEvent gate (true);
    r.rec->openStream = [&gate] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<GatedStream> (f, gate); };

    // The disk stalls: the queue fills until blocks no longer fit. Two holes
    // close together (both in one chunk the recorder reads later), each 1500
    // frames so the signal, which repeats every 1000, shows a wrong join.
    r.push (0, 1000);
    juce::Thread::sleep (200);
    const int room = r.rec->fifo.getFreeSpace();
    r.push (1000, room - 1000, 8192); // 1000 frames of room left
    juce::int64 f = room;
    r.push (f, 1500); // dropped whole
    f += 1500;
    const auto firstAfter = f;
    r.push (f, 300);
    f += 300;
    r.push (f, 1500); // dropped whole: 700 frames of room left
    f += 1500;
    const auto secondAfter = f;
    r.push (f, 300);
    f += 300;
    EXPECT_EQ (r.rec->status.framesDropped.load(), 3000);

    gate.signal();
    ASSERT_TRUE (r.drained());
    r.push (f, 700); // continues the second run: no hole
    ASSERT_TRUE (r.drained());
    EXPECT_EQ (r.status(), "Auto-save lost audio: disk too slow");
    r.rec.reset();

    // Every file is continuous: the audio after each hole starts its own file.
    const auto found = recordedFiles (temp.dir);
    ASSERT_GE (found.size(), 3);
    const auto& last = found.getReference (found.size() - 1);
    const auto& middle = found.getReference (found.size() - 2);
    EXPECT_EQ (readWav (middle).audio.getNumSamples(), 300);
    expectSignalFrom (middle, firstAfter);
    EXPECT_EQ (readWav (last).audio.getNumSamples(), 1000);
    expectSignalFrom (last, secondAfter);
    juce::int64 before = 0;
    for (int i = 0; i < found.size() - 2; ++i)
    {
        expectSignalFrom (found[i], before);
        before += readWav (found[i]).audio.getNumSamples();
    }
    EXPECT_EQ (before, room);
}

TEST (AutoSave, AFailingDiskIsRetriedCalmly)
{
    TempFolder temp;
    Recorder r (temp.dir);
    auto opened = std::make_shared<std::atomic<int>> (0);
    r.rec->openStream = [opened] (const juce::File&) -> std::unique_ptr<juce::OutputStream> {
        ++*opened;
        return std::make_unique<juce::FileOutputStream> (juce::File ("/dev/full"), 0);
    };

    // About 600 ms of audio against a disk that fails every write.
    for (juce::int64 pushed = 0; pushed < 3000; pushed += 100)
    {
        r.push (pushed, 100);
        juce::Thread::sleep (20);
    }
    ASSERT_TRUE (r.drained());
    EXPECT_GE (opened->load(), 1);
    EXPECT_LE (opened->load(), 2) << "a file opened and dropped for every chunk";
}

TEST (AutoSave, AFileWithoutAWholeFrameIsNotKept)
{
    TempFolder temp;
    Recorder r (temp.dir);

    // Room for the header the recorder writes and three bytes: half a frame.
    juce::int64 headerBytes = 0;
    {
        auto* header = new juce::MemoryOutputStream();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> w (wav.createWriterFor (header, rate, juce::AudioChannelSet::stereo(), 24,
                                                                         files::autoSaveMarkFor (juce::Time::getCurrentTime(), rate,
                                                                                                 r.rec->getInstanceId(), r.rec->keepMinutes.load()),
                                                                         0));
        ASSERT_NE (w, nullptr);
        w->flush();
        headerBytes = (juce::int64) header->getDataSize();
    }
    auto budget = std::make_shared<std::atomic<juce::int64>> (headerBytes + 3);
    r.rec->openStream = [budget] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<QuotaStream> (f, budget); };

    r.push (0, 500);
    ASSERT_TRUE (r.drained());
    ASSERT_TRUE (runUntil ([&] { return r.status().isNotEmpty(); }, 3000));
    EXPECT_EQ (r.status(), "Auto-save failed: disk full");
    EXPECT_EQ (recordedFiles (temp.dir).size(), 0);
}

TEST (AutoSave, HolesAreNeverJoinedEvenWhenTooManyArePending)
{
    TempFolder temp;
    Recorder r (temp.dir);
    juce::WaitableEvent gate (true);
    r.rec->openStream = [&gate] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<GatedStream> (f, gate); };

    // Every frame that was queued, in order: the files must hold exactly
    // these, and no file may hold a hole.
    std::vector<juce::int64> queued;
    juce::int64 next = 0;
    auto pushFrames = [&] (int n, int piece = 8192) {
        for (int done = 0; done < n;)
        {
            const int k = juce::jmin (piece, n - done);
            const auto droppedBefore = r.rec->status.framesDropped.load();
            r.push (next, k, k);
            if (r.rec->status.framesDropped.load() == droppedBefore)
            {
                for (int i = 0; i < k; ++i)
                    queued.push_back (next + i);
            }
            next += k;
            done += k;
        }
    };

    // The disk stalls with room for 100 more frames; then, many times over,
    // audio is dropped and a single frame fits after the hole. The signal
    // repeats every 1000 frames, so 1500 dropped frames show in a join.
    pushFrames (1000);
    juce::Thread::sleep (200);
    pushFrames (r.rec->fifo.getFreeSpace() - 100);
    for (int hole = 0; hole < DiskRecorder::maxPendingGaps + 10; ++hole)
    {
        pushFrames (1500);
        pushFrames (1);
    }

    gate.signal();
    ASSERT_TRUE (r.drained());
    pushFrames (500);
    ASSERT_TRUE (r.drained());
    EXPECT_EQ (r.status(), "Auto-save lost audio: disk too slow");
    r.rec.reset();

    size_t at = 0;
    for (const auto& f : recordedFiles (temp.dir))
    {
        const auto wav = readWav (f);
        ASSERT_TRUE (wav.valid) << f.getFileName();
        for (int i = 0; i < wav.audio.getNumSamples(); ++i, ++at)
        {
            ASSERT_LT (at, queued.size()) << f.getFileName();
            if (i > 0)
            {
                ASSERT_EQ (queued[at], queued[at - 1] + 1) << f.getFileName() << " holds a hole at frame " << i;
            }
            ASSERT_NEAR (wav.audio.getSample (0, i), signalValue (queued[at], 0), 1.0e-6f) << f.getFileName() << " frame " << i;
        }
    }
    EXPECT_EQ (at, queued.size());
}

TEST (AutoSave, ClosingWhileTheDiskHoldsAWriteWaitsForItAndKillsNothing)
{
    // A long backlog to a disk that stalls for longer than any wait a close
    // would allow, then crawls: the recorder is never killed (which would
    // abort the process), and stops after the write it is in rather than
    // writing the whole backlog first.
    TempFolder temp;
    auto rec = std::make_unique<DiskRecorder>();
    rec->sampleRate = 48000.0;
    rec->setFolder (temp.dir.getFullPathName());
    juce::WaitableEvent gate (true);
    std::atomic<int> writes { 0 };
    struct CrawlingStream : public GatedStream
    {
        CrawlingStream (const juce::File& f, juce::WaitableEvent& g, std::atomic<int>& n) : GatedStream (f, g), count (n) {}
        bool write (const void* data, size_t bytes) override
        {
            ++count;
            juce::Thread::sleep ((int) (bytes / 1024)); // about 1 MB/s
            return GatedStream::write (data, bytes);
        }
        std::atomic<int>& count;
    };
    rec->openStream = [&] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<CrawlingStream> (f, gate, writes); };

    pushSignal (*rec, 0, 20 * 48000, 8192); // 20 s queued: 6 s of writing at this pace
    ASSERT_TRUE (runUntil ([&] { return writes.load() > 0; }, 5000)) << "the recorder never wrote";

    std::thread opener ([&gate] { juce::Thread::sleep (4000); gate.signal(); });
    const auto start = juce::Time::getMillisecondCounterHiRes();
    rec.reset();
    const auto waited = juce::Time::getMillisecondCounterHiRes() - start;
    opener.join();

    EXPECT_GE (waited, 3900.0) << "the close did not wait for the stalled write";
    EXPECT_LT (waited, 6000.0) << "the close wrote the backlog before it stopped";
    const auto found = recordedFiles (temp.dir);
    ASSERT_EQ (found.size(), 1);
    expectSignalFrom (found[0], 0);
}
