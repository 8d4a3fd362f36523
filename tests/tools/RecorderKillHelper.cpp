// Runs a disk recorder fed in real time with the test signal until it is killed,
// writing how many frames it has pushed so far into a progress file.
//   recorder_kill_helper FOLDER PROGRESS [wav|flac] [marks]
// With "marks", a mark labelled "at N" goes in every quarter second, at frame N.
#include "files/DiskRecorder.h"
#include "TestHelpers.h"

#include <fstream>

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    constexpr double rate = 48000.0;
    constexpr int block = 480; // 10 ms
    const juce::File progress { juce::String (argv[2]) };

    DiskRecorder recorder;
    recorder.sampleRate = rate;
    if (argc > 3 && juce::String (argv[3]) == "flac")
        recorder.format = DiskRecorder::Format::flac;
    recorder.setFolder (juce::String (argv[1]));

    const bool marks = argc > 4 && juce::String (argv[4]) == "marks";
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (juce::int64 pushed = 0; pushed < (juce::int64) rate * 120;)
    {
        if (marks && pushed % ((juce::int64) rate / 4) == 0)
            recorder.addMark (pushed, 0, "at " + juce::String (pushed));
        auto audio = testing_helpers::signalBlock (pushed, block);
        recorder.push (audio.getReadPointer (0), audio.getReadPointer (1), block);
        pushed += block;

        const auto tmp = progress.getSiblingFile ("progress.tmp");
        std::ofstream (tmp.getFullPathName().toStdString()) << pushed << "\n";
        tmp.moveFileTo (progress);

        const double due = start + 1000.0 * (double) pushed / rate;
        const double wait = due - juce::Time::getMillisecondCounterHiRes();
        if (wait > 0.0)
            juce::Thread::sleep ((int) wait);
    }
    return 0;
}
