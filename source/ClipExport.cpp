/*
 * Turns a ring selection into a stereo WAV file in steps the caller chains: map the selection to
 * absolute frame numbers, copy those frames out across the wrap, optionally cut the silent ends,
 * then write the file. Nothing is kept between the steps, and the ring is only read. File names
 * come from DiskRecorder, so clips and continuous recordings are named alike.
 */
#include "ClipExport.h"
#include "DiskRecorder.h"

namespace retrograb::clip
{
    // With a ring of 100 and 250 frames written, the record line is at 50. Selecting 30 to 70
    // gives [230, 250), cut at the line; selecting 60 to 80 gives [160, 180), from the lap before.
    FrameRange boundsFor (int selStart, int selEnd, juce::int64 writeCounter, int ringLength) noexcept
    {
        const auto length = (juce::int64) ringLength;
        if (length <= 0 || selStart < 0 || selEnd <= selStart)
            return {};

        const auto wp = writeCounter % length;
        const juce::int64 end = selStart < wp ? juce::jmin ((juce::int64) selEnd, wp) : (juce::int64) selEnd;

        const auto lapStart = writeCounter - wp;
        auto absStart = lapStart + selStart;
        // At or right of the record line, this lap hasn't been written yet, so the ring still
        // holds the previous one.
        if (absStart >= writeCounter)
            absStart -= length;

        const auto absEnd = absStart + (end - selStart);
        FrameRange r;
        r.from = juce::jmax (absStart, writeCounter - length, (juce::int64) 0);
        r.to = juce::jmin (absEnd, writeCounter);
        // In the first lap, a selection right of the line lands before frame 0; the clamps would
        // then cross, so the range becomes empty.
        if (r.to < r.from)
            r.to = r.from;
        return r;
    }

    // Expects n to be at most the ring length, since only one wrap is handled. With a ring of 100,
    // from 190 and n 20, it copies 10 frames at index 90, then 10 at index 0.
    juce::AudioBuffer<float> copyFromRing (const juce::AudioBuffer<float>& ring, juce::int64 from, int n)
    {
        const int length = ring.getNumSamples();
        juce::AudioBuffer<float> clip (2, n);
        const auto s = (int) (from % length);
        const int first = juce::jmin (length - s, n);

        for (int ch = 0; ch < 2; ++ch)
        {
            clip.copyFrom (ch, 0, ring, ch, s, first);
            if (first < n)
                clip.copyFrom (ch, first, ring, ch, 0, n - first);
        }

        return clip;
    }

    void trimSilence (juce::AudioBuffer<float>& clip)
    {
        const int n = clip.getNumSamples();
        auto isSound = [&clip] (int i)
        {
            return std::abs (clip.getSample (0, i)) > 0.001f || std::abs (clip.getSample (1, i)) > 0.001f;
        };

        int first = 0;
        while (first < n && ! isSound (first))
            ++first;

        if (first == n)
            return; // all silent: exported whole

        // The first loop found a sound, so this one stops at it at the latest and needs no lower
        // bound.
        int last = n - 1;
        while (! isSound (last))
            --last;

        if (first == 0 && last == n - 1)
            return;

        juce::AudioBuffer<float> trimmed (2, last - first + 1);
        for (int ch = 0; ch < 2; ++ch)
            trimmed.copyFrom (ch, 0, clip, ch, first, trimmed.getNumSamples());

        clip = std::move (trimmed);
    }

    juce::File writeClip (const juce::AudioBuffer<float>& clip, double sampleRate, int bitDepth, const juce::File& folder, juce::Time now)
    {
        if (folder == juce::File())
            return {};

        auto file = folder.getChildFile (DiskRecorder::fileNameFor (now));
        // A JUCE file stream appends to an existing file, so a taken name has to be replaced, not
        // reopened.
        if (file.exists())
            file = file.getNonexistentSibling (true);

        auto stream = std::make_unique<juce::FileOutputStream> (file, 32768);
        if (! stream->openedOk())
        {
            stream.reset();
            file.deleteFile();
            return {};
        }

        juce::WavAudioFormat wav;
        // The unique_ptr keeps the stream until a writer exists, so a refusal can still close it
        // before the file is deleted.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, juce::AudioChannelSet::stereo(), bitDepth, {}, 0));
        if (writer == nullptr)
        {
            // A format the writer refuses leaves no empty file behind.
            stream.reset();
            file.deleteFile();
            return {};
        }

        stream.release(); // owned by the writer now
        writer->writeFromFloatArrays (clip.getArrayOfReadPointers(), 2, clip.getNumSamples());
        writer.reset(); // completes the header and closes the file
        return file;
    }
}
