/*
 * Gives the tests a scratch folder, a predictable signal, a WAV reader, waits that keep the
 * message loop running, and recordings in order. The signal depends only on frame and channel, so
 * a test can work out any expected sample without keeping what it fed in.
 */
#include "TestHelpers.h"

namespace testing_helpers
{
    TempFolder::TempFolder()
    {
        dir = juce::File::getSpecialLocation (juce::File::tempDirectory)
                  .getChildFile ("retrograb-test-" + juce::Uuid().toString());
        dir.createDirectory();
    }

    TempFolder::~TempFolder() { dir.deleteRecursively(); }

    // Channel 0 rises from about 0.0009 at frame 0 to 0.899 at frame 999, and frame 1000 starts
    // again. Every other channel gets the negative ramp. Frames must not be negative: -1 would
    // give 0.
    float signalValue (juce::int64 f, int ch)
    {
        // A ramp that repeats every 1000 frames, offset per channel, never exactly 0.
        const auto step = (float) ((f % 1000) + 1) / 1001.0f;
        return ch == 0 ? step * 0.9f : -step * 0.7f;
    }

    // Counts from the absolute frame, so blocks starting at 0, 500 and 1000 join into one unbroken
    // signal.
    juce::AudioBuffer<float> signalBlock (juce::int64 first, int numFrames, int numChannels)
    {
        juce::AudioBuffer<float> b (numChannels, numFrames);
        for (int ch = 0; ch < numChannels; ++ch)
            for (int i = 0; i < numFrames; ++i)
                b.setSample (ch, i, signalValue (first + i, ch));
        return b;
    }

    WavContent readWav (const juce::File& file)
    {
        WavContent result;
        juce::WavAudioFormat wav;
        // The reader takes over the released stream; the true has it deleted even when no reader
        // can be made.
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
        if (reader == nullptr)
            return result;

        result.sampleRate = reader->sampleRate;
        result.bitsPerSample = (int) reader->bitsPerSample;
        result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true);
        // Set last, so a file that gave no reader comes back without it.
        result.valid = true;
        return result;
    }

    bool runUntil (std::function<bool()> predicate, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        // Tested before the clock, so a condition that already holds succeeds even with a timeout
        // of 0.
        while (! predicate())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;
            // Runs the loop in 10 ms slices instead of sleeping, so the timers and async callbacks
            // the predicate may wait for get delivered.
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
        }
        return true;
    }

    void pumpMessages (int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil (ms); }
}

namespace testing_helpers
{
    juce::Array<juce::File> recordedFiles (const juce::File& dir)
    {
        auto files = dir.findChildFiles (juce::File::findFiles, false, "Retrograb*.wav");
        auto key = [] (const juce::File& f)
        {
            // "Retrograb_20250314_093005(2).wav" -> ("Retrograb_20250314_093005", 2)
            const auto name = f.getFileNameWithoutExtension();
            const auto stem = name.upToFirstOccurrenceOf ("(", false, false);
            // Compared as a number, so (10) sorts after (2), which it would not as text. A name
            // without brackets counts as 1 and comes first.
            const int n = name.contains ("(") ? name.fromLastOccurrenceOf ("(", false, false).getIntValue() : 1;
            return std::make_pair (stem, n);
        };
        std::sort (files.begin(), files.end(), [&] (const juce::File& a, const juce::File& b) { return key (a) < key (b); });
        return files;
    }
}
