// What the History view's files side costs, each figure with a baseline from
// the same run:
//   - first-time peaks of a 30-s 48 kHz 24-bit stereo auto-save file, WAV and
//     FLAC, as "x real time" on one core; the baseline is decoding the same
//     frames without folding them;
//   - opening 2 h of history: 240 such WAV files whose peak files are in the
//     cache, from watch() to a snapshot with every file's peaks; the
//     baselines are reading the 240 entries alone (scanFolder), and the same
//     entries with their peak files loaded and kept on the calling thread
//     (fresh memory is most of it: 22 MB of page faults). It also reports
//     the memory the peaks take per hour of history.
// The files are real 30-s 48 kHz WAV files (2 GB in the temporary folder),
// made once per run with the same audio and distinct marks, and removed at exit.
#include "history/FileFrames.h"
#include "files/FlacComments.h"
#include "files/FlacWriter.h"
#include "history/HistoryIndex.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace
{
    namespace files = retrograb::files;
    namespace history = retrograb::history;

    constexpr double rate = 48000.0;
    constexpr int fileSeconds = 30, fileFrames = (int) rate * fileSeconds;
    constexpr int historyFiles = 240; // 2 h
    const juce::String instance = "history-bench";

    juce::File scratch (const juce::String& name)
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("retrograb-bench-history-" + name);
    }

    /** Something like music: two tones and a little noise, well inside full scale. */
    const juce::AudioBuffer<float>& audio()
    {
        static const auto buffer = [] {
            juce::AudioBuffer<float> b (2, fileFrames);
            juce::Random random (11);
            for (int i = 0; i < fileFrames; ++i)
            {
                const auto t = (double) i / rate;
                b.setSample (0, i, (float) (0.4 * std::sin (2 * juce::MathConstants<double>::pi * 220.0 * t)) + random.nextFloat() * 0.1f - 0.05f);
                b.setSample (1, i, (float) (0.3 * std::sin (2 * juce::MathConstants<double>::pi * 331.0 * t)) + random.nextFloat() * 0.1f - 0.05f);
            }
            return b;
        }();
        return buffer;
    }

    juce::File writeAutoSave (const juce::File& dir, files::AutoSaveFormat format, juce::Time firstFrame)
    {
        const auto file = dir.getChildFile (files::autoSaveName (firstFrame, format));
        file.deleteFile();
        const auto& a = audio();
        if (format == files::AutoSaveFormat::flac)
        {
            int error = 0;
            auto writer = files::FlacWriter::create (std::make_unique<juce::FileOutputStream> (file), rate, 24,
                                                     files::autoSaveFlacComments (firstFrame, rate, instance, 10.0), error);
            writer->write (a.getArrayOfReadPointers(), a.getNumSamples());
            writer->finish();
            return file;
        }

        std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
            new juce::FileOutputStream (file), rate, 2, 24, files::autoSaveMarkFor (firstFrame, rate, instance, 10.0), 0));
        writer->writeFromAudioSampleBuffer (a, 0, a.getNumSamples());
        return file;
    }

    const juce::Time start (2025, 2, 14, 10, 0, 0, 0, true);

    history::FileEntry singleFile (files::AutoSaveFormat format)
    {
        const auto dir = scratch (format == files::AutoSaveFormat::flac ? "flac" : "wav");
        dir.deleteRecursively();
        dir.createDirectory();
        return history::readEntry (writeAutoSave (dir, format, start)).value();
    }

    void firstTimePeaks (benchmark::State& state, files::AutoSaveFormat format, bool fold)
    {
        const auto entry = singleFile (format);
        std::vector<float> l (16384), r (16384);
        double seconds = 0;
        for (auto _ : state)
        {
            const auto t0 = juce::Time::getHighResolutionTicks();
            if (fold)
            {
                juce::String why;
                auto peaks = history::computePeaks (entry, why);
                if (! peaks.has_value())
                    state.SkipWithError (why.toRawUTF8());
                benchmark::DoNotOptimize (peaks);
            }
            else
            {
                juce::String why;
                auto reader = history::FileFrames::open (entry, why);
                for (juce::int64 f = 0; f < entry.frames; f += (juce::int64) l.size())
                    reader->read (f, (int) juce::jmin<juce::int64> ((juce::int64) l.size(), entry.frames - f), l.data(), r.data());
                benchmark::DoNotOptimize (l.data());
            }
            seconds += juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - t0);
        }
        state.counters["x real time"] = (double) fileSeconds * (double) state.iterations() / seconds;
    }

    void BM_FirstPeaksWav (benchmark::State& s) { firstTimePeaks (s, files::AutoSaveFormat::wav, true); }
    void BM_DecodeOnlyWav (benchmark::State& s) { firstTimePeaks (s, files::AutoSaveFormat::wav, false); }
    void BM_FirstPeaksFlac (benchmark::State& s) { firstTimePeaks (s, files::AutoSaveFormat::flac, true); }
    void BM_DecodeOnlyFlac (benchmark::State& s) { firstTimePeaks (s, files::AutoSaveFormat::flac, false); }

    /** 2 h of one instance's WAV files, their peaks in the cache; made once. */
    struct TwoHours
    {
        juce::File audioDir = scratch ("2h"), cacheDir = scratch ("2h-cache");

        TwoHours()
        {
            audioDir.deleteRecursively();
            cacheDir.deleteRecursively();
            audioDir.createDirectory();
            history::PeakCache cache (cacheDir);
            std::optional<history::PeakData> peaks;
            for (int i = 0; i < historyFiles; ++i)
            {
                const auto file = writeAutoSave (audioDir, files::AutoSaveFormat::wav, start + juce::RelativeTime::seconds (i * fileSeconds));
                const auto entry = history::readEntry (file).value();
                juce::String why;
                if (! peaks.has_value())
                    peaks = history::computePeaks (entry, why); // the same audio in every file
                cache.store (entry, *peaks);
            }
        }

        ~TwoHours()
        {
            audioDir.deleteRecursively();
            cacheDir.deleteRecursively();
        }
    };

    TwoHours& twoHours()
    {
        static TwoHours made;
        return made;
    }

    void BM_OpenTwoHoursCached (benchmark::State& state)
    {
        auto& h = twoHours();
        double peakBytes = 0, hours = 0, newestMs = 0;
        for (auto _ : state)
        {
            const auto t0 = juce::Time::getMillisecondCounterHiRes();
            double newestAt = 0;
            auto index = std::make_unique<history::HistoryIndex> (h.cacheDir);
            index->watch (h.audioDir, instance);
            std::shared_ptr<const history::Snapshot> snap;
            for (;;)
            {
                snap = index->snapshot();
                // What the view shows first: the newest file.
                if (newestAt == 0 && ! snap->files.empty() && snap->files.size() == historyFiles && snap->files.back().peaks != nullptr)
                    newestAt = juce::Time::getMillisecondCounterHiRes() - t0;
                if (snap->files.size() == historyFiles
                    && std::all_of (snap->files.begin(), snap->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; }))
                    break;
                juce::Thread::sleep (1);
            }
            state.PauseTiming();
            peakBytes = 0;
            hours = 0;
            for (const auto& f : snap->files)
            {
                peakBytes += (double) ((f.peaks->capacity() + (f.coarse != nullptr ? f.coarse->capacity() : 0)) * sizeof (float));
                hours += (double) f.entry.frames / rate / 3600.0;
            }
            index.reset();
            newestMs += newestAt;
            state.ResumeTiming();
        }
        state.counters["peak bytes per hour"] = peakBytes / hours;
        state.counters["ms to newest file's peaks"] = newestMs / (double) state.iterations();
    }

    void BM_ScanTwoHoursEntriesOnly (benchmark::State& state)
    {
        auto& h = twoHours();
        for (auto _ : state)
        {
            auto entries = history::scanFolder (h.audioDir, instance);
            if (entries.size() != historyFiles)
                state.SkipWithError ("files missing");
            benchmark::DoNotOptimize (entries);
        }
    }
}

