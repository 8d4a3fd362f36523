// Marks across the history: kept in the auto-save files, shown in the History
// view after a restart, carried into clips cut from the files, listed in the
// Marks menu to go to or delete; and what History says of where its audio ends.
#include "control/HandsFree.h"
#include "EditorTestSupport.h"
#include "editor/HistoryStrip.h"
#include "editor/Themes.h"
#include "files/AutoSaveWriter.h"
#include "history/HistoryClip.h"

#include <gtest/gtest.h>

using namespace testing_helpers;
namespace history = retrograb::history;

namespace
{
    constexpr double rate = 8000.0;
    const juce::String instance = "history-marks-test";

    /** A processor auto-saving into folder as this instance, its ring a 5-s loop. */
    struct Recording
    {
        explicit Recording (const juce::File& folder)
        {
            proc.diskRecorder.setInstanceId (instance);
            proc.diskRecorder.setFolder (folder.getFullPathName());
            proc.engine.settings.duration = 5.0;
            proc.prepareToPlay (rate, 512);
        }

        void capture (int frames)
        {
            juce::MidiBuffer midi;
            for (int done = 0; done < frames; done += 256)
            {
                auto block = signalBlock (captured, juce::jmin (256, frames - done));
                proc.processBlock (block, midi);
                captured += block.getNumSamples();
            }
        }

        /** Until the recorder wrote what it was given, marks included. */
        bool settled()
        {
            return runUntil ([&] { return proc.diskRecorder.fifo.getNumReady() == 0 && proc.diskRecorder.marksSettled(); }, 10000)
                   && (juce::Thread::sleep (1200), true);
        }

        RetrograbProcessor proc;
        juce::int64 captured = 0;
    };

    std::unique_ptr<HistoryStrip> openStrip (RetrograbProcessor& proc, const juce::File& cache, const std::function<bool (HistoryStrip&)>& until)
    {
        HistoryStrip::Host host;
        host.peakCacheFolder = cache;
        auto strip = std::make_unique<HistoryStrip> (proc, host);
        strip->setSize (1000, 120);
        const bool ready = runUntil ([&] {
            strip->tick();
            const auto files = strip->files();
            return files != nullptr && files->scanned
                   && std::all_of (files->files.begin(), files->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; })
                   && until (*strip);
        },
                                     20000);
        EXPECT_TRUE (ready);
        return strip;
    }

    juce::Image paintOf (HistoryStrip& strip)
    {
        juce::Image image (juce::Image::RGB, strip.getWidth(), strip.getHeight(), true);
        juce::Graphics g (image);
        strip.paint (g);
        return image;
    }

    bool near (juce::Colour a, juce::Colour b, int tolerance = 60)
    {
        return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) <= tolerance;
    }

    int pixelsNear (const juce::Image& img, juce::Rectangle<int> area, juce::Colour c, int tolerance = 60)
    {
        int n = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                n += near (img.getPixelAt (x, y), c, tolerance) ? 1 : 0;
        return n;
    }

    /** The first entry with that text, or the one under a sub-menu: "Marks|Delete|...". */
    const juce::PopupMenu::Item* item (const juce::PopupMenu& menu, const juce::String& path)
    {
        const auto head = path.upToFirstOccurrenceOf ("|", false, false);
        const auto rest = path.fromFirstOccurrenceOf ("|", false, false);
        for (juce::PopupMenu::MenuItemIterator it (menu, false); it.next();)
        {
            const auto& found = it.getItem();
            if (found.text != head)
                continue;
            if (rest.isEmpty())
                return &found;
            if (found.subMenu != nullptr)
                return item (*found.subMenu, rest);
        }
        return nullptr;
    }

    juce::StringArray entriesOf (const juce::PopupMenu& menu)
    {
        juce::StringArray texts;
        for (juce::PopupMenu::MenuItemIterator it (menu, false); it.next();)
            texts.add (it.getItem().text);
        return texts;
    }

    const juce::PopupMenu* marksMenuOf (const juce::PopupMenu& menu)
    {
        const auto* marks = item (menu, "Marks");
        return marks != nullptr ? marks->subMenu.get() : nullptr;
    }

    /** The menu entry (its text) of the mark labelled label. */
    juce::String entryLabelled (const juce::PopupMenu& marks, const juce::String& label)
    {
        for (const auto& text : entriesOf (marks))
            if (text.endsWith ("  " + label))
                return text;
        return {};
    }
}

