/*
 * Cuts clips out of a timeline whose runs are made of pieces in files and in the live ring buffer.
 * A range of a run is first split into spans, with ring frames taken from a file where one holds
 * them; the walk then reads the spans in order and hands them to a sink, which either looks for
 * sound or writes the clip. Because the capture goes on during all this, ring reads are checked
 * again after copying, and a clip that was overtaken can be tried again on a fresh timeline. Marks
 * from both sources are placed in run frames for the clip's cues.
 */
#include "HistoryClip.h"
#include "history/FileFrames.h"
#include "ring/RingSpans.h"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>

namespace retrograb::history
{
    // Splits [from, to) of the run into spans to read in order. With fileIndex 0 or more, a span's
    // from is a frame in that file; with -1 it is a capture frame to be read from the ring.
    std::vector<Span> sourcesFor (const Timeline& timeline, const Run& run, juce::int64 from, juce::int64 to)
    {
        // This recorder's files of the ring's generation, as capture frames they hold on disk.
        struct Held
        {
            int fileIndex;
            // The file holds capture frames [first, end), and first lies at fileOffset within it.
            juce::int64 first, end, fileOffset;
        };
        std::vector<Held> held;
        for (const auto& w : timeline.written)
        {
            // Capture frame numbers of another generation do not belong to this ring, so comparing
            // them would pick the wrong audio.
            if (w.generation != timeline.ringGeneration)
                continue;
            // The end follows from the file's length: firstFrame 1000 at fileOffset 200 in a file
            // of 5000 frames gives 1000 + 5000 - 200 = 5800.
            for (int i = 0; i < (int) timeline.files.size(); ++i)
                if (timeline.files[(size_t) i].file == w.file && timeline.files[(size_t) i].rate == run.rate)
                    held.push_back ({ i, w.firstFrame, w.firstFrame + timeline.files[(size_t) i].frames - w.fileOffset, w.fileOffset });
        }

        std::vector<Span> result;
        for (const auto& span : spansOf (run, from, to))
        {
            if (span.fileIndex >= 0)
            {
                result.push_back (span);
                continue;
            }

            // Files are preferred because the capture does not overwrite them as it does the ring.
            // For ring frames 1000 to 3000 and a file holding 1500 to 2500, this gives 500 frames
            // from the ring, 1000 from the file and 500 from the ring.
            for (auto pos = span.from, end = span.from + span.frames; pos < end;)
            {
                const Held* in = nullptr;
                // Where no file holds pos, the ring span runs to the nearest file that starts
                // later, or to the end of the span if there is none.
                auto nextStart = end;
                for (const auto& h : held)
                {
                    if (h.first <= pos && pos < h.end)
                        in = &h;
                    else if (h.first > pos)
                        nextStart = juce::jmin (nextStart, h.first);
                }

                if (in != nullptr)
                {
                    const auto n = juce::jmin (end, in->end) - pos;
                    result.push_back ({ in->fileIndex, in->fileOffset + pos - in->first, n });
                    pos += n;
                }
                else
                {
                    result.push_back ({ -1, pos, nextStart - pos });
                    pos = nextStart;
                }
            }
        }
        return result;
    }

    bool readRingFrames (const clip::Source& ring, juce::int64 first, int n, float* left, float* right)
    {
        // Read, then make sure the capture had not reached any of it meanwhile.
        const clip::RingHold hold (ring);
        if (! hold.sameRing())
            return false;
        const auto length = ring.ring.getNumSamples();
        // Nothing past the write counter has been captured yet, and what lies more than a ring's
        // length behind the write limit may be overwritten. With a length of 48000 and a limit of
        // 100000, 52000 is the oldest frame that passes.
        if (length <= 0 || n < 0 || first + n > ring.writeCounter.load() || first < ring.writeLimit.load() - length)
            return false;
        // The range can wrap around the end of the ring, so it is copied in contiguous parts, each
        // put at its own offset in the output.
        ring::forEachSpan (first, n, length, n, [&] (int slot, juce::int64 offset, int k) {
            std::copy (ring.ring.getReadPointer (0, slot), ring.ring.getReadPointer (0, slot) + k, left + offset);
            std::copy (ring.ring.getReadPointer (1, slot), ring.ring.getReadPointer (1, slot) + k, right + offset);
        });
        // Keeps the copies ahead of the second look at the limit. If the load could move before
        // them, an overwrite during the copy might go unnoticed. On false, the buffers may hold a
        // mix of old and new audio.
        std::atomic_thread_fence (std::memory_order_acquire);
        return first >= ring.writeLimit.load() - length;
    }