namespace
{
    void BM_ScanAndLoadTwoHoursOnCaller (benchmark::State& state)
    {
        auto& h = twoHours();
        history::PeakCache cache (h.cacheDir);
        for (auto _ : state)
        {
            auto entries = history::scanFolder (h.audioDir, instance);
            std::vector<history::PeakData> kept;
            for (const auto& e : entries)
            {
                auto p = cache.load (e);
                if (! p.has_value())
                    state.SkipWithError ("peak file missing");
                kept.push_back (std::move (*p));
            }
        }
    }
}

// A big folder's first look: 20,000 short files (0.1 s each, as a flood of
// tiny files leaves them), none of them cached, from watch() to a snapshot
// with every file's peaks; the baseline is the same scan, folds and peak
// files on the calling thread, with nothing published.
namespace
{
    constexpr int manyFiles = 20000, shortFrames = 4800;

    struct ManyFiles
    {
        juce::File audioDir = scratch ("20k"), cacheDir = scratch ("20k-cache");

        ManyFiles()
        {
            audioDir.deleteRecursively();
            audioDir.createDirectory();
            const auto& a = audio();
            for (int i = 0; i < manyFiles; ++i)
            {
                const auto firstFrame = start + juce::RelativeTime::milliseconds (100 * (juce::int64) i);
                const auto file = audioDir.getChildFile ("Retrograb_" + firstFrame.formatted ("%Y%m%d_%H%M%S") + "(" + juce::String (i % 10 + 2) + ").wav");
                std::unique_ptr<juce::AudioFormatWriter> writer (juce::WavAudioFormat().createWriterFor (
                    new juce::FileOutputStream (file), rate, 2, 24, files::autoSaveMarkFor (firstFrame, rate, instance, 10.0), 0));
                writer->writeFromAudioSampleBuffer (a, 0, shortFrames);
            }
        }

