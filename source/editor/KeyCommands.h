#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <optional>

/** The window's keys, the same in the loop and History views: what a key
    press asks for, and the text the menu shows for it. */
namespace retrograb::keys
{
    enum class Command
    {
        none,
        preview,        // Space, held: preview from the pointer
        saveSelection,  // Enter: "Save Selection As..."
        clearSelection, // Esc
        endEarlier,     // Shift+Left
        endLater,       // Shift+Right
        startEarlier,   // Ctrl+Shift+Left
        startLater,     // Ctrl+Shift+Right
        zoomIn,         // +
        zoomOut,        // -
        showAll,        // 0
        history,        // H
        mark,           // M
        saveLast        // Ctrl+Shift+S
    };

    /** How far Shift+Left/Right move a selection's edge. */
    constexpr double edgeStepSeconds = 0.010;
    /** The shortest selection that is kept. */
    constexpr int minSelectionFrames = 64;

    inline juce::KeyPress saveLastKey() { return juce::KeyPress ('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0); }
    inline juce::KeyPress markKey() { return juce::KeyPress ('m'); }
    inline juce::KeyPress historyKey() { return juce::KeyPress ('h'); }

    inline Command commandFor (const juce::KeyPress& key) noexcept
    {
        using K = juce::KeyPress;
        if (key == saveLastKey())
            return Command::saveLast;
        if (key == markKey())
            return Command::mark;
        if (key == historyKey())
            return Command::history;

        const auto mods = key.getModifiers();
        const int code = key.getKeyCode();
        const bool command = mods.isCommandDown() || mods.isCtrlDown(), shift = mods.isShiftDown();
        if (mods.isAltDown())
            return Command::none; // the desktop's (Alt+Space: the window menu)

        if (code == K::leftKey || code == K::rightKey)
        {
            if (! shift)
                return Command::none;
            const bool later = code == K::rightKey;
            if (command)
                return later ? Command::startLater : Command::startEarlier;
            return later ? Command::endLater : Command::endEarlier;
        }
        if (command)
            return Command::none;

        // Shift may come with these: '+' is Shift+'=' on many layouts.
        if (code == K::spaceKey)
            return Command::preview;
        if (code == '+' || code == '=' || code == K::numberPadAdd)
            return Command::zoomIn;
        if (code == '-' || code == K::numberPadSubtract)
            return Command::zoomOut;
        if (code == '0' || code == K::numberPad0)
            return Command::showAll;
        if (shift)
            return Command::none;
        if (code == K::returnKey)
            return Command::saveSelection;
        if (code == K::escapeKey)
            return Command::clearSelection;
        return Command::none;
    }

    /** The key's text beside its menu entry: "Enter", "Shift+Right", "Ctrl+Shift+S". */
    inline juce::String describe (Command c)
    {
#if JUCE_MAC
        const juce::String command ("Cmd+");
#else
        const juce::String command ("Ctrl+");
#endif
        switch (c)
        {
            case Command::preview: return "Space";
            case Command::saveSelection: return "Enter";
            case Command::clearSelection: return "Esc";
            case Command::endEarlier: return "Shift+Left";
            case Command::endLater: return "Shift+Right";
            case Command::startEarlier: return command + "Shift+Left";
            case Command::startLater: return command + "Shift+Right";
            case Command::zoomIn: return "+";
            case Command::zoomOut: return "-";
            case Command::showAll: return "0";
            case Command::history: return "H";
            case Command::mark: return "M";
            case Command::saveLast: return command + "Shift+S";
            case Command::none: break;
        }
        return {};
    }

    /** Where +/- zoom about: the pointer while it is over the strip, else the
        selection's centre while it is in view, else the view's centre. */
    inline float zoomAnchorX (std::optional<float> pointer, std::optional<float> selectionCentre, int width) noexcept
    {
        if (pointer.has_value())
            return *pointer;
        if (selectionCentre.has_value() && *selectionCentre >= 0.0f && *selectionCentre <= (float) width)
            return *selectionCentre;
        return 0.5f * (float) width;
    }

    /** A selection [from, to) in frames. */
    struct Span
    {
        juce::int64 from = 0, to = 0;
        bool operator== (const Span& o) const noexcept { return from == o.from && to == o.to; }
    };

    /** The selection with its end (or its start) moved by delta frames,
        kept inside [lo, hi] and at least minSelectionFrames long; a
        selection that cannot be kept so is returned as it was. */
    inline Span movedEdge (Span s, bool end, juce::int64 delta, juce::int64 lo, juce::int64 hi) noexcept
    {
        if (s.from < lo || s.to > hi || s.to - s.from < minSelectionFrames)
            return s;
        if (end)
            s.to = std::clamp (s.to + delta, s.from + minSelectionFrames, hi);
        else
            s.from = std::clamp (s.from + delta, lo, s.to - minSelectionFrames);
        return s;
    }
}
