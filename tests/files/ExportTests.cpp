#include "files/ClipExport.h"
#include "EditorTestSupport.h"
#include "files/PrivateTempDir.h"
#include "news/NewsTestSupport.h"

#include <set>
#include <thread>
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
            editor->startExternalDrag = [this] (const juce::String& path) { dragged.add (path); };
            editor->clipsFolder = [this] { return tmp.clipFolder(); };
        }

        void dragOut (float from, float to)
        {
            editor->mouseDown (mouseAt (*editor, from, left));
            editor->mouseDrag (mouseAt (*editor, to, left, from));
        }

        WavContent onlyClip()
        {
            EXPECT_EQ (dragged.size(), 1);
            return dragged.isEmpty() ? WavContent {} : readWav (juce::File (dragged[0]));
        }

        ScopedTempDir tmp;
        juce::StringArray dragged;
    };

    void expectFrames (const WavContent& wav, juce::int64 first, int count)
    {
        ASSERT_TRUE (wav.valid);
        ASSERT_EQ (wav.audio.getNumSamples(), count);
        for (int i = 0; i < count; ++i)
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_NEAR (wav.audio.getSample (ch, i), signalValue (first + i, ch), 2.0e-7f) << "frame " << i;
    }
}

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
        rig.proc.diskRecorder.bitDepth = 32;
        rig.feed (0, c.captured);
        rig.editor->selStart = c.selStart;
        rig.editor->selEnd = c.selEnd;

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

    rig.dragOut (200.0f, 204.0f);
    rig.editor->mouseDrag (mouseAt (*rig.editor, 196.4f, left, 200.0f)); // 3.6 px rounds to 4
    EXPECT_TRUE (rig.dragged.isEmpty());

    rig.editor->mouseDrag (mouseAt (*rig.editor, 204.6f, left, 200.0f)); // rounds to 5
    EXPECT_EQ (rig.dragged.size(), 1);
    for (float x : { 230.0f, 400.0f, 10.0f })
        rig.editor->mouseDrag (mouseAt (*rig.editor, x, left, 200.0f));
    EXPECT_EQ (rig.dragged.size(), 1);
    EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_EQ (rig.editor->selStart, 100); // the selection stays
    rig.editor->mouseUp (mouseAt (*rig.editor, 10.0f, left));

    // A second press in the same second writes a second, distinct file.
    rig.dragOut (200.0f, 220.0f);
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
        for (const auto& s : c.sound)
            rig.proc.engine.ring.setSample (s.channel, s.frame, s.value);
        rig.editor->selStart = 100;
        rig.editor->selEnd = 400;

        rig.dragOut (200.0f, 210.0f);
        const auto wav = rig.onlyClip();
        ASSERT_EQ (wav.audio.getNumSamples(), c.count);
        for (const auto& s : c.sound)
        {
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
    const auto dir = retrograb::privateTempDirectory();
    ASSERT_NE (dir, juce::File());
    EXPECT_TRUE (dir.isAChildOf (tmp.temp.dir));

    struct stat info {};
    ASSERT_EQ (::lstat (dir.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0700u);
    EXPECT_EQ (info.st_uid, ::geteuid());

    // Our own folder left too open is closed again.
    ::chmod (dir.getFullPathName().toRawUTF8(), 0777);
    EXPECT_EQ (retrograb::privateTempDirectory(), dir);
    ::lstat (dir.getFullPathName().toRawUTF8(), &info);
    EXPECT_EQ (info.st_mode & 0777, 0700u);

    // Someone planted a symlink at the name: refused.
    dir.deleteRecursively();
    const auto elsewhere = tmp.temp.dir.getChildFile ("elsewhere");
    elsewhere.createDirectory();
    ASSERT_TRUE (elsewhere.createSymbolicLink (dir, true));
    EXPECT_EQ (retrograb::privateTempDirectory(), juce::File());
    dir.deleteFile();

    // Someone else's folder at the name: refused (needs root to fake the owner).
    if (::geteuid() == 0)
    {
        ASSERT_TRUE (dir.createDirectory());
        ASSERT_EQ (::chown (dir.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        EXPECT_EQ (retrograb::privateTempDirectory(), juce::File());
    }
}

namespace
{
    /** A signal that names its absolute frame exactly in 32-bit float: the
        right channel mirrors the left, so a clip mixing two moments shows. */
    float frameValue (juce::int64 f, int ch)
    {
        const auto v = (float) (f % 8388608) / 8388608.0f;
        return ch == 0 ? v : -v;
    }

    juce::AudioBuffer<float> frameBlock (juce::int64 first, int n)
    {
        juce::AudioBuffer<float> b (2, n);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                b.setSample (ch, i, frameValue (first + i, ch));
        return b;
    }

    /** Checks a clip is one contiguous run of frameValue in both channels; returns its first frame. */
    juce::int64 expectContiguousRun (const WavContent& wav)
    {
        EXPECT_TRUE (wav.valid);
        if (! wav.valid || wav.audio.getNumSamples() == 0)
            return -1;
        const auto first = (juce::int64) std::llround (wav.audio.getSample (0, 0) * 8388608.0);
        for (int i = 0; i < wav.audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                if (wav.audio.getSample (ch, i) != frameValue (first + i, ch))
                {
                    ADD_FAILURE() << "frame " << i << " channel " << ch << " breaks the run from " << first;
                    return first;
                }
        return first;
    }
}

TEST (ClipExport, RangeAcrossTheRingEndComesOutInOrder)
{
    CapturedProcessor rig (1000.0, 1.0);
    juce::MidiBuffer midi;
    for (juce::int64 f = 0; f < 2300; f += 100)
    {
        auto b = frameBlock (f, 100);
        rig.proc.processBlock (b, midi);
    }
    TempFolder temp;
    const retrograb::clip::Source source { rig.proc.engine.ring, rig.proc.engine.writeCounter, rig.proc.engine.writeLimit, 1000.0 };

    const struct
    {
        juce::int64 from, to;
    } cases[] = { { 1400, 2300 }, { 1999, 2001 }, { 1300, 2300 }, { 2000, 2299 } };
    for (const auto& c : cases)
    {
        const auto result = retrograb::clip::exportClip (source, { c.from, c.to }, false, 32, temp.dir, juce::Time::getCurrentTime());
        ASSERT_TRUE (result.written()) << c.from;
        const auto wav = readWav (result.file);
        EXPECT_EQ (wav.audio.getNumSamples(), c.to - c.from);
        EXPECT_EQ (expectContiguousRun (wav), c.from);
    }
}

TEST (ClipExport, OldestAudioOverwrittenDuringTheExportIsCutFromTheStart)
{
    // A 30-s loop at 48 kHz, full, while another thread keeps capturing about
    // ten times faster than real time.
    CapturedProcessor rig (48000.0, 30.0);
    auto& p = rig.proc;
    const int length = p.getRingLength();
    juce::MidiBuffer midi;
    juce::int64 fed = 0;
    for (; fed < length + 12345; fed += 512)
    {
        auto b = frameBlock (fed, 512);
        p.processBlock (b, midi);
    }

    const auto range = retrograb::clip::FrameRange { p.engine.writeCounter.load() - length, p.engine.writeCounter.load() };
    std::atomic<bool> stop { false };
    std::thread audio ([&]
    {
        juce::MidiBuffer m;
        for (auto f = fed; ! stop.load(); f += 512)
        {
            auto b = frameBlock (f, 512);
            const juce::ScopedLock sl (p.getCallbackLock());
            p.processBlock (b, m);
            std::this_thread::sleep_for (std::chrono::microseconds (1000));
        }
    });

    TempFolder temp;
    const retrograb::clip::Source source { p.engine.ring, p.engine.writeCounter, p.engine.writeLimit, 48000.0 };
    // The copy outruns the capture: it is held back at its start until the
    // capture has taken more than its first chunk.
    bool held = false;
    const auto slowStart = [&] (const juce::File& f) -> std::unique_ptr<juce::OutputStream>
    {
        if (! std::exchange (held, true))
            for (int i = 0; i < 2000 && p.engine.writeCounter.load() < range.to + 100000; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return std::make_unique<juce::FileOutputStream> (f);
    };
    const auto result = retrograb::clip::exportClip (source, range, false, 32, temp.dir, juce::Time::getCurrentTime(), slowStart);
    stop = true;
    audio.join();

    ASSERT_TRUE (result.written()) << retrograb::files::describe (result.failure);
    const auto wav = readWav (result.file);
    const auto first = expectContiguousRun (wav);
    EXPECT_GT (first, range.from) << "the capture thread reached the oldest frames meanwhile";
    EXPECT_EQ (first, result.frames.from);
    EXPECT_EQ (first + wav.audio.getNumSamples(), range.to) << "the clip still ends where the selection did";
}

TEST (ClipExport, ClipsGoToTheMusicFolderAndFailuresLeaveNothing)
{
    {
        TempFolder home;
        news_testing::ScopedEnv env ("HOME", home.dir.getFullPathName().toStdString());
        EXPECT_EQ (retrograb::clip::clipsFolder(), home.dir.getChildFile ("Music/Retrograb/Clips"));
    }

    TempFolder temp;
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
        if (c.fullDisk)
            rig.editor->openClipStream = [] (const juce::File&) -> std::unique_ptr<juce::OutputStream>
            { return std::make_unique<juce::FileOutputStream> (juce::File ("/dev/full"), 0); };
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
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (juce::File (rig.dragged[0])), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavDescription], "Retrograb clip, wall clock"); // no host: the standalone app
    EXPECT_EQ (reader->metadataValues[juce::WavAudioFormat::bwavOriginator], "Retrograb");
    EXPECT_FALSE (retrograb::files::hasAutoSaveMark (juce::File (rig.dragged[0])));
    // Frame 100 was played 600 frames (0.6 s at this rate) before the export.
    const auto expected = retrograb::files::samplesSinceMidnight (now, 1000.0) - 600;
    EXPECT_NEAR ((double) reader->metadataValues[juce::WavAudioFormat::bwavTimeReference].getLargeIntValue(), (double) expected, 100.0);
}

TEST (ClipExport, TrimScansStayInsideTheSelectionWhenTheCaptureOverwritesItsSound)
{
    // Sound frames of a selection [100, 400); the overwritten ones turn silent
    // between the forward scan and the backward one, as when the capture
    // reaches them meanwhile.
    struct Case
    {
        const char* name;
        std::vector<juce::int64> sound, overwritten;
        std::optional<retrograb::clip::FrameRange> expected; // nothing: the trim reports the sound gone
    };
    const Case cases[] = {
        { "the only sound, at the first frame, is overwritten", { 100 }, { 100 }, std::nullopt },
        { "the only sound, mid-selection, is overwritten", { 250 }, { 250 }, std::nullopt },
        { "the last sound is overwritten, an earlier one stays", { 120, 300 }, { 300 }, retrograb::clip::FrameRange { 120, 121 } },
        { "nothing is overwritten", { 120, 180 }, {}, retrograb::clip::FrameRange { 120, 181 } },
    };

    const retrograb::clip::FrameRange range { 100, 400 };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::set<juce::int64> sound (c.sound.begin(), c.sound.end());
        std::vector<juce::int64> outside;
        auto isSound = [&] (juce::int64 f)
        {
            if (f == range.to - 1) // the backward scan begins
                for (auto o : c.overwritten)
                    sound.erase (o);

            if (f < range.from || f >= range.to)
            {
                outside.push_back (f);
                return true; // ends a scan that has left the selection
            }
            return sound.count (f) > 0;
        };

        const auto result = retrograb::clip::trimmedBy (range, isSound);
        EXPECT_TRUE (outside.empty()) << "a scan read frame " << outside.front() << ", outside the selection";
        ASSERT_EQ (result.has_value(), c.expected.has_value()) << (result ? juce::String (result->from) + ".." + juce::String (result->to) : juce::String ("nothing"));
        if (result.has_value())
        {
            EXPECT_EQ (result->from, c.expected->from);
            EXPECT_EQ (result->to, c.expected->to);
        }
    }
}

namespace
{
    /** A clip file whose first write (the header) lets a test do what the
        capture would do meanwhile. */
    struct HookedStream : juce::OutputStream
    {
        HookedStream (const juce::File& file, std::function<void()> hook) : out (file), onFirstWrite (std::move (hook))
        {
            out.setPosition (0);
            out.truncate();
        }

        bool write (const void* data, size_t n) override
        {
            if (auto hook = std::exchange (onFirstWrite, nullptr))
                hook();
            return out.write (data, n);
        }

        void flush() override { out.flush(); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool setPosition (juce::int64 pos) override { return out.setPosition (pos); }

        juce::FileOutputStream out;
        std::function<void()> onFirstWrite;
    };
}

TEST (ClipExport, ASelectionTheCaptureOvertakesIsNotWrittenAndTheStripSaysWhy)
{
    // Every pass, a whole loop is captured while the header is written.
    ExportRig rig;
    rig.feed (0, 700);
    rig.editor->selStart = 100;
    rig.editor->selEnd = 300;
    rig.editor->openClipStream = [&rig] (const juce::File& f) -> std::unique_ptr<juce::OutputStream>
    {
        return std::make_unique<HookedStream> (f, [&rig]
        {
            rig.proc.engine.writeLimit += rig.proc.getRingLength();
            rig.proc.engine.writeCounter += rig.proc.getRingLength();
        });
    };

    rig.dragOut (150.0f, 160.0f);
    EXPECT_TRUE (rig.dragged.isEmpty());
    EXPECT_EQ (rig.editor->stripMessage(), "Clip not written: the loop overwrote it");
    EXPECT_EQ (rig.tmp.clipFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 0);
}

TEST (ClipExport, RangesAreCutToWhatWasCaptured)
{
    struct Case
    {
        const char* name;
        int captured;
        juce::int64 from, to;
        juce::int64 first, count; // count 0: nothing written
    };
    const Case cases[] = {
        { "beyond the newest frame", 700, 600, 900, 600, 100 },
        { "before the first frame", 700, -100, 200, 0, 200 },
        { "older than the ring holds", 2300, 1000, 1500, 1300, 200 },
        { "not captured yet", 700, 800, 900, 0, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        CapturedProcessor rig (1000.0, 1.0);
        juce::MidiBuffer midi;
        for (juce::int64 f = 0; f < c.captured; f += 100)
        {
            auto b = frameBlock (f, 100);
            rig.proc.processBlock (b, midi);
        }
        TempFolder temp;
        const retrograb::clip::Source source { rig.proc.engine.ring, rig.proc.engine.writeCounter, rig.proc.engine.writeLimit, 1000.0 };
        const auto result = retrograb::clip::exportClip (source, { c.from, c.to }, false, 32, temp.dir, juce::Time::getCurrentTime());
        if (c.count == 0)
        {
            EXPECT_FALSE (result.written());
            EXPECT_EQ (temp.dir.getNumberOfChildFiles (juce::File::findFiles), 0);
            continue;
        }
        ASSERT_TRUE (result.written());
        const auto wav = readWav (result.file);
        EXPECT_EQ (wav.audio.getNumSamples(), c.count);
        EXPECT_EQ (expectContiguousRun (wav), c.first);
    }
}

TEST (ClipExport, FramesOverwrittenWhileTheHeaderIsWrittenAreCutFromTheClip)
{
    // A full one-second loop at 48 kHz; while the first pass writes its
    // header, the capture is midway through a block: the 512 oldest slots hold
    // newer audio already, writeLimit says so, writeCounter not yet.
    CapturedProcessor rig (48000.0, 1.0);
    auto& p = rig.proc;
    const int length = p.getRingLength();
    juce::MidiBuffer midi;
    for (juce::int64 f = 0; f < length + 12288; f += 512)
    {
        auto b = frameBlock (f, 512);
        p.processBlock (b, midi);
    }
    const auto counter = p.engine.writeCounter.load();
    const retrograb::clip::FrameRange range { counter - length, counter };

    auto overwriteOldest = [&p, counter, length]
    {
        const auto newer = frameBlock (counter, 512);
        const auto slot = (int) (counter % length);
        for (int ch = 0; ch < 2; ++ch)
            p.engine.ring.copyFrom (ch, slot, newer, ch, 0, 512);
        p.engine.writeLimit = counter + 512;
    };
    bool hooked = false;
    const retrograb::clip::StreamOpener open = [&] (const juce::File& f) -> std::unique_ptr<juce::OutputStream>
    {
        return std::make_unique<HookedStream> (f, std::exchange (hooked, true) ? std::function<void()>() : std::function<void()> (overwriteOldest));
    };

    TempFolder temp;
    const retrograb::clip::Source source { p.engine.ring, p.engine.writeCounter, p.engine.writeLimit, 48000.0 };
    const auto result = retrograb::clip::exportClip (source, range, false, 32, temp.dir, juce::Time::getCurrentTime(), open);
    ASSERT_TRUE (hooked);
    ASSERT_TRUE (result.written()) << retrograb::files::describe (result.failure);
    const auto wav = readWav (result.file);
    const auto first = expectContiguousRun (wav);
    EXPECT_GE (first, range.from + 512) << "the clip keeps frames the capture overwrote";
    EXPECT_EQ (first, result.frames.from);
    EXPECT_EQ (first + wav.audio.getNumSamples(), range.to);
}