        ~ManyFiles()
        {
            audioDir.deleteRecursively();
            cacheDir.deleteRecursively();
        }
    };

    ManyFiles& manyFilesMade()
    {
        static ManyFiles made;
        return made;
    }

    void BM_IndexManyUncached (benchmark::State& state)
    {
        auto& m = manyFilesMade();
        double published = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            m.cacheDir.deleteRecursively();
            state.ResumeTiming();
            auto index = std::make_unique<history::HistoryIndex> (m.cacheDir);
            index->watch (m.audioDir, instance);
            std::shared_ptr<const history::Snapshot> snap;
            for (;;)
            {
                snap = index->snapshot();
                if (snap->files.size() == manyFiles
                    && std::all_of (snap->files.begin(), snap->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; }))
                    break;
                juce::Thread::sleep (5);
            }
            state.PauseTiming();
            published += (double) snap->version;
            index.reset();
            state.ResumeTiming();
        }
        state.counters["snapshots published"] = published / (double) state.iterations();
    }

    void BM_ScanAndFoldManyOnCaller (benchmark::State& state)
    {
        auto& m = manyFilesMade();
        for (auto _ : state)
        {
            state.PauseTiming();
            m.cacheDir.deleteRecursively();
            state.ResumeTiming();
            history::PeakCache cache (m.cacheDir);
            const auto entries = history::scanFolder (m.audioDir, instance);
            if (entries.size() != manyFiles)
                state.SkipWithError ("files missing");
            std::vector<history::PeakData> kept;
            for (const auto& e : entries)
            {
                juce::String why;
                auto p = history::computePeaks (e, why);
                if (! p.has_value())
                    state.SkipWithError (why.toRawUTF8());
                cache.store (e, *p);
                kept.push_back (std::move (*p));
            }
        }
    }
}

BENCHMARK (BM_ScanAndFoldManyOnCaller)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_IndexManyUncached)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_ScanAndLoadTwoHoursOnCaller)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_DecodeOnlyWav)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_FirstPeaksWav)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_DecodeOnlyFlac)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_FirstPeaksFlac)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_ScanTwoHoursEntriesOnly)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_OpenTwoHoursCached)->Unit (benchmark::kMillisecond)->UseRealTime();

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The 2 GB of files go with the program.
    scratch ("2h").deleteRecursively();
    scratch ("2h-cache").deleteRecursively();
    scratch ("wav").deleteRecursively();
    scratch ("flac").deleteRecursively();
    scratch ("20k").deleteRecursively();
    scratch ("20k-cache").deleteRecursively();
    scratch ("synthetic").deleteRecursively();
    scratch ("synthetic-cache").deleteRecursively();
    return 0;
}

// The History view over the 2 h of files and a full 30-s loop, against the
// loop view at the same size (1600 x 120): one timer tick and a paint of the
// whole strip each, with a 30 fps frame's worth of new audio (1600 frames at
// 48 kHz) captured before each, as while the app runs. The longest tick
// and paint while the 2 h load and while the view scrolls are counters, in
// wall time and in the thread's own CPU time (the two differ when the
// machine is busy): the message thread must never stall a frame (16 ms).
#include "editor/PluginEditor.h"

