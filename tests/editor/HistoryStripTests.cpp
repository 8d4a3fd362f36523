// The History view keeps its picture of the audio between frames and moves
// it along as new audio arrives, drawing only what came into view; its ruler
// labels are kept as pictures too. What it shows must be what a view opened
// fresh at the same place shows.
#include "EditorTestSupport.h"
#include "editor/HistoryStrip.h"
#include "CraftedFlac.h"
#include "files/AutoSaveWriter.h"
#include "files/FlacComments.h"

#include <gtest/gtest.h>

using namespace testing_helpers;

namespace
{
    constexpr double rate = 8000.0;
    constexpr int fileFrames = 16000; // 2 s
    const juce::String instance = "history-strip-test";

    /** Something like music: decaying tones, so columns differ from their neighbours. */
    float music (juce::int64 f, int ch)
    {
        const auto t = (double) f / rate;
        const auto v = 0.8 * std::exp (-4.0 * std::fmod (t, 0.5)) * std::sin (2.0 * juce::MathConstants<double>::pi * (ch == 0 ? 220.0 : 330.0) * t);
        return (float) v;
    }

    void writeFile (const juce::File& folder, juce::Time firstFrame, juce::int64 signalStart)
    {
        int error = 0;
        const auto file = folder.getChildFile (retrograb::files::autoSaveName (firstFrame));
        auto writer = retrograb::files::createAutoSaveWriter (std::make_unique<juce::FileOutputStream> (file),
                                                              { retrograb::files::AutoSaveFormat::wav, rate, 24, firstFrame, instance, 10.0 }, error);
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> audio (2, fileFrames);
        for (int i = 0; i < fileFrames; ++i)
            for (int ch = 0; ch < 2; ++ch)
                audio.setSample (ch, i, music (signalStart + i, ch));
        ASSERT_TRUE (writer->write (audio.getArrayOfReadPointers(), fileFrames));
        ASSERT_TRUE (writer->finish());
    }

    struct HistoryView : ::testing::Test
    {
        HistoryView()
        {
            proc.diskRecorder.setFolder ({});
            proc.engine.settings.duration = 30.0;
            proc.prepareToPlay (rate, 512);
            // Nothing is written while the view is compared: only the files made here are history.
            proc.diskRecorder.stopThread (5000);
            const auto folder = temp.dir.getChildFile ("auto");
            folder.createDirectory();
            // Three files back to back an hour ago, then a gap to the ring.
            const auto start = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1.0);
            for (int i = 0; i < 3; ++i)
                writeFile (folder, start + juce::RelativeTime::seconds (i * 2.0), i * fileFrames);
            proc.diskRecorder.setFolder (folder.getFullPathName());
            proc.diskRecorder.setInstanceId (instance);
            capture (80000); // 10 s of the 30-s ring
        }

