#pragma once

#include "clip/ClipExport.h"
#include "control/CaptureSource.h"
#include "control/ClipActions.h"
#include "files/DiskSpace.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace retrograb::control
{
    /** A Save Last as it was asked for. Everything that decides its frames is
        fixed on the message thread when the trigger is taken; the worker only
        finds them and writes them. */
    struct SaveJob
    {
        int generation = 0;
        double rate = 0.0;
        /** The frames asked for, [wantedFrom, end) of the ring's generation:
            what the loop held of them when the trigger fired. */
        juce::int64 wantedFrom = 0, end = 0;
        /** Seconds asked for; 0 for the whole loop. */
        double seconds = 0.0;
        /** More was asked than the ring held: the auto-saved files come first. */
        bool reachBack = false;
        /** Frames [headFrom, headFrom + head's length) copied when the job was
            made, since the capture was about to overwrite them. */
        juce::int64 headFrom = 0;
        juce::AudioBuffer<float> head;
        /** Host timeline position of wantedFrom, when the transport rolled over it all. */
        std::optional<juce::int64> hostTimeline;
        /** Wall clock (ms since 1970) when frame wantedFrom was played. */
        double wantedFromMs = 0.0;
        /** The marks to carry, at absolute ring frames. */
        std::vector<retrograb::clip::CuePoint> cues;
        int bitDepth = 24;
        juce::File folder;
        juce::Time now;
        /** Where this instance's history is, and whose it is; empty for none. */
        juce::String autoSaveFolder, instanceId;
        retrograb::clip::StreamOpener openStream;
        retrograb::files::SpaceQuery spaceOf;
    };

    /** What a job wrote, and what the strip says of it. */
    struct SaveOutcome
    {
        retrograb::clip::Result result;
        retrograb::control::ClipOutcome outcome;
    };

    /**
        Writes Save Last clips on a thread of its own, so that a scan of the
        auto-save folder or a long write never holds up the window. Jobs run in
        the order they came, those that read only the ring first: their oldest
        frames are the next the capture overwrites. Every loop checks for exit,
        so closing waits no longer than one piece of a clip.
    */
    class SaveWorker : private juce::Thread
    {
    public:
        /** Jobs waiting or running at most; more are refused. */
        static constexpr int maxPending = 4;
        /** Frames read from the ring at a time, each under the ring's swap lock. */
        static constexpr int ringPieceFrames = 16384;

        /** deliver is called on the worker thread with each job's outcome. */
        SaveWorker (CaptureSource& capture, std::function<void (SaveOutcome)> deliver);
        ~SaveWorker() override;

        /** Queues a job; false when maxPending are waiting or running. */
        bool add (SaveJob job);
        /** Jobs waiting or running. */
        int pending() const;

    private:
        void run() override;
        std::optional<SaveJob> next();
        SaveOutcome perform (const SaveJob& job);
        std::optional<SaveOutcome> fromHistory (const SaveJob& job);
        SaveOutcome fromRing (const SaveJob& job);

        /** Copies absolute ring frames of generation under the swap lock; false
            when the ring was rebuilt (rebuilt set) or the capture overwrote them. */
        bool readRing (int generation, juce::int64 first, int n, float* left, float* right, bool& rebuilt);

        CaptureSource& capture;
        std::function<void (SaveOutcome)> deliver;
        mutable juce::CriticalSection queueLock;
        std::deque<SaveJob> queue;
        int running = 0;
        /** Set as the worker closes: what stops a clip read through the history functions. */
        std::atomic<bool> closing { false };

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SaveWorker)
    };
}
