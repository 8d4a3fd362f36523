#pragma once

#include "editor/PluginEditor.h"
#include "files/PrivateTempDir.h"
#include "Mouse.h"
#include "ScopedEnv.h"
#include "TestHelpers.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace testing_helpers
{
    using Mods = juce::ModifierKeys;
    constexpr int left = Mods::leftButtonModifier;
    constexpr int right = Mods::rightButtonModifier;
    constexpr int middle = Mods::middleButtonModifier;
    constexpr int ctrl = Mods::ctrlModifier;
    constexpr int shift = Mods::shiftModifier;
    constexpr int alt = Mods::altModifier;

    /** Points the system temporary folder at a fresh folder for one test. */
    struct ScopedTempDir
    {
        /** Where an editor told so writes its clips in a test. */
        juce::File clipFolder() const { return temp.dir.getChildFile ("Clips"); }

        TempFolder temp;
        ScopedEnv tmpDir { "TMPDIR", temp.dir.getFullPathName().toStdString() };
    };

    /** A processor with a small ring whose first `frames` frames hold the test signal. */
    struct CapturedProcessor
    {
        explicit CapturedProcessor (double rate = 1000.0, double seconds = 1.0)
        {
            proc.diskRecorder.setFolder ({});
            proc.engine.settings.duration = seconds;
            proc.prepareToPlay (rate, 512);
        }

        void feed (juce::int64 first, int frames, int blockSize = 500)
        {
            juce::MidiBuffer midi;
            for (int done = 0; done < frames; done += blockSize)
            {
                auto block = signalBlock (first + done, juce::jmin (blockSize, frames - done));
                proc.processBlock (block, midi);
            }
        }

        /** Feeds a constant pair of values. */
        void feedConstant (int frames, float l, float r, int blockSize = 500)
        {
            juce::MidiBuffer midi;
            for (int done = 0; done < frames; done += blockSize)
            {
                juce::AudioBuffer<float> block (2, juce::jmin (blockSize, frames - done));
                juce::FloatVectorOperations::fill (block.getWritePointer (0), l, block.getNumSamples());
                juce::FloatVectorOperations::fill (block.getWritePointer (1), r, block.getNumSamples());
                proc.processBlock (block, midi);
            }
        }

        RetrograbProcessor proc;
    };

    /** An editor over a processor, sized and kept from touching the menu or the OS drag. */
    struct EditorRig : CapturedProcessor
    {
        explicit EditorRig (int width = 1000, int height = 120, double rate = 1000.0, double seconds = 1.0)
            : CapturedProcessor (rate, seconds)
        {
            proc.view.uiW = width;
            proc.view.uiH = height;
            editor = std::make_unique<RetrograbEditor> (proc);
            editor->stopTimer();
        }

        juce::Image snapshot() { return editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f); }

        std::unique_ptr<RetrograbEditor> editor;
    };
}