    namespace
    {
        /** Hands frames [from, to) of run to sink in chunks, each read from a
            file or the ring as sourcesFor says; stops where sink says so. */
        files::Failure walkRun (const Timeline& timeline, const Run& run, juce::int64 from, juce::int64 to, const clip::Source& ring,
                                const std::function<bool (const float*, const float*, int)>& sink)
        {
            constexpr int chunk = 65536;
            // As small as the range allows and at least one frame, so that an empty range still
            // gives a valid buffer.
            juce::AudioBuffer<float> scratch (2, (int) juce::jmin<juce::int64> (chunk, juce::jmax<juce::int64> (1, to - from)));
            // Keeps a file open for the rest of the walk, so later chunks and spans from it need
            // no new open and no new check against the entry.
            std::map<int, std::unique_ptr<FileFrames>> readers;

            for (const auto& s : sourcesFor (timeline, run, from, to))
            {
                for (juce::int64 done = 0; done < s.frames;)
                {
                    const int n = (int) juce::jmin<juce::int64> (scratch.getNumSamples(), s.frames - done);
                    auto* l = scratch.getWritePointer (0);
                    auto* r = scratch.getWritePointer (1);
                    // Asked before each chunk, so a stop waits for one chunk at most. It is
                    // reported as writeError.
                    if (clip::stopped (ring))
                        return files::Failure::writeError;

                    if (s.fileIndex >= 0)
                    {
                        auto& reader = readers[s.fileIndex];
                        juce::String why;
                        if (reader == nullptr)
                            reader = FileFrames::open (timeline.files[(size_t) s.fileIndex], why);
                        if (reader == nullptr || ! reader->read (s.from + done, n, l, r))
                            return files::Failure::sourceGone;
                    }
                    else if (! readRingFrames (ring, s.from + done, n, l, r))
                    {
                        // A failed ring read has two causes: the ring was rebuilt, which a newer
                        // timeline cannot mend, or the capture caught up, which writeChosenClip
                        // answers with a retry.
                        return clip::rebuiltSince (ring) ? files::Failure::loopReset : files::Failure::overtaken;
                    }

                    // The sink ending the walk early is no failure, so callers need their own
                    // state to tell this from a complete walk.
                    if (! sink (l, r, n))
                        return files::Failure::none;
                    done += n;
                }
            }
            return files::Failure::none;
        }
    }

    // Narrows the range to the part with sound in it. Returns nullopt with failure set when
    // reading fails; a range that is empty, silent or of an unknown run comes back unchanged.
    std::optional<clip::FrameRange> trimmedRange (const Timeline& timeline, int runIndex, juce::int64 from, juce::int64 to,
                                                  const clip::Source& ring, files::Failure& failure)
    {
        failure = files::Failure::none;
        if (runIndex < 0 || runIndex >= (int) timeline.runs.size() || to <= from)
            return clip::FrameRange { from, to };
        const auto& run = timeline.runs[(size_t) runIndex];

        // The first frame with sound, from the front.
        auto first = to;
        auto pos = from;
        // Returning false at the first sound ends the walk, so the rest of the range is not read.
        // If first is still to afterwards, there was no sound.
        failure = walkRun (timeline, run, from, to, ring, [&] (const float* l, const float* r, int n) {
            for (int i = 0; i < n; ++i)
                if (clip::isSound (l[i], r[i]))
                {
                    first = pos + i;
                    return false;
                }
            pos += n;
            return true;
        });
        if (failure != files::Failure::none)
            return std::nullopt;
        if (first == to)
            return clip::FrameRange { from, to }; // all silent: whole

        // The last, a window at a time from the back.
        constexpr juce::int64 window = 65536;
        // Searching from the back spares reading the middle. With first at 10000, to at 200000 and
        // the last sound at 100000, the window from 134464 is silent and the one from 68928 finds
        // it, which gives [10000, 100001). The windows stop at first, which had sound.
        for (auto end = to; end > first;)
        {
            const auto start = juce::jmax (first, end - window);
            juce::int64 last = -1;
            pos = start;
            failure = walkRun (timeline, run, start, end, ring, [&] (const float* l, const float* r, int n) {
                // The walk runs forwards even here, so the whole window is read and the last hit
                // wins.
                for (int i = 0; i < n; ++i)
                    if (clip::isSound (l[i], r[i]))
                        last = pos + i;
                pos += n;
                return true;
            });
            if (failure != files::Failure::none)
                return std::nullopt;
            if (last >= 0)
                return clip::FrameRange { first, last + 1 };
            end = start;
        }

        // The sound found first is not there any more.
        failure = files::Failure::overtaken;
        return std::nullopt;
    }

