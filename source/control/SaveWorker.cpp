#include "SaveWorker.h"
#include "control/SaveLast.h"
#include "history/FileFrames.h"
#include "history/HistoryFiles.h"
#include "history/HistoryClip.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace files = retrograb::files;
namespace history = retrograb::history;

namespace retrograb::control
{
    using Failure = files::Failure;

    namespace
    {
        /** Capture frames of one ring generation that this recorder's files hold
            on disk: where a Save Last finds what the loop overwrote before it
            could be copied. Read again for each pass, since the open file grows. */
        class RecorderFiles
        {
        public:
            RecorderFiles (const std::vector<DiskRecorder::WrittenFile>& all, int generation)
            {
                for (const auto& w : all)
                    if (w.generation == generation)
                        records.push_back (w);
            }

            /** The first frame of the stretch one file holds frame f in, or none. */
            std::optional<juce::int64> stretchHolding (juce::int64 f)
            {
                if (const auto* w = recordHolding (f))
                    return w->firstFrame;
                return std::nullopt;
            }

            /** Reads as many of frames [first, first + n) as the files hold from
                first on, in order; returns how many (0 for none). */
            int read (juce::int64 first, int n, float* left, float* right)
            {
                int done = 0;
                while (done < n)
                {
                    const auto* w = recordHolding (first + done);
                    if (w == nullptr)
                        break;
                    const auto k = (int) juce::jmin<juce::int64> (n - done, w->firstFrame + onDisk (*w) - (first + done));
                    auto* reader = readerFor (w->file);
                    if (reader == nullptr || ! reader->read (w->fileOffset + first + done - w->firstFrame, k, left + done, right + done))
                        break;
                    done += k;
                }
                return done;
            }

        private:
            const DiskRecorder::WrittenFile* recordHolding (juce::int64 f)
            {
                for (const auto& w : records)
                    if (w.firstFrame <= f && f < w.firstFrame + onDisk (w))
                        return &w;
                return nullptr;
            }

            /** Frames of the record that are on disk: what it was handed, up to what the file holds. */
            juce::int64 onDisk (const DiskRecorder::WrittenFile& w)
            {
                const auto path = w.file.getFullPathName();
                auto found = entries.find (path);
                if (found == entries.end())
                    found = entries.emplace (path, history::readEntry (w.file)).first;
                return found->second.has_value() ? juce::jlimit<juce::int64> (0, w.frames, found->second->frames - w.fileOffset) : 0;
            }

            history::FileFrames* readerFor (const juce::File& file)
            {
                const auto path = file.getFullPathName();
                auto& reader = readers[path];
                const auto entry = entries.find (path);
                juce::String why;
                if (reader == nullptr && entry != entries.end() && entry->second.has_value())
                    reader = history::FileFrames::open (*entry->second, why);
                return reader.get();
            }

            std::vector<DiskRecorder::WrittenFile> records;
            std::map<juce::String, std::optional<history::FileEntry>> entries;
            std::map<juce::String, std::unique_ptr<history::FileFrames>> readers;
        };

        SaveOutcome failed (Failure failure)
        {
            return { { {}, failure, {} }, retrograb::control::ClipOutcome::notWritten (retrograb::control::ClipAction::saveLast, failure) };
        }

        juce::int64 clipBytes (juce::int64 frames, int bitDepth)
        {
            // Two channels, and room for the header, its mark and cue points.
            return frames * 2 * juce::jlimit (2, 4, bitDepth / 8) + 65536;
        }
    }

    SaveWorker::SaveWorker (CaptureSource& c, std::function<void (SaveOutcome)> onDone)
        : juce::Thread ("Retrograb saves"), capture (c), deliver (std::move (onDone))
    {
        startThread();
    }

    SaveWorker::~SaveWorker()
    {
        // Every loop of a job checks for exit, so this waits for one piece of a
        // clip at most; waiting on beats a thread killed by force, which aborts.
        closing = true;
        stopThread (-1);
    }

    bool SaveWorker::add (SaveJob job)
    {
        {
            const juce::ScopedLock sl (queueLock);
            if ((int) queue.size() + running >= maxPending)
                return false;
            queue.push_back (std::move (job));
        }
        notify();
        return true;
    }

