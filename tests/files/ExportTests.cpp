/*
 * Drives clip export through the editor's mouse handlers and reads the written files back. Most
 * tests feed a known signal into the ring, set a selection in pixels, then press and drag; the rig
 * notes each path handed to the drag, so its list shows both whether an export happened and where
 * the file is. The ring holds 1000 frames, one per pixel, so a selection maps straight to frame
 * numbers. A refused or failed export must start no drag and leave no file. One test leaves the
 * editor aside and checks the private temp folder's owner, mode and refusals.
 */
#include "clip/ClipExport.h"
#include "EditorTestSupport.h"
#include "HookedStream.h"
#include "files/PrivateTempDir.h"
#include "news/NewsTestSupport.h"

#include <utility>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_helpers;

namespace
{
    /** One ring frame per pixel, Auto Trim off unless a test turns it on. */
    struct ExportRig : EditorRig
    {
        ExportRig()
        {
            proc.clips.autoTrim = false;
            // Stands in for the system drag: the path is only noted, so the length of the list
            // counts the exports started.
            editor->startExternalDrag = [this] (const juce::String& path) { dragged.add (path); };
            editor->clipsFolder = [this] { return tmp.clipFolder(); };
        }

        // Press and drag without a release, so a test can go on moving within the same press. The
        // drag event also carries the press position, from which the distance is measured.
        void dragOut (float from, float to)
        {
            editor->mouseDown (mouseAt (*editor, from, left));
            editor->mouseDrag (mouseAt (*editor, to, left, from));
        }

        WavContent onlyClip()
        {
            // EXPECT rather than ASSERT, because gtest's ASSERT needs a function returning void.
            // With nothing dragged the caller gets an empty WavContent instead of a read of a file
            // that isn't there.
            EXPECT_EQ (dragged.size(), 1);
            return dragged.isEmpty() ? WavContent {} : readWav (juce::File (dragged[0]));
        }

        ScopedTempDir tmp;
        juce::StringArray dragged;
    };

    void expectFrames (const WavContent& wav, juce::int64 first, int count)
    {
        // A failed ASSERT leaves only this helper, not the calling test. The length is checked
        // before the loop so that no sample is read past the end.
        ASSERT_TRUE (wav.valid);
        ASSERT_EQ (wav.audio.getNumSamples(), count);
        for (int i = 0; i < count; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR (wav.audio.getSample (ch, i), signalValue (first + i, ch), 2.0e-7f) << "frame " << i;
    }
}

// Pixel p shows the newest captured frame f with f % 1000 == p. With 1500 captured the record line
// is at 500: pixel 400 holds frame 1400, while pixel 500 still holds frame 500 from the lap
// before. A clip cannot run over the line, where new audio meets old, so 400 to 600 gives frames
// 1400 to 1499 only.
TEST (ClipExport, ExactFramesForTheSelectionTheRingStillHolds)
{
    struct Case
    {
        const char* name;
        int captured, selStart, selEnd;
        juce::int64 first;
        int count; // 0: nothing exported
    };
    const Case cases[] = {
        { "left of the record line", 700, 100, 300, 100, 200 },
        { "across the record line ends at it", 1500, 400, 600, 1400, 100 },
        { "right of the line in the first lap", 500, 600, 800, 0, 0 },
        { "starting at the record line after the first lap", 1500, 500, 700, 500, 200 },
        { "right of the line the line has since entered", 1700, 600, 800, 1600, 100 },
        { "the whole ring", 2300, 0, 1000, 2000, 300 }, // selStart below the line: cut at it
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ExportRig rig;
        // 32 bits keep the comparison within 2.0e-7; one 16-bit step is about 3.1e-5 and would
        // exceed it.
        rig.proc.diskRecorder.bitDepth = 32;
        rig.feed (0, c.captured);
        rig.editor->selStart = c.selStart;
        rig.editor->selEnd = c.selEnd;

        // Starts 10 pixels inside the selection and moves 20, well past the five that start an
        // export. The first case goes from 110 to 130.
        rig.dragOut ((float) c.selStart + 10.0f, (float) c.selStart + 30.0f);
        if (c.count == 0)
        {
            EXPECT_TRUE (rig.dragged.isEmpty());
            EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFiles), 0);
        }
        else
        {
            expectFrames (rig.onlyClip(), c.first, c.count);
        }
    }
}