    clip::Result writeHistoryClip (const Timeline& timeline, int runIndex, juce::int64 from, juce::int64 to,
                                   const clip::Source& ring, int bitDepth, const juce::File& folder, const juce::File& target, juce::Time now,
                                   const clip::StreamOpener& openStream)
    {
        if (runIndex < 0 || runIndex >= (int) timeline.runs.size())
            return {};

        const auto& run = timeline.runs[(size_t) runIndex];
        // The range is cut to the run. If nothing remains, an empty result is returned and no clip
        // is written.
        from = juce::jmax<juce::int64> (0, from);
        to = juce::jmin (to, run.frames);
        if (to <= from)
            return {};

        const clip::FrameWalk walk = [&] (const std::function<bool (const float*, const float*, int)>& sink) {
            return walkRun (timeline, run, from, to, ring, sink);
        };

        // The clip's own start time, not the run's: seconds are turned into whole milliseconds, so
        // 12.3456 becomes 12346.
        const auto firstFrame = juce::Time ((juce::int64) std::llround (run.secondsAt (from) * 1000.0));
        auto result = clip::writeWalkedClip (walk, to - from, run.rate, firstFrame, bitDepth, folder, target, now, openStream,
                                             cuesIn (timeline, runIndex, from, to, ring.cues));
        // The range as cut to the run, set when a clip was really written.
        if (result.written())
            result.frames = { from, to };
        return result;
    }

    namespace
    {
        /** The run and run frame of an absolute ring frame (an end boundary
            included), held by the ring or by one of this recorder's files. */
        std::optional<std::pair<int, juce::int64>> findCapturedFrame (const Timeline& timeline, juce::int64 frame)
        {
            if (const auto at = timeline.findRingFrame (frame))
                return at;
            for (const auto& w : timeline.written)
            {
                if (w.generation != timeline.ringGeneration)
                    continue;
                // From capture frame to file frame to run frame: with firstFrame 1000 at
                // fileOffset 200, frame 1500 is file frame 700, and in a piece from 0 at runOffset
                // 3000 that is run frame 3700. Both ends of a piece count, because the frame
                // looked for may be an end boundary.
                const auto inFile = w.fileOffset + (frame - w.firstFrame);
                for (int r = 0; r < (int) timeline.runs.size(); ++r)
                    for (const auto& p : timeline.runs[(size_t) r].pieces)
                        if (! p.inRing() && timeline.files[(size_t) p.fileIndex].file == w.file && p.from <= inFile && inFile <= p.from + p.frames)
                            return std::make_pair (r, p.runOffset + (inFile - p.from));
            }
            return std::nullopt;
        }
    }

    // Writes the chosen range and, when the capture overtook it, tries again on timelines got from
    // now(). The end of the clip stays the same audio; its start may move later.
    clip::Result writeChosenClip (const Timeline& chosenOn, int runIndex, juce::int64 from, juce::int64 to, juce::int64 asked,
                                  const clip::Source& ring, int bitDepth, const juce::File& target,
                                  const std::function<Timeline()>& now, const clip::StreamOpener& openStream)
    {
        auto result = writeHistoryClip (chosenOn, runIndex, from, to, ring, bitDepth, {}, target, juce::Time::getCurrentTime(), openStream);
        // What the user asked for, counted back from the end, which may reach further back than
        // from.
        result.asked = { to - asked, to };
        if (result.failure != files::Failure::overtaken || now == nullptr)
            return result;

        // Only ring frames are ever overtaken, and the ring holds the newest
        // audio: the clip ends in it, and that frame names it in any timeline.
        std::optional<juce::int64> end;
        // runIndex is known to be valid here, since a bad one gives an empty result and not
        // overtaken. A piece at runOffset 1000 from ring frame 50000 puts a to of 2500 at frame
        // 51500.
        for (const auto& p : chosenOn.runs[(size_t) runIndex].pieces)
            if (p.inRing() && p.runOffset < to && to <= p.runOffset + p.frames)
                end = p.from + (to - p.runOffset);
        if (! end.has_value())
            return result;

        // Four more tries at most, and just for overtaken: other failures would not be helped by a
        // newer timeline.
        for (int pass = 0; pass < 4 && result.failure == files::Failure::overtaken && ! clip::stopped (ring); ++pass)
        {
            const auto timeline = now();
            const auto at = findCapturedFrame (timeline, *end);
            if (! at.has_value())
                break; // nothing holds even its last frame: overtaken as it stands
            const auto& run = timeline.runs[(size_t) at->first];
            // Keeps the length of the clip where the new run reaches back that far, and starts at
            // the run's beginning otherwise.
            auto first = juce::jmax<juce::int64> (0, at->second - (to - from));
            // A run that starts in the ring starts at its oldest frame, which
            // the capture takes next: each retry keeps further clear of it.
            if (pass > 0 && ! run.pieces.empty() && run.pieces.front().inRing())
                first = juce::jmax (first, (juce::int64) 1024 << (2 * pass));
            // The margin is 4096, 16384 and 65536 frames on the second, third and fourth try. Once
            // it reaches the clip's end nothing is left to write, and the last result stands.
            if (first >= at->second)
                break;
            result = writeHistoryClip (timeline, at->first, first, at->second, ring, bitDepth, {}, target, juce::Time::getCurrentTime(), openStream);
            // The new timeline may number its runs and frames differently, so the asked range is
            // given again in the frames of the run just used.
            result.asked = { at->second - asked, at->second };
        }
        return result;
    }