namespace
{
    constexpr int stripWidth = 1600, stripHeight = 120;

    /** A processor whose ring is full of music-like audio, its auto-save set to the 2 h. */
    struct Viewed
    {
        juce::ScopedJuceInitialiser_GUI gui;
        RetrograbProcessor proc;
        juce::AudioBuffer<float> frameOfAudio { 2, 1600 };
        juce::MidiBuffer midi;

        /** A frame's worth of new audio; the recorder has no folder to write it to. */
        void capture()
        {
            proc.processBlock (frameOfAudio, midi);
        }

        /** Files of folder, their peaks cached in cache: the 2 h unless told otherwise. */
        explicit Viewed (juce::File folder = {}, juce::File cache = {})
            : historyFolder (folder != juce::File() ? folder : twoHours().audioDir),
              historyCache (cache != juce::File() ? cache : twoHours().cacheDir)
        {
            proc.diskRecorder.setFolder ({});
            proc.engine.settings.duration = 30.0;
            proc.prepareToPlay (rate, 512);
            proc.view.uiW = stripWidth;
            proc.view.uiH = stripHeight;
            juce::AudioBuffer<float> block (2, 4800);
            for (juce::int64 done = 0; done < proc.getRingLength() + 24000; done += block.getNumSamples())
            {
                for (int i = 0; i < block.getNumSamples(); ++i)
                {
                    const auto t = (double) (done + i) / rate;
                    const auto v = (float) (0.8 * std::exp (-4.0 * std::fmod (t, 0.5)) * std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t));
                    block.setSample (0, i, v);
                    block.setSample (1, i, v * 0.7f);
                }
                proc.processBlock (block, midi);
            }
            frameOfAudio.makeCopyOf (block, true);
            frameOfAudio.setSize (2, 1600, true);
            // Once the recorder has taken all of it:
            while (proc.diskRecorder.fifo.getNumReady() > 0)
                juce::Thread::sleep (5);
            juce::Thread::sleep (300);
            // The recorder stops: audio captured from here on never reaches the 2 h.
            proc.diskRecorder.stopThread (5000);
            proc.diskRecorder.setFolder (historyFolder.getFullPathName());
            proc.diskRecorder.setInstanceId (instance);
        }

        juce::File historyFolder, historyCache;

