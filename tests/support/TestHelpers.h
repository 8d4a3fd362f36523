#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include <functional>

namespace testing_helpers
{
    /** A fresh folder under the system temporary directory, deleted with the object. */
    struct TempFolder
    {
        TempFolder();
        ~TempFolder();
        juce::File dir;
    };

    /** The value frame f of channel ch carries in the synthetic test signal:
        distinct per frame and channel, always inside (-1, 1). */
    float signalValue (juce::int64 f, int ch);

    /** A block of the synthetic signal starting at absolute frame first. */
    juce::AudioBuffer<float> signalBlock (juce::int64 first, int numFrames, int numChannels = 2);

    /** Queues frames of the test signal from absolute frame first into a
        recorder (anything with push (left, right, n)), in pieces the queue takes. */
    template <typename Recorder>
    void pushSignal (Recorder& recorder, juce::int64 first, int numFrames, int piece = 4096)
    {
        for (int done = 0; done < numFrames; done += piece)
        {
            const int n = juce::jmin (piece, numFrames - done);
            auto block = signalBlock (first + done, n);
            recorder.push (block.getReadPointer (0), block.getReadPointer (1), n);
        }
    }

    /** Reads a whole WAV file, or an empty buffer when it cannot be read. */
    struct WavContent
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;
        int bitsPerSample = 0;
        bool valid = false;
    };
    WavContent readWav (const juce::File& file);

    /** A FLAC file decoded by libFLAC frame by frame to its end, whatever its
        STREAMINFO says of the length (a killed writer leaves it unknown). */
    struct FlacContent
    {
        /** Samples as integers of the file's depth, over 2^(bits-1). */
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;
        int bitsPerSample = 0;
        /** STREAMINFO's total, 0 for unknown. */
        juce::int64 totalFrames = 0;
        bool md5Set = false;
        /** Bad frames met: lost sync, a CRC that does not match, ... */
        int errors = 0;
        /** The decoder reached the end of the stream (and the MD5, when set, matched). */
        bool valid = false;
    };
    FlacContent readFlac (const juce::File& file);

    /** Runs the message loop until the predicate holds or the timeout passes. */
    bool runUntil (std::function<bool()> predicate, int timeoutMs);

    /** Runs the message loop for the given time so posted tasks execute. */
    void pumpMessages (int ms = 20);

    /** True when JUCE reached a display server with a screen (the test
        command provides one). DISPLAY naming a display says nothing: nobody
        may hold it, and JUCE tries ":0" when it is not set. */
    bool hasDisplay();
}

namespace testing_helpers
{
    /** The recorder's WAV (or other extension's) files in a folder, in the
        order they were opened (same-second files carry a bracketed number, e.g. "(2)"). */
    juce::Array<juce::File> recordedFiles (const juce::File& dir, const juce::String& extension = "wav");
}
