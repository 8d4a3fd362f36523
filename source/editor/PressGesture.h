#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** What a press on the strip starts, the same in the loop and History views.
    Ctrl+Shift zooms before Ctrl opens the menu; a plain press inside the
    selection drags it out, anywhere else it starts a new selection. */
enum class PressGesture
{
    zoomIn,
    zoomOut,
    menu,
    preview,
    pan,
    dragOut,
    select
};

inline PressGesture pressGestureFor (const juce::ModifierKeys& mods, bool insideSelection) noexcept
{
    if (mods.isCtrlDown() && mods.isShiftDown())
        return mods.isRightButtonDown() ? PressGesture::zoomOut : PressGesture::zoomIn;
    if (mods.isCtrlDown() || mods.isRightButtonDown())
        return PressGesture::menu;
    if (mods.isAltDown())
        return PressGesture::preview;
    if (mods.isMiddleButtonDown())
        return PressGesture::pan;
    return insideSelection ? PressGesture::dragOut : PressGesture::select;
}