TEST (ClipExport, FivePixelsStartOneExportPerPress)
{
    ExportRig rig;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;

    // Four pixels to the right, one short of the threshold; the next move tests the same distance
    // to the left.
    rig.dragOut (200.0f, 204.0f);
    rig.editor->mouseDrag (mouseAt (*rig.editor, 196.4f, left, 200.0f)); // 3.6 px rounds to 4
    EXPECT_TRUE (rig.dragged.isEmpty());

    rig.editor->mouseDrag (mouseAt (*rig.editor, 204.6f, left, 200.0f)); // rounds to 5
    EXPECT_EQ (rig.dragged.size(), 1);
    // Still the same press: going further, leaving the selection on either side or coming back
    // must not export again.
    for (float x : { 230.0f, 400.0f, 10.0f })
        rig.editor->mouseDrag (mouseAt (*rig.editor, x, left, 200.0f));
    EXPECT_EQ (rig.dragged.size(), 1);
    EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_EQ (rig.editor->selStart, 100); // the selection stays
    rig.editor->mouseUp (mouseAt (*rig.editor, 10.0f, left));

    // A second press in the same second writes a second, distinct file.
    rig.dragOut (200.0f, 220.0f);
    // ASSERT, since the lines below index the second path.
    ASSERT_EQ (rig.dragged.size(), 2);
    EXPECT_NE (rig.dragged[0], rig.dragged[1]);
    EXPECT_TRUE (juce::File (rig.dragged[1]).existsAsFile());
    EXPECT_TRUE (juce::File (rig.dragged[0]).getFileName().startsWith ("Retrograb_"));
}

TEST (ClipExport, AutoTrimCutsSilenceAtBothEnds)
{
    struct Sample
    {
        int frame, channel;
        float value;
    };
    struct Case
    {
        const char* name;
        std::vector<Sample> sound;
        // First and last sound decide the cut, on either channel: sound at 150 and 249 gives first
        // 150 - 100 = 50 and count 249 - 150 + 1 = 100.
        int first, count; // clip frames, counted from the selection start 100
    };
    const Case cases[] = {
        { "sound only in the middle", { { 150, 0, 0.5f }, { 249, 1, -0.2f } }, 50, 100 },
        { "pure silence is exported whole", {}, 0, 300 },
        { "exactly 0.001 is silence", { { 120, 0, 0.001f }, { 150, 0, 0.5f }, { 160, 1, -0.001f } }, 50, 1 },
        { "just above 0.001 on one channel is sound", { { 130, 1, -0.0011f }, { 150, 0, 0.5f } }, 30, 21 },
        { "sound at both ends keeps everything", { { 100, 0, 0.3f }, { 399, 1, 0.3f } }, 0, 300 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ExportRig rig;
        rig.proc.clips.autoTrim = true;
        rig.proc.diskRecorder.bitDepth = 32;
        rig.feedConstant (1000, 0.0f, 0.0f);
        // Written straight into the ring after the silence. Exactly one lap was fed, so the frame
        // number is also the ring index.
        for (const auto& s : c.sound)
            rig.proc.engine.ring.setSample (s.channel, s.frame, s.value);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 400;

        rig.dragOut (200.0f, 210.0f);
        const auto wav = rig.onlyClip();
        ASSERT_EQ (wav.audio.getNumSamples(), c.count);
        for (const auto& s : c.sound)
        {
            // Position within the trimmed clip. In the 0.001 case frame 120 lands at 120 - 100 -
            // 50 = -30 and frame 160 at 10, past the single frame kept, so both are skipped.
            const int at = s.frame - 100 - c.first;
            if (at >= 0 && at < c.count)
            {
                EXPECT_EQ (wav.audio.getSample (s.channel, at), s.value) << s.frame;
            }
        }
    }
}

TEST (ClipExport, BitDepthsAndRefusedFormats)
{
    struct Case
    {
        int bits;
        float tolerance;
    };
    // The tolerance is one step of the integer depth, 1 / 2^(bits - 1); 32-bit samples must come
    // back exactly.
    for (const auto& c : { Case { 16, 1.0f / 32768.0f }, Case { 24, 1.0f / 8388608.0f }, Case { 32, 0.0f } })
    {
        ExportRig rig;
        rig.proc.diskRecorder.bitDepth = c.bits;
        rig.feed (0, 700);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 300;
        rig.dragOut (150.0f, 160.0f);

        const auto wav = rig.onlyClip();
        EXPECT_EQ (wav.bitsPerSample, c.bits);
        EXPECT_EQ (wav.sampleRate, 1000.0);
        ASSERT_EQ (wav.audio.getNumSamples(), 200);
        for (int i = 0; i < 200; i += 7)
            EXPECT_NEAR (wav.audio.getSample (1, i), signalValue (100 + i, 1), c.tolerance);
    }

    // A format the writer refuses leaves no empty file and starts no drag.
    ExportRig rig;
    rig.proc.diskRecorder.bitDepth = 12;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;
    rig.dragOut (150.0f, 160.0f);
    EXPECT_TRUE (rig.dragged.isEmpty());
    EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFiles), 0);
}