// Marks dropped in one run of the program are in its files; the next run's
// History view shows them where they were, labels beside their flags, and a
// clip cut from the files carries them as cue points.
TEST (HistoryMarks, AfterARestartTheFilesMarksShowAndGoIntoClips)
{
    TempFolder temp;
    const auto folder = temp.dir.getChildFile ("auto");
    {
        Recording before (folder);
        before.capture (8000);
        before.proc.handsFree->mark (before.captured, "Take 3");
        before.capture (8000);
        before.proc.handsFree->mark (before.captured);
        before.capture (16000);
        ASSERT_TRUE (before.settled());
    }

    Recording after (folder);
    after.capture (4000);
    after.proc.handsFree->mark (after.captured - 2000, "now");
    auto strip = openStrip (after.proc, temp.dir.getChildFile ("cache"), [] (HistoryStrip& s) { return s.marks().size() == 3; });
    const auto& marks = strip->marks();
    ASSERT_EQ (marks.size(), 3u);
    EXPECT_EQ (marks[0].label, "Take 3");
    EXPECT_FALSE (marks[0].inRing);
    EXPECT_EQ (marks[0].fileFrame, 8000);
    EXPECT_EQ (marks[1].label, juce::String());
    EXPECT_EQ (marks[1].fileFrame, 16000);
    EXPECT_NEAR (marks[1].seconds - marks[0].seconds, 1.0, 1.0e-6);
    EXPECT_TRUE (marks[2].inRing);
    EXPECT_EQ (marks[2].label, "now");

    // The flags over the audio, the label beside the first; none beside the unnamed one.
    const auto img = paintOf (*strip);
    const auto accent = juce::Colour (themes[0].recordLine);
    const auto x0 = (int) std::round (*strip->xOfSeconds (marks[0].seconds));
    const auto x1 = (int) std::round (*strip->xOfSeconds (marks[1].seconds));
    ASSERT_GT (x1 - x0, 60) << "the view shows the whole history";
    const int top = HistoryStrip::rulerHeight;
    EXPECT_TRUE (near (img.getPixelAt (x0, 90), accent, 0)) << "the staff";
    EXPECT_TRUE (near (img.getPixelAt (x0 + 3, top + 4), accent, 0)) << "the pennant";
    EXPECT_GT (pixelsNear (img, { x0 + 10, top, 40, 11 }, accent), 15) << "the label";
    EXPECT_EQ (pixelsNear (img, { x1 + 10, top, 40, 11 }, accent), 0) << "no label for the unnamed mark";

    // A clip of the first file carries both marks: the label, and "Mark 2" as clips name them.
    const auto timeline = after.proc.historyNow();
    const auto source = after.proc.clipSource();
    ASSERT_FALSE (timeline.runs.empty());
    const auto result = history::writeHistoryClip (timeline, 0, 4000, 20000, source, 24, temp.dir.getChildFile ("clips"), {}, juce::Time::getCurrentTime());
    ASSERT_TRUE (result.written());
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (new juce::FileInputStream (result.file), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->metadataValues.getValue ("NumCuePoints", {}), "2");
    EXPECT_EQ (reader->metadataValues.getValue ("Cue0Offset", {}), "4000");
    EXPECT_EQ (reader->metadataValues.getValue ("CueLabel0Text", {}), "Take 3");
    EXPECT_EQ (reader->metadataValues.getValue ("Cue1Offset", {}), "12000");
    EXPECT_EQ (reader->metadataValues.getValue ("CueLabel1Text", {}), "Mark 2");
}