        void capture (int frames)
        {
            juce::MidiBuffer midi;
            juce::AudioBuffer<float> block (2, 256);
            for (int done = 0; done < frames; done += block.getNumSamples())
            {
                block.setSize (2, juce::jmin (256, frames - done), false, false, true);
                for (int i = 0; i < block.getNumSamples(); ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        block.setSample (ch, i, music (captured + i, ch));
                proc.processBlock (block, midi);
                captured += block.getNumSamples();
            }
        }

        std::unique_ptr<HistoryStrip> openStrip (int width, int height)
        {
            HistoryStrip::Host host;
            host.peakCacheFolder = temp.dir.getChildFile ("cache");
            auto strip = std::make_unique<HistoryStrip> (proc, host);
            strip->setSize (width, height);
            // Until every file's peaks are in and the first look has fitted the view.
            const bool ready = runUntil ([&] {
                strip->tick();
                const auto files = strip->files();
                return files != nullptr && files->scanned && files->files.size() == 3
                       && std::all_of (files->files.begin(), files->files.end(), [] (const retrograb::history::HistoryFile& f) { return f.peaks != nullptr; });
            },
                                         20000);
            EXPECT_TRUE (ready);
            strip->tick();
            return strip;
        }

        static juce::Image paintOf (HistoryStrip& strip, float scale)
        {
            juce::Image image (juce::Image::ARGB, juce::roundToInt ((float) strip.getWidth() * scale), juce::roundToInt ((float) strip.getHeight() * scale), true);
            juce::Graphics g (image);
            g.addTransform (juce::AffineTransform::scale (scale));
            strip.paint (g);
            return image;
        }

        /** Columns (in pixels of the image) where the two pictures differ by
            more than a step of anti-aliasing: JUCE's text, drawn twice at the
            same place, can differ by one level at a glyph's edge. */
        static std::vector<int> differingColumns (const juce::Image& a, const juce::Image& b)
        {
            std::vector<int> columns;
            const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly), db (b, juce::Image::BitmapData::readOnly);
            const auto apart = [] (juce::uint8 p, juce::uint8 q) { return std::abs ((int) p - (int) q) > 2; };
            for (int x = 0; x < a.getWidth(); ++x)
                for (int y = 0; y < a.getHeight(); ++y)
                {
                    const auto p = da.getPixelColour (x, y), q = db.getPixelColour (x, y);
                    if (apart (p.getRed(), q.getRed()) || apart (p.getGreen(), q.getGreen()) || apart (p.getBlue(), q.getBlue()) || apart (p.getAlpha(), q.getAlpha()))
                    {
                        columns.push_back (x);
                        break;
                    }
                }
            return columns;
        }

        juce::ScopedJuceInitialiser_GUI gui;
        TempFolder temp;
        RetrograbProcessor proc;
        juce::int64 captured = 0;
    };
}

