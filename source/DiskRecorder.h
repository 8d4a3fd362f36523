#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <memory>

/**
    Background auto-save: drains the frames the audio thread queues and writes
    them as rolling 30-second stereo WAV files into a folder, and prunes its own
    old files there. An empty folder switches auto-save off (the queue is still
    drained).
*/
class DiskRecorder : public juce::Thread
{
public:
    static constexpr int queueCapacity = 1048576;
    static constexpr int chunkFrames = 8192;
    static constexpr double secondsPerFile = 30.0;
    /** How often the open file's header is brought up to date, so a killed
        process leaves a readable file. */
    static constexpr juce::uint32 headerRefreshMs = 1000;
    /** After a file could not be opened, the next attempt waits this long. */
    static constexpr juce::uint32 openRetryMs = 1000;
    static constexpr juce::uint32 pruneIntervalMs = 5000;

    DiskRecorder();
    ~DiskRecorder() override;

    /** Audio thread: queues numFrames of both channels, or drops the whole call
        when they do not fit. Never blocks or allocates. */
    void push (const float* left, const float* right, int numFrames) noexcept;

    /** Replaces the auto-save folder (empty = off) and tells the thread. */
    void setFolder (const juce::String& path);
    /** A copy of the auto-save folder path. */
    juce::String getFolder() const;

    void run() override;

    /** The name of a new file opened at the given local time, e.g. Retrograb_20250314_093005.wav. */
    static juce::String fileNameFor (juce::Time openedAt);

    std::atomic<int> bitDepth { 24 };
    juce::AbstractFifo fifo { queueCapacity };
    juce::AudioBuffer<float> fifoBuffer { 2, queueCapacity };
    std::atomic<double> sampleRate { 44100.0 };
    std::atomic<double> keepMinutes { 10.0 };
    juce::CriticalSection lock;
    juce::String folder;
    std::atomic<bool> changed { false };

private:
    void closeFile();
    void openNextFile();
    void writeChunk (const juce::AudioBuffer<float>& scratch, int numFrames);
    void refreshHeaderIfDue();
    void pruneIfDue();

    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::String activeFolder;
    juce::int64 framesInFile = 0;
    juce::uint32 lastPruneMs = 0;

    juce::uint32 lastHeaderMs = 0;
    bool headerStale = false;
    bool openFailed = false;
    juce::uint32 openFailedMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DiskRecorder)
};
