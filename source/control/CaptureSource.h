#pragma once

#include "clip/ClipExport.h"
#include "control/ClipSettings.h"
#include "control/TriggerQueue.h"
#include "files/DiskRecorder.h"
#include "history/Timeline.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace retrograb::control
{
    /**
        What hands-free saves and marks need of the capture, without the
        capture itself: its ring, the auto-save recorder's files and marks,
        the triggers the audio thread queued and how clips are cut. The
        capture layer implements it; tests can stand in their own.
    */
    class CaptureSource
    {
    public:
        virtual ~CaptureSource() = default;

        /** The ring as clips read it: its frames and counters, its rebuild
            lock and generation, the host timeline (no marks). */
        virtual clip::Source ring() const = 0;
        /** Frames the ring holds; 0 before it is made. */
        virtual int ringLength() const = 0;
        /** The ring as History reads it; call holding the ring's rebuild lock. */
        virtual history::RingState ringState() const = 0;

        juce::int64 newestFrame() const { return ring().writeCounter.load(); }
        int generation() const { return ring().generationNow->load(); }
        double sampleRate() const { return ring().sampleRate; }

        /** The auto-save recorder: how it writes, where, whose files; and the
            files it wrote, for a Save Last reaching back beyond the ring. */
        virtual int bitDepth() const = 0;
        virtual juce::String autoSaveFolder() const = 0;
        virtual juce::String instanceId() const = 0;
        virtual std::vector<DiskRecorder::WrittenFile> recordedFiles() const = 0;
        /** A mark in the file that gets (or got) frame of that generation. */
        virtual void addMark (juce::int64 frame, int generation, const juce::String& label) = 0;
        virtual void removeMark (juce::int64 frame, int generation) = 0;

        /** The next trigger the audio thread queued; false when there is none. */
        virtual bool popTrigger (TriggerEvent& event) = 0;
        /** A MIDI trigger is learned or a learn waits, so triggers may come. */
        virtual bool midiTriggersListening() const = 0;

        virtual ClipSettings& clipSettings() = 0;
    };
}
