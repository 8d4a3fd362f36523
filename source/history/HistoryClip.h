#pragma once

#include "Timeline.h"
#include "clip/ClipExport.h"

#include <functional>
#include <vector>

/** Clips cut from anywhere in the history: across auto-save files and on
    into the ring, frame for frame. */
namespace retrograb::history
{
    /** Where each frame of a stretch of run is read from. Ring frames that
        one of this recorder's files also holds are read from the file: the
        oldest ones may be overwritten by the capture while the clip is
        written, the file keeps them. */
    std::vector<Span> sourcesFor (const Timeline& timeline, const Run& run, juce::int64 from, juce::int64 to);

    /** Copies absolute ring frames [first, first + n) into left and right;
        false when any of them was not captured yet, the capture overwrote
        it before the copy was done, or the ring was rebuilt since the clip
        was chosen. */
    bool readRingFrames (const clip::Source& ring, juce::int64 first, int n, float* left, float* right);

    /** Writes frames [from, to) of run as a clip (see clip::writeWalkedClip:
        a new file in folder, or put in place of target). A file that went
        away or changed, or ring frames the capture overwrote before they
        were read, fail the clip (overtaken; loopReset for a rebuilt ring):
        nothing is left behind. The marks inside the clip, the ring's
        (ring.cues) and the files', become its cue points. */
    clip::Result writeHistoryClip (const Timeline& timeline, int run, juce::int64 from, juce::int64 to,
                                   const clip::Source& ring, int bitDepth, const juce::File& folder, const juce::File& target, juce::Time now,
                                   const clip::StreamOpener& openStream = {});

    /** Writes frames [from, to) of run, chosen on timeline chosenOn a while
        ago, into target as writeHistoryClip does. Ring frames the capture
        overwrote before they were read are looked for again in the timeline
        as it is by then (now(), whose files may hold them), counting back
        from the clip's last frame; what nothing holds any more is missing
        from the clip's start. result.asked is the asked frames back from
        the clip's end, in the run the clip was written from. */
    clip::Result writeChosenClip (const Timeline& chosenOn, int run, juce::int64 from, juce::int64 to, juce::int64 asked,
                                  const clip::Source& ring, int bitDepth, const juce::File& target,
                                  const std::function<Timeline()>& now, const clip::StreamOpener& openStream = {});

    /** Frames [from, to) of run without silence at either end, as a dragged
        clip is trimmed; a stretch of silence stays whole. None when a file
        went away or the capture overwrote ring frames meanwhile (failure
        says which). */
    std::optional<clip::FrameRange> trimmedRange (const Timeline& timeline, int run, juce::int64 from, juce::int64 to,
                                                  const clip::Source& ring, files::Failure& failure);

    /** A mark somewhere in the history. */
    struct TimelineMark
    {
        /** Where it is: a run, a frame of it, and that frame's capture time. */
        int run = 0;
        juce::int64 frame = 0;
        double seconds = 0.0;
        juce::String label;
        /** Where it lives: the ring's mark at absolute frame ringFrame, or
            the mark at fileFrame of timeline.files[fileIndex]. */
        bool inRing = false;
        juce::int64 ringFrame = 0;
        int fileIndex = -1;
        juce::int64 fileFrame = 0;
    };

    /** Every mark the timeline holds, oldest first, each once: the ring's
        (ringCues, absolute ring frames) where the ring holds their frame, the
        files' own where the timeline takes the audio from the file. */
    std::vector<TimelineMark> marksOf (const Timeline& timeline, const std::vector<clip::CuePoint>& ringCues);

    /** The marks (see marksOf) that fall in frames [from, to] of run, counted from from. */
    std::vector<clip::CuePoint> cuesIn (const Timeline& timeline, int run, juce::int64 from, juce::int64 to, const std::vector<clip::CuePoint>& ringCues);

    /** The last seconds of the newest run, up to its start (never across a
        gap), as frames [from, to) of that run; none when nothing is held. */
    std::optional<std::pair<juce::int64, juce::int64>> lastSecondsOf (const Timeline& timeline, double seconds);
}
