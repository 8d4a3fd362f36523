#pragma once

#include "control/CaptureSource.h"

#include <memory>

class RetrograbProcessor;

namespace retrograb::capture
{
    /** Hands-free's view of the processor's capture: its engine's ring and
        triggers, its recorder and clip settings. The processor outlives it. */
    std::unique_ptr<control::CaptureSource> captureSourceOf (RetrograbProcessor& processor);
}