    int SaveWorker::pending() const
    {
        const juce::ScopedLock sl (queueLock);
        return (int) queue.size() + running;
    }

    std::optional<SaveJob> SaveWorker::next()
    {
        const juce::ScopedLock sl (queueLock);
        if (queue.empty())
            return std::nullopt;

        auto chosen = std::find_if (queue.begin(), queue.end(), [] (const SaveJob& j) { return ! j.reachBack; });
        if (chosen == queue.end())
            chosen = queue.begin();
        auto job = std::move (*chosen);
        queue.erase (chosen);
        ++running;
        return job;
    }

    void SaveWorker::run()
    {
        while (! threadShouldExit())
        {
            auto job = next();
            if (! job.has_value())
            {
                wait (-1);
                continue;
            }

            auto outcome = perform (*job);
            {
                const juce::ScopedLock sl (queueLock);
                --running;
            }
            if (! threadShouldExit())
                deliver (std::move (outcome));
        }
    }

    SaveOutcome SaveWorker::perform (const SaveJob& job)
    {
        if (job.reachBack && job.autoSaveFolder.isNotEmpty())
            if (auto outcome = fromHistory (job); outcome.has_value())
                return *outcome;
        return fromRing (job);
    }

    bool SaveWorker::readRing (int generation, juce::int64 first, int n, float* left, float* right, bool& rebuilt)
    {
        const auto now = capture.ring();
        const juce::ScopedReadLock sl (*now.rebuildLock);
        rebuilt = now.generationNow->load() != generation;
        if (rebuilt)
            return false;
        // Held already: the read takes no lock of its own.
        const retrograb::clip::Source ring { now.ring, now.writeCounter, now.writeLimit, now.sampleRate };
        return history::readRingFrames (ring, first, n, left, right);
    }

    SaveOutcome SaveWorker::fromRing (const SaveJob& job)
    {
        const auto headEnd = job.headFrom + job.head.getNumSamples();
        juce::int64 lead = 0;

        // Like a dragged clip: a pass that met frames the capture overwrote
        // before they were read starts again further ahead of it.
        for (int pass = 0; pass < 8 && ! threadShouldExit(); ++pass)
        {
            juce::int64 limitBefore = 0, heldFrom = 0;
            {
                const auto now = capture.ring();
                const juce::ScopedReadLock sl (*now.rebuildLock);
                if (now.generationNow->load() != job.generation)
                    return failed (Failure::loopReset);
                limitBefore = now.writeLimit.load();
                heldFrom = limitBefore - capture.ringLength() + lead;
            }
            RecorderFiles recorded (job.autoSaveFolder.isNotEmpty() ? capture.recordedFiles()
                                                                    : std::vector<DiskRecorder::WrittenFile>(),
                                    job.generation);

            // The oldest frame from which every one up to the end can still be
            // had: from the ring, the head copied when the save was asked for,
            // or this recorder's files. What lies before it is lost, and said.
            auto start = juce::jlimit (job.wantedFrom, job.end, heldFrom);
            while (start > job.wantedFrom)
            {
                if (job.headFrom < start && start <= headEnd)
                    start = juce::jmax (job.wantedFrom, job.headFrom);
                else if (const auto stretch = recorded.stretchHolding (start - 1); stretch.has_value())
                    start = juce::jmax (job.wantedFrom, *stretch);
                else
                    break;
            }
            if (start >= job.end)
                return failed (Failure::overtaken);

            const auto frames = job.end - start;
            if (job.spaceOf != nullptr && ! files::leavesFree (job.spaceOf (job.folder), clipBytes (frames, job.bitDepth), files::clipFloor))
                return failed (Failure::lowDiskSpace);

            const retrograb::clip::FrameWalk walk = [&] (const std::function<bool (const float*, const float*, int)>& sink) {
                juce::AudioBuffer<float> scratch (2, ringPieceFrames);
                for (auto pos = start; pos < job.end;)
                {
                    if (threadShouldExit())
                        return Failure::writeError; // closing: the part written goes
                    auto n = (int) juce::jmin<juce::int64> (ringPieceFrames, job.end - pos);
                    if (pos >= job.headFrom && pos < headEnd)
                    {
                        n = (int) juce::jmin<juce::int64> (n, headEnd - pos);
                        const auto at = (int) (pos - job.headFrom);
                        if (! sink (job.head.getReadPointer (0, at), job.head.getReadPointer (1, at), n))
                            return Failure::none;
                        pos += n;
                        continue;
                    }
                    if (pos < job.headFrom)
                        n = (int) juce::jmin<juce::int64> (n, job.headFrom - pos);

                    auto* l = scratch.getWritePointer (0);
                    auto* r = scratch.getWritePointer (1);
                    bool rebuilt = false;
                    if (! readRing (job.generation, pos, n, l, r, rebuilt))
                    {
                        if (rebuilt)
                            return Failure::loopReset;
                        n = recorded.read (pos, n, l, r);
                        if (n <= 0)
                            return Failure::overtaken;
                    }
                    if (! sink (l, r, n))
                        return Failure::none;
                    pos += n;
                }
                return Failure::none;
            };

            const auto lost = start - job.wantedFrom;
            const juce::Time firstFrame ((juce::int64) std::llround (job.wantedFromMs + (double) lost * 1000.0 / job.rate));
            std::vector<retrograb::clip::CuePoint> cues;
            for (const auto& cue : job.cues)
                cues.push_back ({ cue.frame - start, cue.label });
            const auto timeline = job.hostTimeline.has_value() ? std::optional<juce::int64> (*job.hostTimeline + lost) : std::nullopt;

            auto result = retrograb::clip::writeWalkedClip (walk, frames, job.rate, firstFrame, job.bitDepth, job.folder, {}, job.now,
                                                            job.openStream, cues, timeline);
            if (result.written())
            {
                result.frames = { start, job.end };
                return { result,
                         retrograb::control::ClipOutcome::savedLast (retrograb::control::ClipAction::saveLast, (double) frames / job.rate,
                                                                     job.seconds <= 0.0, (double) lost / job.rate, result.file.getFileName()) };
            }
            if (result.failure != Failure::overtaken)
                return failed (result.failure);

            // Start the next pass as far ahead of the oldest frame as the audio
            // moved during this one, twice over.
            lead = 2 * (capture.ring().writeLimit.load() - limitBefore) + 1;
        }
        return failed (Failure::overtaken);
    }

