// Closing while the History view's threads are at their busiest: the index
// folding peaks of long files, the strip and the editor that own it, the
// preview reading ahead. Each must stop well inside its bounded wait: JUCE
// kills a thread that overruns it, and the process (a host too) dies of that.
#include "CraftedFlac.h"
#include "EditorTestSupport.h"
#include "editor/HistoryStrip.h"
#include "files/FlacComments.h"
#include "history/HistoryPreview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

using namespace testing_helpers;
namespace files = retrograb::files;
namespace history = retrograb::history;

namespace
{
    const juce::String instance = "history-closing-test";
    constexpr double rate = 48000.0;
    /** Far below the 5 and 10 s the threads' owners wait, and below what
        folding one of the files below takes (about 2 s in an optimised build). */
    constexpr double wellInsideMs = 500.0;
    constexpr int fileCount = 3;

    /** Files that keep the index folding for seconds each: 2^30 frames of
        silence (over 6 h), the most a file may hold, in 4.4 MB. */
    struct LongFiles
    {
        LongFiles()
        {
            audioDir.createDirectory();
            const auto first = juce::Time::getCurrentTime() - juce::RelativeTime::days (2);
            for (int i = 0; i < fileCount; ++i)
            {
                const auto start = first + juce::RelativeTime::hours (7.0 * i);
                CraftedFlac c;
                c.rate = rate;
                c.frames = 1ll << 30;
                c.comments = files::autoSaveFlacComments (start, rate, instance, 10.0);
                writeCraftedFlac (audioDir.getChildFile (files::autoSaveName (start, files::AutoSaveFormat::flac)), c);
            }
        }

        TempFolder temp;
        juce::File audioDir = temp.dir.getChildFile ("audio"), cacheDir = temp.dir.getChildFile ("cache");
    };

    bool entriesWithoutAllPeaks (const std::shared_ptr<const history::Snapshot>& s)
    {
        return s != nullptr && s->files.size() == (size_t) fileCount
               && std::any_of (s->files.begin(), s->files.end(), [] (const history::HistoryFile& f) { return f.peaks == nullptr; });
    }

    double msToRun (const std::function<void()>& f)
    {
        const auto t0 = juce::Time::getMillisecondCounterHiRes();
        f();
        return juce::Time::getMillisecondCounterHiRes() - t0;
    }

    /** Points the user's cache folder at a fresh one for one test. */
    struct ScopedCacheHome
    {
        explicit ScopedCacheHome (const juce::File& folder)
        {
            if (const char* old = getenv ("XDG_CACHE_HOME"))
                previous = old;
            setenv ("XDG_CACHE_HOME", folder.getFullPathName().toRawUTF8(), 1);
        }
        ~ScopedCacheHome()
        {
            if (previous.has_value())
                setenv ("XDG_CACHE_HOME", previous->c_str(), 1);
            else
                unsetenv ("XDG_CACHE_HOME");
        }
        std::optional<std::string> previous;
    };
}

TEST (HistoryClosing, TheIndexTheStripAndTheEditorCloseWellInsideTheWaitWhileFoldingPeaks)
{
    LongFiles files;
    // Folding has begun once the entries are out and a peak is still missing.
    const auto settle = [] { juce::Thread::sleep (300); };

    {
        SCOPED_TRACE ("the index");
        auto index = std::make_unique<history::HistoryIndex> (files.cacheDir);
        index->watch (files.audioDir, instance);
        ASSERT_TRUE (runUntil ([&] { return entriesWithoutAllPeaks (index->snapshot()); }, 20000));
        settle();
        ASSERT_TRUE (entriesWithoutAllPeaks (index->snapshot()));
        EXPECT_LT (msToRun ([&] { index.reset(); }), wellInsideMs);
    }

    CapturedProcessor rig (rate, 30.0);
    rig.proc.diskRecorder.stopThread (5000); // nothing else is written into the folder
    rig.proc.diskRecorder.setFolder (files.audioDir.getFullPathName());
    rig.proc.diskRecorder.setInstanceId (instance);
    {
        SCOPED_TRACE ("the History strip");
        HistoryStrip::Host host;
        host.peakCacheFolder = files.cacheDir;
        auto strip = std::make_unique<HistoryStrip> (rig.proc, host);
        strip->setSize (800, 100);
        ASSERT_TRUE (runUntil ([&] { strip->tick(); return entriesWithoutAllPeaks (strip->files()); }, 20000));
        settle();
        EXPECT_LT (msToRun ([&] { strip.reset(); }), wellInsideMs);
    }
    {
        SCOPED_TRACE ("the editor showing History");
        ScopedCacheHome cacheHome (files.temp.dir.getChildFile ("xdg-cache"));
        auto editor = std::make_unique<RetrograbEditor> (rig.proc);
        editor->stopTimer();
        editor->showHistory (true);
        ASSERT_NE (editor->historyStrip, nullptr);
        ASSERT_TRUE (runUntil ([&] { editor->historyStrip->tick(); return entriesWithoutAllPeaks (editor->historyStrip->files()); }, 20000));
        settle();
        EXPECT_LT (msToRun ([&] { editor.reset(); }), wellInsideMs);
    }
}

TEST (HistoryClosing, ThePreviewStopsReadingAheadWellInsideItsWait)
{
    LongFiles files;
    const auto entries = history::scanFolder (files.audioDir, instance);
    ASSERT_EQ (entries.size(), (size_t) fileCount);
    history::Timeline timeline;
    timeline.files = { entries.back() };
    const std::vector<history::Span> spans { { 0, 0, entries.back().frames } };

    auto preview = std::make_unique<history::HistoryPreview>();
    preview->play (timeline, spans);

    // An audio thread taking what the reader reads, far faster than real time.
    std::atomic<bool> mixing { true };
    juce::AudioBuffer<float> ring (2, 0);
    std::thread audio ([&] {
        juce::AudioBuffer<float> block (2, 4096);
        while (mixing.load())
        {
            block.clear();
            preview->mix (block, { ring, 0, 0 });
        }
    });
    const bool reading = runUntil ([&] { return preview->framesPlayed() > (juce::int64) history::HistoryPreview::queueFrames * 4; }, 20000);
    mixing = false;
    audio.join();
    ASSERT_TRUE (reading);
    EXPECT_TRUE (preview->isPlaying());
    EXPECT_LT (msToRun ([&] { preview.reset(); }), wellInsideMs);
}
