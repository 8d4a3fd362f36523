#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <utility>

namespace testing_helpers
{
    /** A clip file whose first write (the header) lets a test do what the
        capture would do meanwhile. */
    struct HookedStream : juce::OutputStream
    {
        HookedStream (const juce::File& file, std::function<void()> hook) : out (file), onFirstWrite (std::move (hook))
        {
            out.setPosition (0);
            out.truncate();
        }

        bool write (const void* data, size_t n) override
        {
            if (auto hook = std::exchange (onFirstWrite, nullptr))
                hook();
            return out.write (data, n);
        }

        void flush() override { out.flush(); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool setPosition (juce::int64 pos) override { return out.setPosition (pos); }

        juce::FileOutputStream out;
        std::function<void()> onFirstWrite;
    };
}
