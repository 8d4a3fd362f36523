/*
 * Exports frame ranges from a capture ring to WAV files and checks that each clip is one unbroken
 * run of the expected frames, also while newer audio overwrites the oldest. The test signal
 * encodes the frame number in the sample value, so the first sample of a clip tells where it
 * begins and any later sample from another moment stands out. Capture during an export is played
 * once by a real thread and once by a hook in the output stream. The trimming rule is tested
 * without a ring, through a predicate that changes between its two scans.
 */
#include "clip/ClipExport.h"
#include "EditorTestSupport.h"
#include "HookedStream.h"

#include <cmath>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    /** A signal that names its absolute frame exactly in 32-bit float: the
        right channel mirrors the left, so a clip mixing two moments shows. */
    float frameValue (juce::int64 f, int ch)
    {
        // 8388608 is 2 to the power of 23, so the quotient is exact in a float. Frame 2097152
        // becomes 0.25 on the left and -0.25 on the right. The values repeat after 8388608 frames,
        // so a test has to stay below that for its frame numbers to be unique.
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
        // A non-fatal expectation, because ASSERT macros can only be used in functions returning
        // void. The early return below then keeps an invalid or empty file from being read, and -1
        // matches no real first frame.
        EXPECT_TRUE (wav.valid);
        if (! wav.valid || wav.audio.getNumSamples() == 0)
            return -1;
        // Reverses frameValue for the left channel. The files have to be 32-bit float for this and
        // for the exact comparison below, since fewer bits would round the samples.
        const auto first = (juce::int64) std::llround (wav.audio.getSample (0, 0) * 8388608.0);
        for (int i = 0; i < wav.audio.getNumSamples(); ++i)
            for (int ch = 0; ch < 2; ++ch)
                if (wav.audio.getSample (ch, i) != frameValue (first + i, ch))
                {
                    // Stops at the first mismatch, as one misplaced frame would otherwise report
                    // nearly all the following ones too.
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

    // After 2300 frames the 1000-frame ring holds 1300 to 2299, and frame 2000 sits in slot 0. The
    // ranges cross that point, take just one frame on either side of it (slots 999 and 0), cover
    // the entire ring, and start exactly at it.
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
    // Feeds whole blocks, so it stops at 1452544 frames, the first multiple of 512 past the limit.
    // The ring of 1440000 is then full and has wrapped, and the oldest frame it holds is 12544.
    for (; fed < length + 12345; fed += 512)
    {
        auto b = frameBlock (fed, 512);
        p.processBlock (b, midi);
    }

    const auto range = retrograb::clip::FrameRange { p.engine.writeCounter.load() - length, p.engine.writeCounter.load() };
    std::atomic<bool> stop { false };
    std::thread audio ([&] {
        juce::MidiBuffer m;
        // Continues at the frame where the filling loop stopped, so the signal has no jump that
        // could be mistaken for a fault of the export.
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
    const auto slowStart = [&] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
        // Only the first opening waits; exchange lets later ones through at once. The limit of
        // 2000 rounds keeps the test from hanging if the capture thread makes no progress.
        if (! std::exchange (held, true))
            for (int i = 0; i < 2000 && p.engine.writeCounter.load() < range.to + 100000; ++i)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return std::make_unique<juce::FileOutputStream> (f);
    };
    const auto result = retrograb::clip::exportClip (source, range, false, 32, temp.dir, juce::Time::getCurrentTime(), slowStart);
    // The thread is stopped and joined before the first assertion, since a failing ASSERT returns
    // from the test, and destroying a thread that is still joinable ends the program.
    stop = true;
    audio.join();

    ASSERT_TRUE (result.written()) << retrograb::files::describe (result.failure);
    const auto wav = readWav (result.file);
    const auto first = expectContiguousRun (wav);
    EXPECT_GT (first, range.from) << "the capture thread reached the oldest frames meanwhile";
    // The result must report the range actually written, not the one requested, so a caller can
    // tell how much was lost at the start.
    EXPECT_EQ (first, result.frames.from);
    EXPECT_EQ (first + wav.audio.getNumSamples(), range.to) << "the clip still ends where the selection did";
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
    // In the third case the forward scan stops at 120. Frame 300 is erased as the backward scan
    // begins, which then runs down to 120 as well, leaving the single frame [120, 121).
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
        auto isSound = [&] (juce::int64 f) {
            // Frame 399 is the first one the backward scan asks for. The forward scans end at 250
            // or earlier in these cases, so the sound cannot vanish too soon.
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
        // Calling front() is fine for an empty list, because GoogleTest evaluates the message only
        // when the expectation fails.
        EXPECT_TRUE (outside.empty()) << "a scan read frame " << outside.front() << ", outside the selection";
        ASSERT_EQ (result.has_value(), c.expected.has_value()) << (result ? juce::String (result->from) + ".." + juce::String (result->to) : juce::String ("nothing"));
        if (result.has_value())
        {
            EXPECT_EQ (result->from, c.expected->from);
            EXPECT_EQ (result->to, c.expected->to);
        }
    }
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
    // Ranges are half open and the ring holds 1000 frames. With 2300 captured the oldest one held
    // is 1300, so asking for 1000 to 1500 yields the 200 frames from 1300 on.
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
            // A refused export must not leave an empty or partial file behind either.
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

    // Imitates half a capture step by hand: the newer samples go into the oldest slots and
    // writeLimit moves on, while writeCounter stays. The counter is 60416 here, so the slot is
    // 12416 and the 512 frames fit without wrapping.
    auto overwriteOldest = [&p, counter, length] {
        const auto newer = frameBlock (counter, 512);
        const auto slot = (int) (counter % length);
        for (int ch = 0; ch < 2; ++ch)
            p.engine.ring.copyFrom (ch, slot, newer, ch, 0, 512);
        p.engine.writeLimit = counter + 512;
    };
    bool hooked = false;
    const retrograb::clip::StreamOpener open = [&] (const juce::File& f) -> std::unique_ptr<juce::OutputStream> {
        // The hook runs for the first stream only. A further stream gets an empty function, so the
        // overwriting happens once.
        return std::make_unique<HookedStream> (f, std::exchange (hooked, true) ? std::function<void()>() : std::function<void()> (overwriteOldest));
    };

    TempFolder temp;
    const retrograb::clip::Source source { p.engine.ring, p.engine.writeCounter, p.engine.writeLimit, 48000.0 };
    const auto result = retrograb::clip::exportClip (source, range, false, 32, temp.dir, juce::Time::getCurrentTime(), open);
    // Makes sure the opener was used at all; otherwise nothing would have been overwritten and the
    // checks below would prove little.
    ASSERT_TRUE (hooked);
    ASSERT_TRUE (result.written()) << retrograb::files::describe (result.failure);
    const auto wav = readWav (result.file);
    const auto first = expectContiguousRun (wav);
    // With writeLimit at 60928 and 48000 slots, frames before 12928 are gone, which is range.from
    // + 512. The export may cut more than that, but not less.
    EXPECT_GE (first, range.from + 512) << "the clip keeps frames the capture overwrote";
    EXPECT_EQ (first, result.frames.from);
    EXPECT_EQ (first + wav.audio.getNumSamples(), range.to);
}