    std::vector<TimelineMark> marksOf (const Timeline& timeline, const std::vector<clip::CuePoint>& ringCues)
    {
        std::vector<TimelineMark> marks;
        // Ring cues carry absolute frames; those the timeline does not find are left out. Seconds
        // stay 0 until the marks are sorted.
        for (const auto& cue : ringCues)
            if (const auto at = timeline.findRingFrame (cue.frame))
                marks.push_back ({ at->first, at->second, 0.0, cue.label, true, cue.frame, -1, 0 });

        for (int r = 0; r < (int) timeline.runs.size(); ++r)
        {
            const auto& pieces = timeline.runs[(size_t) r].pieces;
            for (size_t i = 0; i < pieces.size(); ++i)
            {
                const auto& p = pieces[i];
                if (p.inRing() || p.fileIndex >= (int) timeline.files.size())
                    continue;
                // A mark on the piece's end is the ring's to show when the ring goes on from there.
                const bool endIsOurs = i + 1 == pieces.size() || ! pieces[i + 1].inRing();
                // A piece's end counts as inside just when the ring does not take over there, or
                // the same mark could appear twice. For a piece from 100 with 50 frames at
                // runOffset 1000, a mark at 120 lands on 1020, and one at 150 depends on
                // endIsOurs.
                for (const auto& m : timeline.files[(size_t) p.fileIndex].marks)
                    if (m.frame >= p.from && (m.frame < p.from + p.frames || (endIsOurs && m.frame == p.from + p.frames)))
                        marks.push_back ({ r, p.runOffset + (m.frame - p.from), 0.0, m.label, false, 0, p.fileIndex, m.frame });
            }
        }

        // Stable, so marks on the same frame keep the order they were added in, with ring cues
        // ahead of file marks.
        std::stable_sort (marks.begin(), marks.end(), [] (const TimelineMark& a, const TimelineMark& b) { return a.run != b.run ? a.run < b.run : a.frame < b.frame; });
        for (auto& m : marks)
            m.seconds = timeline.runs[(size_t) m.run].secondsAt (m.frame);
        return marks;
    }

    std::vector<clip::CuePoint> cuesIn (const Timeline& timeline, int run, juce::int64 from, juce::int64 to, const std::vector<clip::CuePoint>& ringCues)
    {
        std::vector<clip::CuePoint> cues;
        // A mark exactly on to is kept. Frames are counted from the clip's start: with from at
        // 1000, a mark at 1500 becomes a cue at 500.
        for (const auto& m : marksOf (timeline, ringCues))
            if (m.run == run && m.frame >= from && m.frame <= to)
                cues.push_back ({ m.frame - from, m.label });
        return cues;
    }

    std::optional<std::pair<juce::int64, juce::int64>> lastSecondsOf (const Timeline& timeline, double seconds)
    {
        // Written as a negation so that NaN is refused along with zero and negative lengths.
        if (timeline.runs.empty() || ! (seconds > 0.0))
            return std::nullopt;

        const auto& run = timeline.runs.back();
        const auto want = (juce::int64) std::llround (seconds * run.rate);
        // Taken from the end of the last run and cut to its start. For 480000 frames at 48000, 3
        // seconds give 336000 to 480000, and 30 seconds give the whole run.
        return std::make_pair (juce::jmax<juce::int64> (0, run.frames - want), run.frames);
    }
}
