#pragma once

#include "files/ClipExport.h"
#include "files/PendingSaves.h"
#include "ColumnPeaks.h"
#include "FramePacer.h"
#include "HistoryStrip.h"
#include "capture/PluginProcessor.h"
#include "control/Marks.h"
#include "StripLayers.h"
#include "StripNotice.h"
#include "StripOverlay.h"
#include "WindowIcon.h"
#include "WindowShowing.h"
#include "orvane/NewsDot.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_opengl/juce_opengl.h>

#include <functional>
#include <memory>
#include <vector>

/**
    The plug-in window: one waveform strip of the whole loop with the sweeping
    record line. Selecting, zooming, panning, Alt preview, dragging a clip out
    and the options menu all happen here, on the message thread.

    Where the members live: EditorShell.cpp (life cycle, timer, renderer, size,
    view model, the watch for missing audio), EditorPaint.cpp (paint, strip
    messages), EditorGestures.cpp (mouse, zoom, preview), EditorClips.cpp
    (drag-out, Save As, Ctrl+S), EditorMenu.cpp (the options menu). The picture's machinery is apart:
    ColumnPeaks (the peaks per column) and StripLayers (the cached layers and
    the sweep).
*/
class RetrograbEditor : public juce::AudioProcessorEditor,
                        public juce::Timer
{
public:
    /** What the current pointer press does. */
    enum class DragMode
    {
        none = 0,
        select = 1,
        pan = 2,
        dragOut = 3
    };

    explicit RetrograbEditor (RetrograbProcessor& processor);
    ~RetrograbEditor() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void parentHierarchyChanged() override;
    /** M drops a mark, Ctrl+Shift+S is Save Last. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** The keys of Save Last and Mark. */
    static juce::KeyPress saveLastKey() { return juce::KeyPress ('s', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0); }
    static juce::KeyPress markKey() { return juce::KeyPress ('m'); }
    /** The History view's key. */
    static juce::KeyPress historyKey() { return juce::KeyPress ('h'); }
    /** Switches between the loop view and the History view. */
    void showHistory (bool shown);
    bool historyShown() const noexcept { return historyStrip != nullptr && historyStrip->isVisible(); }
    /** The History view, once it was first shown. */
    std::unique_ptr<HistoryStrip> historyStrip;

    /** Save Last and Mark at the newest captured frame, said on the strip. */
    void saveLastNow();
    void markNow();

    /** Builds the options menu from the current settings and shows it at the pointer. */
    void showMenu();
    /** The options menu as it stands for the current settings. */
    juce::PopupMenu buildMenu();
    /** (Re)starts the redraw timer at the configured frame rate, clamped to 1..60;
        stopped instead while the window cannot be seen. While the display's
        vertical blanks bring the frames (at that rate), the timer only
        watches, at a slower pace, that they still come. */
    void applyFrameRate();
    /** The time between frames applyFrameRate set, in ms. */
    int frameInterval() const noexcept { return pacer.interval(); }
    /** One vertical blank of the display the window is on (the peer calls it). */
    void onBlank();
    /** Frames taken since the editor was made. */
    int framesTaken() const noexcept { return frameCount; }
    /** Attaches or detaches the OpenGL renderer to match the setting. */
    void applyOpenGL();

    /** The user area (without panels and docks) of the display the window is
        on, or of the main display before it is on one. */
    juce::Rectangle<int> displayArea() const;
    /** Narrows the editor until its window fits the display (keeping its
        height, never below the resize limits) and moves our own window onto it. */
    void fitOnScreen();

    /** Frames shown across the strip. */
    double visibleFrames() const;
    /** Ring frame under a pixel position. */
    int frameAtX (float x) const;
    /** Pixel position of a ring frame. */
    float xOfFrame (double frame) const;

    /** The view and the selection (ring indices, half-open, -1 for none); not saved. */
    double viewStart = 0.0;
    int selStart = -1;
    int selEnd = -1;
    /** What the current press does, and whether Alt holds a preview. */
    DragMode dragMode = DragMode::none;
    bool previewHeld = false;

    RetrograbProcessor& processorRef;
    juce::OpenGLContext glContext;
    /** The news indicator, a child shown once an item arrives. */
    std::unique_ptr<orvane::NewsDot> newsDot;
    /** Whether the window can be seen (minimised, unmapped or hidden: not). */
    std::unique_ptr<retrograb::WindowShowing> windowShowing;
    /** The app's icon on the standalone window. */
    std::unique_ptr<retrograb::WindowIcon> windowIcon;

    /** Hands a written clip to the operating system's drag and drop; tests replace it. */
    std::function<void (const juce::String& path)> startExternalDrag;
    /** Shows a built menu at the pointer; tests replace it to inspect the menu. */
    std::function<void (juce::PopupMenu menu)> presentMenu;
    /** Opens an address or a local page in the default browser, then calls
        back with whether it opened (see orvane::openExternally). Tests replace it. */
    std::function<void (const juce::String& address, std::function<void (bool opened)> onDone)> openInBrowser;
    /** Shows a folder in the file manager, then calls back with whether it opened. Tests replace it. */
    std::function<void (const juce::String& path, std::function<void (bool opened)> onDone)> openFolder;
    /** Where dragged clips are written; tests point it elsewhere. */
    std::function<juce::File()> clipsFolder;
    /** Opens the stream a clip is written through; empty for a plain file.
        Tests stand in a failing disk. */
    std::function<std::unique_ptr<juce::OutputStream> (const juce::File&)> openClipStream;
    /** Asks where to save a file, suggesting one; calls back with the choice
        (an empty File when cancelled). Tests answer it themselves. */
    std::function<void (const juce::File& suggested, std::function<void (const juce::File&)> onChosen)> chooseSaveFile;
    /** Shows the save dialog that chooseSaveFile's default goes through;
        tests stand in for it where no dialog can open. */
    std::function<void (const juce::File& suggested, std::function<void (const juce::File&)> onChosen)> showSaveDialog;
    /** Asks whether to replace an existing file; calls back with the answer.
        Tests answer it themselves. */
    std::function<void (const juce::File& existing, std::function<void (bool replace)> onAnswer)> confirmOverwrite;
    /** "Save Selection As..." (wholeLoop false) or "Save Whole Loop As...":
        what they name is written at once, kept privately while the dialog
        is open, and put where the user says. */
    void saveAs (bool wholeLoop);
    /** The clips written for dialogs still open. */
    std::unique_ptr<retrograb::files::PendingSaves> pendingSaves;
    /** A selection of at least 64 frames exists. */
    bool canSaveSelection() const;
    /** Shows message on the strip for a few seconds. */
    void showNotice (const juce::String& message);
    /** What the strip says about a failure right now, or an empty string. */
    juce::String stripMessage() const;
    /** Time base of the sweep highlight in milliseconds; tests fix it. */
    std::function<double()> sweepClockMs;
    /** The message thread's clock in milliseconds, by which missing audio is noticed; tests drive it. */
    std::function<double()> clockMs;
    /** How long no audio block may arrive before the strip says so. */
    static constexpr double noAudioMs = 2000.0;
    /** Asks for an area of the window to be drawn again; each frame asks only
        for what changed. Tests collect the areas. */
    std::function<void (juce::Rectangle<int> area)> repaintArea;

private:
    /** Stops everything that only serves the picture while the window cannot be
        seen; when it can again, starts it and repaints at once. */
    void showingChanged (bool showing);
    void fitOnScreenSoon();
    /** Brings the window in line with a loaded state: size, renderer, frame rate. */
    void applyRestoredState();
    /** Zooms by factor (below 1 zooms in) keeping the frame under x in place. */
    void zoomAt (float x, double factor);
    /** Where the current press began: the select anchor, the pan's start. */
    int dragAnchor = 0;
    float panStartX = 0.0f;
    double panStartView = 0.0;
    bool dragOutStarted = false;
    std::unique_ptr<juce::FileChooser> folderChooser;
    /** Short failure messages drawn on the strip. */
    retrograb::StripNotice notice;

    bool hasSelection() const noexcept { return selStart >= 0 && selEnd > selStart; }
    void clampViewStart();
    void startPreview (float x);
    void exportSelection (const juce::MouseEvent& e);
    void chooseLoopLength (double seconds);
    void chooseRecordingFolder();
    void openManualPage();
    void drawStripMessage (juce::Graphics& g, juce::uint32 background, const juce::String& text);
    /** A small flag at each mark (its x on the strip), in the accent colour. */
    void drawMarks (juce::Graphics& g, juce::uint32 accent, const std::vector<float>& marks);
    /** The Save Last, Mark, MIDI trigger and OSC entries of the menu. */
    void addHandsFreeItems (juce::PopupMenu& menu);
    /** The newest marks of the loop and the files, to go to or delete. */
    juce::PopupMenu marksMenu();
    /** Brings marks[index] into view, in the loop view while the loop holds
        it, else in History, selected up to the next mark or the newest audio. */
    void goToMark (const retrograb::history::Timeline& timeline, const std::vector<retrograb::history::TimelineMark>& marks, size_t index);
    /** Takes a mark out of the loop, the files and the views. */
    void deleteMark (const retrograb::history::Timeline& timeline, const retrograb::history::TimelineMark& mark);
    /** Shows what the hands-free triggers last did, once. */
    void takeHandsFreeNotice();
    int handsFreeNoticesSeen = 0;
    /** A shown window whose frames come often enough drains the hands-free
        queue in its frames, and a hidden one on the display's blanks; the
        queue's own timer rests meanwhile. */
    void updateHandsFreeDrain();
    /** Hidden, with a hands-free queue to drain, while blanks come. */
    bool drainsOnHiddenBlanks() const;
    bool hidden() const noexcept { return windowShowing != nullptr && ! windowShowing->isShowing(); }

    /** One frame: the picture and what the window watches (Alt, no audio, notices). */
    void takeFrame();
    /** Blanks arrived within the watch period: they bring the frames. */
    bool blanksBringFrames() const;
    int blankWatchMs() const noexcept { return juce::jmax (250, 2 * pacer.interval()); }
    retrograb::FramePacer pacer;
    double lastBlankMs = -1.0e12;
    int frameCount = 0;
    /** Calls onBlank; the destructor lets go of it first, so no frame runs
        on a half-destroyed editor. */
    juce::VBlankAttachment blanks;
    retrograb::clip::Source clipSource() const;
    void chooseSaveFileWithDialog (const juce::File& suggested, std::function<void (const juce::File&)> onChosen);
    void launchSaveDialog (const juce::File& suggested, std::function<void (const juce::File&)> onChosen);
    /** Starts writing a clip (write) at once, then asks where it goes. */
    void askAndSave (retrograb::files::PendingSaves::Write write, double rate);
    /** The user chose target for clip id: put there, and said on the strip. */
    void finishSave (int id, const juce::File& target, double rate);
    std::unique_ptr<juce::FileChooser> saveChooser;
    /** Ctrl+S on the standalone's window, and the window it listens to. */
    std::unique_ptr<juce::KeyListener> saveShortcut;
    juce::Component::SafePointer<juce::Component> keyWindow;

    /** Applies a loaded state once the processor says one was restored. */
    void takeRestoredState();
    int statesSeen = 0;

    /** Notes whether audio blocks still arrive, by the processor's block count
        and clockMs; called on each timer tick and when the window shows again. */
    void watchAudio();
    juce::uint32 blocksSeen = 0;
    double blocksChangedMs = 0.0;
    bool watchingAudio = false;
    bool audioMissing = false;

    /** What one frame of the strip is drawn from, read at once so the areas
        asked for and the picture drawn agree. */
    struct FrameInputs
    {
        juce::int64 writeCounter = 0, previewPos = -1; // absolute frames: past 2^31 after 12 h at 48 kHz
        int generation = 0;
        double sweepMs = 0.0;
        bool paused = false, muted = false;
        juce::String message;
        std::vector<retrograb::control::Mark> marks;
    };
    FrameInputs readFrame() const;
    /** Brings the peaks and the layers up to a frame; returns the areas that changed. */
    juce::RectangleList<int> updateLayers (const FrameInputs& frame, float scale);
    retrograb::StripOverlay overlayOf (const FrameInputs& frame) const;
    /** Asks for every area where the picture no longer shows the frame's overlay. */
    void markOverlay (const retrograb::StripOverlay& overlay, juce::RectangleList<int>& areas);
    /** Asks for what changed since the last frame; the paint that follows draws this frame. */
    void requestFrame();

    /** The frame the timer asked for, drawn by the next paint; a paint
        without one (a snapshot, an exposed window) reads its own. */
    FrameInputs tickFrame;
    bool tickFramePending = false;
    /** The overlay of what was last asked for or drawn, if any. */
    retrograb::StripOverlay shownOverlay;
    bool overlayKnown = false;
    /** Device pixels per component pixel of the last paint. */
    float paintScale = 1.0f;
    /** Whether the last paint drew the strip without a ring, and its message then. */
    bool emptyStripShown = false;
    juce::String emptyStripMessage;

    retrograb::ColumnPeaks columns;
    retrograb::StripLayers layers;
    /** The record line's shadow, written with the strip's own pixels. */
    retrograb::AcrossGradientFill shadowFill;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RetrograbEditor)
};