        std::unique_ptr<HistoryStrip> strip()
        {
            HistoryStrip::Host host;
            host.peakCacheFolder = historyCache;
            auto s = std::make_unique<HistoryStrip> (proc, host);
            s->setSize (stripWidth, stripHeight);
            return s;
        }
    };

    bool allPeaks (const HistoryStrip& strip)
    {
        const auto snap = strip.files();
        return snap != nullptr && snap->files.size() == historyFiles
               && std::all_of (snap->files.begin(), snap->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; });
    }

    /** Times one tick and paint of the strip per iteration, new audio captured between them. */
    void timeFrames (benchmark::State& state, Viewed& v, HistoryStrip& strip)
    {
        juce::Image image (juce::Image::ARGB, stripWidth, stripHeight, true);
        for (auto _ : state)
        {
            state.PauseTiming();
            image.clear (image.getBounds());
            v.capture();
            state.ResumeTiming();
            strip.tick();
            juce::Graphics g (image);
            strip.paint (g);
            benchmark::ClobberMemory();
        }
    }

    void BM_HistoryFrame (benchmark::State& state)
    {
        Viewed v;
        auto strip = v.strip();
        for (int i = 0; i < 10000 && ! allPeaks (*strip); ++i)
        {
            strip->tick();
            juce::Thread::sleep (1);
        }
        if (! allPeaks (*strip))
            state.SkipWithError ("peaks never arrived");
        strip->tick();

        timeFrames (state, v, *strip);
        state.counters["runs"] = (double) strip->timeline().runs.size();
    }

    /** hours of contiguous 30-s files, as the index would publish them, their
        peaks in memory (one set shared by all: 10.97 MB an hour is not what
        is measured); with breaks, each file starts a second after the last
        one ended. They end just before the ring's oldest audio. */
    std::shared_ptr<const history::Snapshot> syntheticHours (const juce::File& folder, double hours, bool breaks)
    {
        constexpr juce::int64 frames = 30 * (juce::int64) rate;
        auto peaks = std::make_shared<history::PeakData> ((size_t) history::peakBlocksFor (frames) * 4);
        for (size_t b = 0; b < peaks->size() / 4; ++b)
        {
            const auto v = (float) (0.8 * std::exp (-4.0 * std::fmod ((double) b * history::peakBlockFrames / rate, 0.5)));
            (*peaks)[b * 4 + 0] = -v;
            (*peaks)[b * 4 + 1] = v;
            (*peaks)[b * 4 + 2] = -0.7f * v;
            (*peaks)[b * 4 + 3] = 0.7f * v;
        }
        auto coarse = std::make_shared<history::PeakData> (history::coarsePeaks (*peaks));

        auto snap = std::make_shared<history::Snapshot>();
        snap->folder = folder;
        snap->instanceId = instance;
        snap->scanned = true;
        snap->version = 1;
        const int count = juce::jmax (1, (int) std::llround (hours * 120.0));
        const double step = breaks ? 31.0 : 30.0;
        const double first = (double) juce::Time::currentTimeMillis() / 1000.0 - 31.0 - step * count;
        for (int i = 0; i < count; ++i)
        {
            history::HistoryFile f;
            f.entry.file = folder.getChildFile (juce::String::formatted ("synthetic-%05d.wav", i));
            f.entry.rate = rate;
            f.entry.frames = frames;
            f.entry.startSeconds = first + step * i;
            f.entry.timeReference = (juce::int64) std::llround (std::fmod (f.entry.startSeconds, 86400.0) * rate);
            f.entry.instanceId = instance;
            f.peaks = peaks;
            f.coarse = coarse;
            f.peakFrames = frames;
            f.continuesPrevious = i > 0 && ! breaks;
            snap->files.push_back (std::move (f));
        }
        if (! breaks)
            for (size_t i = 1; i < snap->files.size(); ++i)
                snap->files[i].entry.timeReference = snap->files[i - 1].entry.timeReference + frames;
        return snap;
    }

    /** A History frame over hours (state.range(0) tenths) of files, contiguous
        or (state.range(1)) with a break after each. */
    void BM_HistoryFrameHours (benchmark::State& state)
    {
        const auto folder = scratch ("synthetic");
        Viewed v (folder, scratch ("synthetic-cache"));
        const auto snap = syntheticHours (folder, (double) state.range (0) / 10.0, state.range (1) != 0);
        HistoryStrip::Host host;
        host.peakCacheFolder = scratch ("synthetic-cache");
        host.files = [snap] { return snap; };
        auto strip = std::make_unique<HistoryStrip> (v.proc, host);
        strip->setSize (stripWidth, stripHeight);
        strip->tick();

        timeFrames (state, v, *strip);
        state.counters["files"] = (double) snap->files.size();
        state.counters["runs"] = (double) strip->timeline().runs.size();
    }

    void BM_LoopFrame (benchmark::State& state)
    {
        Viewed v;
        v.proc.diskRecorder.setFolder ({});
        RetrograbEditor editor (v.proc);
        editor.stopTimer();
        editor.repaintArea = [] (juce::Rectangle<int>) {};
        juce::Image image (juce::Image::ARGB, stripWidth, stripHeight, true);
        for (auto _ : state)
        {
            state.PauseTiming();
            image.clear (image.getBounds());
            v.capture();
            state.ResumeTiming();
            editor.timerCallback();
            juce::Graphics g (image);
            editor.paint (g);
            benchmark::ClobberMemory();
        }
    }

    /** The longest tick plus paint over frames, while the 2 h load from the
        cache (the first 400 frames after the view opens) and then while the
        view scrolls back through them a screen at a time. */
    void BM_HistoryLongestFrame (benchmark::State& state)
    {
        double loading = 0, scrolling = 0, loadingCpu = 0, scrollingCpu = 0;
        const auto threadCpuMs = [] {
            timespec t {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
            return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
        };
        for (auto _ : state)
        {
            Viewed v;
            auto strip = v.strip();
            juce::Image image (juce::Image::ARGB, stripWidth, stripHeight, true);
            // Wall time, and this thread's own CPU time: on a busy machine the
            // first can be long because the thread was not running.
            auto frame = [&] (double& longest, double& longestCpu) {
                const auto t0 = juce::Time::getMillisecondCounterHiRes();
                const auto c0 = threadCpuMs();
                strip->tick();
                juce::Graphics g (image);
                strip->paint (g);
                longestCpu = std::max (longestCpu, threadCpuMs() - c0);
                longest = std::max (longest, juce::Time::getMillisecondCounterHiRes() - t0);
            };
            for (int i = 0; i < 400; ++i)
            {
                frame (loading, loadingCpu);
                juce::Thread::sleep (2);
            }
            strip->secondsPerPixel = 0.05; // 80 s across: 80 screens go back through the last 1.8 h
            strip->tick();
            for (int i = 0; i < 80; ++i)
            {
                strip->scrollBy (stripWidth);
                frame (scrolling, scrollingCpu);
            }
        }
        state.counters["longest ms loading"] = loading;
        state.counters["longest ms scrolling"] = scrolling;
        state.counters["most CPU ms loading"] = loadingCpu;
        state.counters["most CPU ms scrolling"] = scrollingCpu;
    }
}

