// The longest time the audio thread waits for the callback lock while the loop
// length changes from 30 s to 15 min at 48 kHz and back, with the ring built
// outside the lock (as the product does) and built under it (as it once was).
// An "audio" thread calls processBlock under the lock every 10.7 ms, like a
// 512-frame device, and times each acquisition.
#include "capture/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{
    using Clock = std::chrono::steady_clock;

    /** Worst lock wait in milliseconds seen by the audio thread during each change. */
    std::vector<double> run (bool underLock, int changes)
    {
        RetrograbProcessor proc;
        proc.diskRecorder.setFolder ({});
        proc.prepareToPlay (48000.0, 512);

        std::atomic<bool> stop { false };
        std::atomic<double> worstMs { 0.0 };
        std::thread audio ([&] {
            juce::AudioBuffer<float> block (2, 512);
            block.clear();
            juce::MidiBuffer midi;
            auto next = Clock::now();
            while (! stop.load())
            {
                const auto before = Clock::now();
                {
                    const juce::ScopedLock sl (proc.getCallbackLock());
                    const double waited = std::chrono::duration<double, std::milli> (Clock::now() - before).count();
                    if (waited > worstMs.load())
                        worstMs = waited;
                    proc.processBlock (block, midi);
                }
                next += std::chrono::microseconds (10667);
                std::this_thread::sleep_until (next);
            }
        });

        std::vector<double> worst;
        for (int i = 0; i < changes; ++i)
        {
            const double seconds = i % 2 == 0 ? 900.0 : 30.0;
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            worstMs = 0.0;
            if (underLock)
            {
                const juce::ScopedLock sl (proc.getCallbackLock());
                proc.engine.settings.duration = seconds;
                proc.reallocate();
            }
            else
            {
                proc.applyDuration (seconds);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            worst.push_back (worstMs.load());
        }

        stop = true;
        audio.join();
        return worst;
    }

    void print (const char* name, std::vector<double> worst)
    {
        std::sort (worst.begin(), worst.end());
        std::printf ("%-34s median %8.3f ms   max %8.3f ms   (%zu changes)\n", name, worst[worst.size() / 2], worst.back(), worst.size());
    }
}

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    std::printf ("Worst callback-lock wait of the audio thread per loop change, 30 s <-> 15 min at 48 kHz\n");
    // Interleaved so both see the same machine.
    std::vector<double> outside, inside;
    for (int round = 0; round < 3; ++round)
    {
        for (double v : run (false, 4))
            outside.push_back (v);
        for (double v : run (true, 4))
            inside.push_back (v);
    }
    print ("ring built outside the lock", outside);
    print ("ring built under the lock (before)", inside);
    return 0;
}