// The Marks menu lists the newest 20, newest first, with their times and
// labels; choosing one the loop holds selects from it to the next mark (or
// the newest audio) in the loop view, one only the files hold does so in
// History; deleting takes a mark out of the loop, the views and the files.
TEST (HistoryMarks, TheMarksMenuGoesToAMarkAndDeletesIt)
{
    TempFolder temp;
    const auto folder = temp.dir.getChildFile ("auto");
    {
        Recording before (folder);
        before.capture (8000);
        before.proc.handsFree->mark (before.captured, "in the files");
        before.capture (8000);
        before.proc.handsFree->mark (before.captured, "the next");
        before.capture (8000);
        ASSERT_TRUE (before.settled());
    }

    Recording after (folder);
    after.proc.view.uiW = 1000;
    after.proc.view.uiH = 120;
    after.capture (16000);
    after.proc.handsFree->mark (4000, "Verse");
    after.proc.handsFree->mark (10000);
    after.proc.handsFree->mark (12000, "Bridge");
    RetrograbEditor editor (after.proc);
    editor.stopTimer();
    editor.presentMenu = [] (juce::PopupMenu) {};

    auto menu = editor.buildMenu();
    const auto* marks = marksMenuOf (menu);
    ASSERT_NE (marks, nullptr);
    auto entries = entriesOf (*marks);
    ASSERT_EQ (entries.size(), 6) << entries.joinIntoString (" | "); // five marks and Delete
    EXPECT_TRUE (entries[0].endsWith ("  Bridge")) << entries[0];
    EXPECT_TRUE (entries[1].containsOnly ("0123456789:. ")) << "unnamed: its time alone, " << entries[1];
    EXPECT_TRUE (entries[4].endsWith ("  in the files")) << entries[4];
    EXPECT_EQ (entries[5], "Delete");
    EXPECT_EQ (entries[0].upToFirstOccurrenceOf (" ", false, false).length(), 10) << "HH:MM:SS.t: " << entries[0];

    // In the loop: from Verse to the unnamed one; from Bridge to the newest audio.
    item (*marks, entryLabelled (*marks, "Verse"))->action();
    EXPECT_FALSE (editor.historyShown());
    const auto length = after.proc.getRingLength();
    EXPECT_EQ (editor.selStart, 4000 % length);
    EXPECT_EQ (editor.selEnd, 10000 % length);
    item (*marks, entryLabelled (*marks, "Bridge"))->action();
    EXPECT_EQ (editor.selStart, 12000 % length);
    EXPECT_EQ (editor.selEnd, 16000 % length);

    // Only the files hold it: History, from it to the next mark in its run.
    item (*marks, entryLabelled (*marks, "in the files"))->action();
    ASSERT_TRUE (editor.historyShown());
    auto& strip = *editor.historyStrip;
    ASSERT_TRUE (runUntil ([&] { editor.historyStrip->tick(); return strip.marks().size() == 5 && strip.xOfSeconds (strip.selFrom).has_value(); }, 20000));
    const auto fileMark = std::find_if (strip.marks().begin(), strip.marks().end(), [] (const auto& m) { return m.label == "in the files"; });
    ASSERT_NE (fileMark, strip.marks().end());
    EXPECT_NEAR (strip.selFrom, fileMark->seconds, 1.0e-3);
    EXPECT_NEAR (strip.selTo - strip.selFrom, 1.0, 1.0e-3);
    const auto x = *strip.xOfSeconds (strip.selFrom);
    EXPECT_TRUE (x >= 0.0f && x < 1000.0f) << x;

    // Deleting: a loop mark at once, a file's mark from the view at once and from its file soon.
    menu = editor.buildMenu();
    marks = marksMenuOf (menu);
    item (*marks, "Delete|" + entryLabelled (*marks, "Verse"))->action();
    item (*marks, "Delete|" + entryLabelled (*marks, "in the files"))->action();
    EXPECT_EQ (after.proc.handsFree->currentMarks().size(), 2u);
    strip.tick();
    EXPECT_EQ (strip.marks().size(), 3u) << "gone from the view at once";
    ASSERT_TRUE (runUntil ([&] { return after.proc.diskRecorder.marksSettled(); }, 5000));
    juce::StringArray kept;
    for (const auto& e : history::scanFolder (folder, instance))
        for (const auto& m : e.marks)
            kept.add (m.label);
    EXPECT_FALSE (kept.contains ("in the files")) << kept.joinIntoString (", ");
    EXPECT_TRUE (kept.contains ("the next"));

    // Never more than the newest 20.
    for (int i = 0; i < 25; ++i)
        after.proc.handsFree->mark (13000 + i * 10, "m" + juce::String (i));
    menu = editor.buildMenu();
    entries = entriesOf (*marksMenuOf (menu));
    EXPECT_EQ (entries.size(), 21);
    EXPECT_TRUE (entries[0].endsWith ("  m24")) << entries[0];
    EXPECT_TRUE (entries[19].endsWith ("  m5")) << entries[19];
}

