#pragma once

#include "clip/ClipExport.h"
#include "clip/PendingSaves.h"
#include "ColumnPeaks.h"
#include "FramePacer.h"
#include "HistoryStrip.h"
#include "KeyCommands.h"
#include "LevelMeter.h"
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

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

/**
    The plug-in window: one waveform strip of the whole loop with the sweeping
    record line. Selecting, zooming, panning, Alt and Space preview, dragging a clip out
    and the options menu all happen here, on the message thread.

    Where the members live: EditorShell.cpp (life cycle, timer, renderer, size,
    view model, the watch for missing audio), EditorPaint.cpp (paint, strip
    messages), EditorGestures.cpp (mouse, zoom, preview), EditorClips.cpp
    (drag-out, Save As, Ctrl+S), EditorMenu.cpp (the options menu), EditorKeys.cpp
    (the keys, Space preview). The picture's machinery is apart:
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
    /** The pointer's place, for the age of the audio under it. */
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void parentHierarchyChanged() override;
    /** The window's keys (KeyCommands.h); false for a key with nothing of
        ours to do, which a host then takes. */
    bool keyPressed (const juce::KeyPress& key) override;
    /** Releasing Space ends its preview. */
    bool keyStateChanged (bool isKeyDown) override;
    void focusLost (FocusChangeType cause) override;

    /** The keys of Save Last and Mark. */
    static juce::KeyPress saveLastKey() { return retrograb::keys::saveLastKey(); }
    static juce::KeyPress markKey() { return retrograb::keys::markKey(); }
    /** The History view's key. */
    static juce::KeyPress historyKey() { return retrograb::keys::historyKey(); }
    /** The pointer's x while it is over the strip; tests stand in for it. */
    std::function<std::optional<float>()> pointerOnStrip;
    /** Whether Space is still held down in this window; tests stand in for it. */
    std::function<bool()> spaceStillDown;
    /** How long Space must stay up to end its preview: X's key repeat sends a
        release before each repeated press, and JUCE does not always see that
        press coming. */
    static constexpr double spaceReleaseGraceMs = 40.0;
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
    /** Shows a notice on the strip: a failed one in red until it was seen, a
        done one in the theme's ink, fading after a few seconds. */
    void showNotice (const juce::String& message, retrograb::NoticeKind kind = retrograb::NoticeKind::failed);
    /** What the strip says right now: the notice if one shows, else the
        standing failure, else an empty string. */
    juce::String stripMessage() const;
    /** A failure that holds right now (no audio, memory, auto-save), or an empty string. */
    juce::String stripFailure() const;
    /** The notice as it shows right now. */
    retrograb::StripNotice::Shown shownNotice() const;
    /** Draws the standing failure and the notice bottom left of a strip of size; the History view draws them too. */
    void drawStripMessages (juce::Graphics& g, juce::Rectangle<int> strip);
    /** Time base of the sweep highlight in milliseconds; tests fix it. */
    std::function<double()> sweepClockMs;
    /** The message thread's clock in milliseconds, by which missing audio is noticed; tests drive it. */
    std::function<double()> clockMs;
    /** The selection's readout ("3.52 s · 41 s ago") with the newest frame at
        writeCounter, or an empty string without a selection. */
    juce::String selectionReadout (juce::int64 writeCounter) const;
    /** The age of the audio under the pointer ("−12.4 s"), or an empty string. */
    juce::String pointerReadout (juce::int64 writeCounter) const;
    /** The wall clock (ms since 1970) the readouts' ages are told by; tests fix it. */
    std::function<double()> wallClockMs;
    /** Where the pointer is over the loop view, or negative when it is not. */
    float pointerX = -1.0f;
    /** The input meters' bars as last taken, one per captured channel. */
    std::array<retrograb::meter::Ballistics, 2> meters;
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
    /** Short messages drawn on the strip. */
    retrograb::StripNotice notice;
    /** Notes that the user acted in the window: a failure notice seen goes. */
    void userActed();
    /** Takes the input's levels into the meters; once per frame. */
    void takeLevels();
    /** Says when the loop was emptied by a new length or rate, however it came. */
    void watchLoop();
    /** Audio auto-save dropped is an event: kept on the strip until seen. */
    void watchDrops();
    juce::uint32 dropSeen = 0;
    int loopGenerationSeen = -1;
    juce::int64 loopFramesSeen = 0;
    double loopSecondsSeen = 0.0, loopRateSeen = 0.0;
    /** A plain press on a lit full-scale light clears the lights, and does nothing else. */
    bool pressClearsOvers (const juce::MouseEvent& e);
    /** Sees presses in the History view, which end a failure notice seen too. */
    std::unique_ptr<juce::MouseListener> historyPresses;

    bool hasSelection() const noexcept { return selStart >= 0 && selEnd > selStart; }
    void clampViewStart();
    /** Starts a preview from x as Alt+press does; false when nothing is there to play. */
    bool startPreview (float x);
    /** Space down over the strip, its repeats and its release. */
    bool pressSpace();
    void releaseSpace();
    /** Ends Space's preview once Space has been up for spaceReleaseGraceMs. */
    void watchSpace();
    /** Space is down and owns the preview, if one started. */
    bool spaceHeld = false, previewFromKey = false;
    double spaceUpSinceMs = -1.0;
    /** Looks at Space again once its grace has run out, even where no frame
        comes meanwhile; owned, so nothing of it outlives the editor. */
    struct SpaceWatch final : juce::Timer
    {
        std::function<void()> onTime;
        void timerCallback() override
        {
            stopTimer();
            onTime();
        }
    } spaceWatch;
    /** Esc, Shift(+Ctrl)+Left/Right, +/- and 0 in the view shown; false when there was nothing to do. */
    bool clearSelection();
    bool moveSelectionEdge (bool end, int direction);
    bool zoomByKey (double factor);
    bool showWholeView();
    /** The "Selection" and "Zoom" entries of the menu, with their keys. */
    void addKeyItems (juce::PopupMenu& menu);
    void exportSelection (const juce::MouseEvent& e);
    void chooseLoopLength (double seconds);
    void chooseRecordingFolder();
    void openManualPage();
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
    /** Ctrl+S on the standalone's window (and the strip's keys while the window has the focus), and the window it listens to. */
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
        retrograb::StripNotice::Shown notice;
        std::vector<retrograb::control::Mark> marks;
        /** The selection's readout and the pointer's age (at pointerX), empty for none. */
        juce::String readout, pointerAge;
        float pointerX = -1.0f;
        retrograb::meter::Picture meters;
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
    /** Whether the last paint drew the strip without a ring, and its messages then. */
    bool emptyStripShown = false;
    juce::String emptyStripMessages;

    retrograb::ColumnPeaks columns;
    retrograb::StripLayers layers;
    /** The record line's shadow, written with the strip's own pixels. */
    retrograb::AcrossGradientFill shadowFill;
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (RetrograbEditor)
};