TEST (PrivateTempFolder, OwnedClosedAndNeverSomeoneElses)
{
    ScopedTempDir tmp;
    const auto dir = retrograb::files::privateTempDirectory();
    ASSERT_NE (dir, juce::File());
    EXPECT_TRUE (dir.isAChildOf (tmp.temp.dir));

    // The struct keyword is needed because stat is also the name of a function.
    struct stat info
    {
    };
    // lstat describes the name itself, so a link would not pass for the folder it points to.
    ASSERT_EQ (::lstat (dir.getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: owner only.
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, ::geteuid());

    // Our own folder left too open is closed again.
    ::chmod (dir.getFullPathName().toRawUTF8(), 0777);
    EXPECT_EQ (retrograb::files::privateTempDirectory(), dir);
    ::lstat (dir.getFullPathName().toRawUTF8(), &info);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // Someone planted a symlink at the name: refused.
    dir.deleteRecursively();
    // The link's target is a real folder of our own, so the refusal can only come from the link.
    // An empty File is how a refusal is returned.
    const auto elsewhere = tmp.temp.dir.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    ASSERT_TRUE (elsewhere.createSymbolicLink (dir, true));
    EXPECT_EQ (retrograb::files::privateTempDirectory(), juce::File());
    dir.deleteFile();

    // Someone else's folder at the name: refused (needs root to fake the owner).
    if (::geteuid() == 0)
    {
        ASSERT_TRUE (dir.createDirectory());
        ASSERT_EQ (::chown (dir.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        EXPECT_EQ (retrograb::files::privateTempDirectory(), juce::File());
    }
}

TEST (ClipExport, ClipsGoToTheMusicFolderAndFailuresLeaveNothing)
{
    {
        TempFolder home;
        news_testing::ScopedEnv env ("HOME", home.dir.getFullPathName().toStdString());
        EXPECT_EQ (retrograb::clip::clipsFolder(), home.dir.getChildFile ("Music/Retrograb/Clips"));
    }

    TempFolder temp;
    // A plain file can have no children, so creating a folder below it fails whatever the user's
    // rights, root included.
    const auto blocker = temp.dir.getChildFile ("a-file");
    blocker.replaceWithText ("x");

    struct Case
    {
        const char* name;
        juce::File folder;
        bool fullDisk;
        const char* message;
    };
    const Case cases[] = {
        { "a full disk", temp.dir.getChildFile ("Clips"), true, "Clip not written: disk full" },
        { "a folder that cannot be made", blocker.getChildFile ("Clips"), false, "Clip not written: folder unavailable" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ExportRig rig;
        rig.editor->clipsFolder = [&c] { return c.folder; };
        // /dev/full opens normally and fails each write with a disk-full error. The buffer size of
        // 0 passes writes straight on, so the error shows up at the write itself.
        if (c.fullDisk)
            rig.editor->openClipStream = [] (const juce::File&) -> std::unique_ptr<juce::OutputStream> { return std::make_unique<juce::FileOutputStream> (juce::File ("/dev/full"), 0); };
        rig.feed (0, 700);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 300;
        rig.dragOut (150.0f, 160.0f);

        EXPECT_TRUE (rig.dragged.isEmpty());
        EXPECT_EQ (rig.editor->stripMessage(), c.message);
        EXPECT_EQ (c.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
    }

    // Written clips carry the clip mark and the time their first frame was played.
    ExportRig rig;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;
    const auto now = juce::Time::getCurrentTime();
    rig.dragOut (150.0f, 160.0f);
    ASSERT_EQ (rig.dragged.size(), 1);
    juce::WavAudioFormat wav;
    // The reader takes over the stream; true has it deleted even when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (juce::File (rig.dragged[0])), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavDescription], "Retrograb clip, wall clock"); // no host: the standalone app
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavOriginator], "Retrograb");
    // Pruning goes by the auto-save mark, so a clip carrying it could be deleted as an old
    // recording.
    EXPECT_FALSE (retrograb::files::hasAutoSaveMark (juce::File (rig.dragged[0])));
    // Frame 100 was played 600 frames (0.6 s at this rate) before the export.
    const auto expected = retrograb::files::samplesSinceMidnight (now, 1000.0) - 600;
    // 100 frames are 0.1 s at this rate, room for the time between reading the clock and the
    // export.
    EXPECT_NEAR ((double) reader->metadataValues[juce::WavAudioFormat::bwavTimeReference].getLargeIntValue(), (double) expected, 100.0);
}

TEST (ClipExport, ASelectionTheCaptureOvertakesIsNotWrittenAndTheStripSaysWhy)
{
    // Every pass, a whole loop is captured while the header is written.
    ExportRig rig;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;
    rig.editor->openClipStream = [&rig] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
        return std::make_unique<HookedStream> (f, [&rig] {
            // Only the counters move, not the samples. One lap on, 700 becomes 1700 and the oldest
            // frame still held is 700, so the selected frames 100 to 299 are gone. The limit goes
            // up first, so the counter does not gain on it in between.
            rig.proc.engine.writeLimit += rig.proc.getRingLength();
            rig.proc.engine.writeCounter += rig.proc.getRingLength();
        });
    };

    rig.dragOut (150.0f, 160.0f);
    EXPECT_TRUE (rig.dragged.isEmpty());
    EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: the loop overwrote it");
    // Directories are counted too: the abandoned attempt must leave nothing at all in the folder.
    EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}