TEST_F (HistoryView, TheKeptPictureFollowingNewAudioShowsWhatAFreshViewShows)
{
    struct Case
    {
        const char* what;
        float scale;
        double secondsPerPixel; // 0: as the first look fits it
    };
    const Case cases[] {
        { "the first look, scale 1", 1.0f, 0.0 },
        { "the first look, scale 2", 2.0f, 0.0 },
        { "zoomed in: the view moves by several columns a frame", 1.0f, 0.004 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto kept = openStrip (800, 100);
        if (c.secondsPerPixel > 0.0)
            kept->secondsPerPixel = c.secondsPerPixel;
        kept->tick();
        paintOf (*kept, c.scale);

        for (int frame = 1; frame <= 40; ++frame)
        {
            // A 30 fps frame's worth of audio, then a tick and a paint, as the window does.
            capture ((int) rate / 30);
            kept->tick();
            const auto shown = paintOf (*kept, c.scale);
            if (frame % 10 != 0)
                continue;

            auto fresh = openStrip (800, 100);
            fresh->secondsPerPixel = kept->secondsPerPixel;
            fresh->tick();
            ASSERT_EQ (fresh->timeline().runs.size(), 2u) << "the files and the ring, a gap between";
            const auto freshImage = paintOf (*fresh, c.scale);
            const auto columns = differingColumns (shown, freshImage);
            EXPECT_TRUE (columns.empty()) << "frame " << frame << ": " << columns.size() << " columns differ, the first at x " << columns.front();
        }
    }
}

TEST_F (HistoryView, AFileOfOursClaimingMoreThanItsBytesHoldIsSaidOnceAndMarkedInItsGap)
{
    juce::StringArray notices;
    HistoryStrip::Host host;
    host.peakCacheFolder = temp.dir.getChildFile ("cache");
    host.showNotice = [&] (const juce::String& text) { notices.add (text); };
    HistoryStrip strip (proc, host);
    strip.setSize (800, 100);
    ASSERT_TRUE (runUntil ([&] {
        strip.tick();
        const auto s = strip.files();
        return s != nullptr && s->scanned && s->files.size() == 3
               && std::all_of (s->files.begin(), s->files.end(), [] (const retrograb::history::HistoryFile& f) { return f.peaks != nullptr; });
    },
                           20000));
    ASSERT_EQ (strip.timeline().runs.size(), 2u) << "the files and the ring, a gap between";
    const auto before = paintOf (strip, 1.0f);

    // Half an hour ago, in the gap: 4.9 MB that claims 2^34 frames (4 days).
    const auto start = juce::Time::getCurrentTime() - juce::RelativeTime::minutes (30.0);
    testing_helpers::CraftedFlac c;
    c.rate = rate;
    c.blockSize = 65535;
    c.frames = 1ll << 34;
    c.comments = retrograb::files::autoSaveFlacComments (start, rate, instance, 10.0);
    const auto name = retrograb::files::autoSaveName (start, retrograb::files::AutoSaveFormat::flac);
    testing_helpers::writeCraftedFlac (juce::File (proc.diskRecorder.getFolder()).getChildFile (name), c);

    ASSERT_TRUE (runUntil ([&] { strip.tick(); return ! notices.isEmpty(); }, 20000));
    EXPECT_EQ (notices, juce::StringArray ("Could not read " + name + ": shown as a gap"));
    strip.tick();
    EXPECT_EQ (strip.timeline().runs.size(), 2u);
    EXPECT_EQ (notices.size(), 1);

    // Only the break's label changed: it says so.
    const auto after = paintOf (strip, 1.0f);
    const auto columns = differingColumns (before, after);
    ASSERT_FALSE (columns.empty());
    const auto gapStart = std::floor (strip.xOfSeconds (strip.timeline().runs[0].endSeconds() - 1.0e-6).value_or (-1000.0f));
    EXPECT_GE ((double) columns.front(), gapStart);
    EXPECT_LE ((double) columns.back(), gapStart + retrograb::history::Layout::gapPixels + 2.0);
}

TEST_F (HistoryView, WithThePointerOnItTheViewHoldsStillAndFollowsAgainOnceItLeaves)
{
    // The first look fits a loop's length (30 s) while 16 s are held, so the
    // audio sits at the right with room to its left; zoomed in, it is wider
    // than the strip. Held either way: new audio goes on past the right edge.
    struct Case
    {
        const char* what;
        double zoom; // on the first look's seconds per pixel
    };
    const Case cases[] {
        { "narrower than the strip", 1.0 },
        { "wider than the strip", 0.25 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto strip = openStrip (800, 100);
        strip->secondsPerPixel *= c.zoom;
        strip->tick();
        ASSERT_EQ (strip->timeline().runs.size(), 2u);
        const auto& ring = strip->timeline().runs.back();
        EXPECT_EQ (ring.endSeconds() - ring.startSeconds > 800.0 * strip->secondsPerPixel, c.zoom < 1.0) << "not the case it names";

        const float x = 700.0f;
        strip->mouseEnter (mouseAt (*strip, x, 0, -1.0f, 50.0f));
        const auto held = strip->secondsAtX (x);
        ASSERT_TRUE (held.has_value());
        const auto newestBefore = strip->timeline().runs.back().endSeconds();

        // Two seconds of audio come in, a frame at a time, the pointer resting.
        for (int frame = 0; frame < 60; ++frame)
        {
            capture ((int) rate / 30);
            strip->tick();
        }
        ASSERT_GT (strip->timeline().runs.back().endSeconds(), newestBefore + 1.9);
        const auto stillThere = strip->secondsAtX (x);
        ASSERT_TRUE (stillThere.has_value());
        EXPECT_NEAR (*stillThere, *held, 1.0 / rate) << "the audio under the pointer slid away";

        // Off the strip, the newest audio is at its right edge again.
        strip->mouseExit (mouseAt (*strip, x, 0, -1.0f, -20.0f));
        strip->tick();
        const auto atEdge = strip->secondsAtX (799.5f);
        ASSERT_TRUE (atEdge.has_value());
        EXPECT_NEAR (*atEdge, strip->timeline().runs.back().endSeconds(), 2.0 * strip->secondsPerPixel);
    }
}