    std::optional<SaveOutcome> SaveWorker::fromHistory (const SaveJob& job)
    {
        auto found = history::scanFolder (juce::File (job.autoSaveFolder), job.instanceId, [this] { return threadShouldExit(); });
        if (threadShouldExit())
            return failed (Failure::writeError);

        history::RingState state;
        std::vector<DiskRecorder::WrittenFile> written;
        {
            const auto now = capture.ring();
            const juce::ScopedReadLock sl (*now.rebuildLock);
            if (now.generationNow->load() != job.generation)
                return failed (Failure::loopReset);
            state = capture.ringState();
            // After the folder, so no file the scan found is missing from them.
            written = capture.recordedFiles();
        }
        const auto timeline = history::buildTimeline (std::move (found), written, state);
        const auto at = timeline.findRingFrame (job.end);
        if (! at.has_value())
            return std::nullopt;

        // Back from the frame asked at, but never across a break in time.
        const auto& run = timeline.runs[(size_t) at->first];
        const auto to = at->second;
        const auto from = juce::jmax<juce::int64> (0, to - (juce::int64) std::llround (job.seconds * run.rate));
        if (to <= from)
            return std::nullopt;
        if (job.spaceOf != nullptr && ! files::leavesFree (job.spaceOf (job.folder), clipBytes (to - from, job.bitDepth), files::clipFloor))
            return failed (Failure::lowDiskSpace);

        // Files and ring as the History view reads them, the ring only while it is still the one the trigger saw.
        auto ring = capture.ring();
        ring.generation = job.generation;
        ring.cues = job.cues;
        ring.stop = &closing;
        const auto result = history::writeHistoryClip (timeline, at->first, from, to, ring, job.bitDepth, job.folder, {}, job.now, job.openStream);
        if (! result.written())
            return failed (result.failure);
        return SaveOutcome { result, retrograb::control::ClipOutcome::savedLast (retrograb::control::ClipAction::historyClip, (double) (to - from) / run.rate,
                                                                                 false, 0.0, result.file.getFileName()) };
    }
}
