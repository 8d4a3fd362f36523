#pragma once

#include "files/DiskRecorder.h"
#include "TestHelpers.h"
#include "SignalChecks.h"

#include <gtest/gtest.h>

namespace testing_helpers
{
    constexpr double testRate = 1000.0; // 30 000 frames per file

    struct RecorderFixture : ::testing::Test
    {
        RecorderFixture()
        {
            rec = std::make_unique<DiskRecorder>();
            rec->sampleRate = testRate;
            rec->setFolder (temp.dir.getFullPathName());
        }

        /** Queues frames of the test signal from absolute frame first, in pieces the queue takes. */
        void push (juce::int64 first, int numFrames, int piece = 4096) { pushSignal (*rec, first, numFrames, piece); }

        bool drained()
        {
            return runUntil ([this] { return rec->fifo.getNumReady() == 0; }, 5000);
        }

        /** Stops the recorder, which closes its file. */
        void finish() { rec.reset(); }

        static void expectSignal (const WavContent& wav, juce::int64 firstFrame, float tolerance)
        {
            testing_helpers::expectSignal (wav, { firstFrame, -1, 0, 97, tolerance });
        }

        TempFolder temp;
        std::unique_ptr<DiskRecorder> rec;
    };

}

using testing_helpers::RecorderFixture;
using testing_helpers::testRate;