namespace
{
    /** The message thread's own CPU time while a strip is ticked and painted
        at 30 fps over folder (its peaks not cached): per second while the
        index works through it, and per second once all is shown. */
    void messageThreadOver (benchmark::State& state, const juce::File& folder, const juce::File& cache, size_t files)
    {
        const auto threadCpuMs = [] {
            timespec t {};
            clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
            return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
        };
        double indexingCpu = 0, indexingWall = 0, idleCpu = 0, idleWall = 0;
        for (auto _ : state)
        {
            cache.deleteRecursively();
            Viewed v (folder, cache);
            auto strip = v.strip();
            juce::Image image (juce::Image::ARGB, stripWidth, stripHeight, true);
            const auto frame = [&] {
                v.capture();
                strip->tick();
                juce::Graphics g (image);
                strip->paint (g);
            };
            const auto shown = [&] {
                const auto snap = strip->files();
                return snap != nullptr && snap->scanned && snap->files.size() == files
                       && std::all_of (snap->files.begin(), snap->files.end(), [] (const history::HistoryFile& f) { return f.peaks != nullptr; });
            };
            // Frames on a 30 fps clock, the time between them the message thread's to spend.
            const auto run = [&] (double& cpu, double& wall, const std::function<bool (int)>& more) {
                const auto w0 = juce::Time::getMillisecondCounterHiRes();
                const auto c0 = threadCpuMs();
                for (int i = 0; more (i); ++i)
                {
                    frame();
                    const auto next = w0 + (i + 1) * 1000.0 / 30.0;
                    while (juce::Time::getMillisecondCounterHiRes() < next)
                        juce::Thread::sleep (1);
                }
                cpu += threadCpuMs() - c0;
                wall += juce::Time::getMillisecondCounterHiRes() - w0;
            };
            run (indexingCpu, indexingWall, [&] (int i) { return i < 30 * 600 && ! shown(); });
            if (! shown())
                state.SkipWithError ("peaks never arrived");
            run (idleCpu, idleWall, [] (int i) { return i < 30 * 10; });
        }
        state.counters["CPU ms per s indexing"] = indexingCpu / indexingWall * 1000.0;
        state.counters["CPU ms per s idle"] = idleCpu / idleWall * 1000.0;
        state.counters["s indexing"] = indexingWall / 1000.0 / (double) state.iterations();
    }

    void BM_MessageThreadManyFiles (benchmark::State& state)
    {
        auto& m = manyFilesMade();
        messageThreadOver (state, m.audioDir, m.cacheDir, manyFiles);
    }

    void BM_MessageThreadNoFiles (benchmark::State& state)
    {
        const auto empty = scratch ("none");
        empty.createDirectory();
        messageThreadOver (state, empty, scratch ("none-cache"), 0);
        empty.deleteRecursively();
        scratch ("none-cache").deleteRecursively();
    }
}

BENCHMARK (BM_MessageThreadNoFiles)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_MessageThreadManyFiles)->Unit (benchmark::kMillisecond)->UseRealTime()->Iterations (1);
BENCHMARK (BM_HistoryFrame)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_LoopFrame)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_HistoryFrameHours)->Unit (benchmark::kMillisecond)->ArgNames ({ "tenthsOfHours", "breaks" })->ArgsProduct ({ { 1, 20, 80 }, { 0, 1 } });
BENCHMARK (BM_HistoryLongestFrame)->Unit (benchmark::kMillisecond)->Iterations (1);