// History says where its audio ends, and why, when this instance's older
// files went by their Keep or the oldest left is about to; not before.
TEST (HistoryMarks, HistorySaysWhenOlderAudioWentByKeep)
{
    struct Case
    {
        const char* what;
        double keepMinutes;
        double oldestAgeMinutes; // of the older of two files; < 0 for none
        double otherAgeMinutes;  // another instance's file; < 0 for none
        juce::String notice;
        int pruned;
    };
    const Case cases[] = {
        { "nothing old yet", 10.0, 3.0, -1.0, {}, 0 },
        { "another instance's old file went by its own Keep", 10.0, 3.0, 60.0, {}, 0 },
        { "one of ours went by Keep", 10.0, 60.0, -1.0, "older audio deleted after 10 min: Options > Keep files", 1 },
        { "the oldest left is about to go", 60.0, 59.5, -1.0, "older audio deleted after 1 h: Options > Keep files", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder temp;
        const auto folder = temp.dir.getChildFile ("auto");
        folder.createDirectory();
        auto writeFile = [&] (double ageMinutes, const juce::String& id, const juce::String& name) {
            const auto file = folder.getChildFile (name);
            int error = 0;
            const auto firstFrame = juce::Time::getCurrentTime() - juce::RelativeTime::minutes (ageMinutes);
            auto writer = retrograb::files::createAutoSaveWriter (std::make_unique<juce::FileOutputStream> (file),
                                                                  { retrograb::files::AutoSaveFormat::wav, rate, 24, firstFrame, id, 10.0 }, error);
            ASSERT_NE (writer, nullptr);
            juce::AudioBuffer<float> silence (2, 16000);
            silence.clear();
            ASSERT_TRUE (writer->write (silence.getArrayOfReadPointers(), 16000) && writer->finish());
            writer.reset();
            ASSERT_TRUE (file.setLastModificationTime (firstFrame + juce::RelativeTime::seconds (2.0)));
        };
        writeFile (c.oldestAgeMinutes, instance, "Retrograb_20250101_000000.wav");
        writeFile (1.0, instance, "Retrograb_20250101_000100.wav");
        if (c.otherAgeMinutes > 0.0)
            writeFile (c.otherAgeMinutes, "another instance", "Retrograb_20250101_000200.wav");

        RetrograbProcessor proc;
        proc.diskRecorder.keepMinutes = c.keepMinutes;
        proc.diskRecorder.setInstanceId (instance);
        proc.diskRecorder.setFolder (folder.getFullPathName());
        proc.prepareToPlay (rate, 512);
        // The recorder prunes every few seconds.
        ASSERT_TRUE (runUntil ([&] {
            return (c.otherAgeMinutes < 0.0 || ! folder.getChildFile ("Retrograb_20250101_000200.wav").exists())
                   && (c.pruned == 0 || ! folder.getChildFile ("Retrograb_20250101_000000.wav").exists());
        },
                               15000));
        juce::Thread::sleep (300);
        EXPECT_EQ (proc.diskRecorder.status.ownFilesPruned.load(), c.pruned);

        auto strip = openStrip (proc, temp.dir.getChildFile ("cache"), [] (HistoryStrip&) { return true; });
        EXPECT_EQ (strip->keepNotice(), c.notice);

        // Beside the left end of the oldest audio, at the bottom: in the empty
        // stretch before it where that has room. Ink on silence shows it.
        const auto img = paintOf (*strip);
        ASSERT_FALSE (strip->timeline().runs.empty());
        const auto x0 = (int) std::round (*strip->xOfSeconds (strip->timeline().runs.front().startSeconds));
        ASSERT_GT (x0, 400) << "the view is wider than the history";
        const int text = pixelsNear (img, { x0 - 150, 120 - 17, 140, 12 }, juce::Colour (themes[0].wave), 90);
        if (c.notice.isEmpty())
            EXPECT_EQ (text, 0);
        else
            EXPECT_GT (text, 60);
    }
}
