#pragma once

#include "capture/PluginProcessor.h"
#include "history/HistoryIndex.h"
#include "clip/PendingSaves.h"
#include "history/HistoryClip.h"
#include "history/HistoryLayout.h"
#include "history/TimelineBuilder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>

/**
    The History view: everything this instance still holds (its auto-saved
    files, then the ring) as one strip, newest at the right, with a
    wall-clock ruler and a break at every gap. Zoom, pan, select, Alt and
    Space preview, the keys, drag-out and Save As work as in the loop view
    (the keys' members are in HistoryKeys.cpp).
*/
class HistoryStrip : public juce::Component
{
public:
    /** What the strip needs from the window around it. */
    struct Host
    {
        std::function<void()> showMenu;
        /** Says a failure on the strip. */
        std::function<void (const juce::String&)> showNotice;
        /** Draws the window's messages and notices into the strip's area. */
        std::function<void (juce::Graphics&, juce::Rectangle<int> strip)> drawMessages;
        std::function<void (const juce::String& path)> startExternalDrag;
        std::function<juce::File()> clipsFolder;
        /** Where the files' peaks are cached; empty for the user's cache folder. */
        juce::File peakCacheFolder;
        /** Where the files come from; empty for the strip's own index of the folder. */
        std::function<std::shared_ptr<const retrograb::history::Snapshot>()> files;
        /** The window's clip stream opener as it is now (empty for plain files). */
        std::function<retrograb::clip::StreamOpener()> clipStreamOpener;
    };

    HistoryStrip (RetrograbProcessor& processor, Host host);
    ~HistoryStrip() override;

    /** Brings the timeline up to date (files found, peaks computed, ring
        advanced) and redraws what changed; the window's timer calls it. */
    void tick();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseMove (const juce::MouseEvent& e) override;
    void mouseEnter (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

    /** A selection of at least 64 frames exists. */
    bool hasSelection() const noexcept { return selTo > selFrom && selFrom >= 0.0; }
    /** The selection as it stands, taken for Save As: a writer of exactly
        those frames, whatever the capture does before it runs, and their
        rate. None (said on the strip) when nothing of it is held any more. */
    struct Taken
    {
        retrograb::files::PendingSaves::Write write;
        double rate = 0.0;
    };
    std::optional<Taken> takeSelection();

    /** Space held at x previews as Alt+press does, until stopKeyPreview. */
    bool startKeyPreview (float x);
    void stopKeyPreview();
    /** The window's keys in this view (Esc, Shift(+Ctrl)+Left/Right, +/-, 0);
        false when there was nothing to do. */
    bool clearSelection();
    bool moveSelectionEdge (bool end, int direction);
    bool zoomByKey (double factor, std::optional<float> pointer);
    bool showAll();

    /** Moves the view back (positive) or forward through the history. */
    void scrollBy (double pixels);

    /** Capture time (seconds since 1970) at strip x, if x is on audio. */
    std::optional<double> secondsAtX (float x) const;
    /** Strip x of a capture time, if it lies in a run. */
    std::optional<float> xOfSeconds (double seconds) const;

    /** The selection as capture times, seconds since 1970; negative for none. */
    double selFrom = -1.0, selTo = -1.0;
    /** Seconds of history per pixel, and how far (in pixels) the view's
        right edge lies before the newest audio: 0 follows it. */
    double secondsPerPixel = 0.0;
    double offsetFromEnd = 0.0;

    const retrograb::history::Timeline& timeline() const noexcept { return current; }
    /** The files the strip knows of, with their peaks; tests wait on it. */
    std::shared_ptr<const retrograb::history::Snapshot> files() const { return snapshot; }

    /** Ruler height in pixels. */
    static constexpr int rulerHeight = 16;

    /** The marks the view shows, oldest first: the ring's and the files',
        less those deleted since (see hideFileMark). */
    const std::vector<retrograb::history::TimelineMark>& marks() const noexcept { return shownMarks; }
    /** Selects from one capture time to another and brings the selection's
        start into view, the view holding still there. */
    void showSelection (double fromSeconds, double toSeconds);
    /** Leaves out a file's mark being deleted until the files no longer hold it. */
    void hideFileMark (const juce::File& file, juce::int64 fileFrame);
    /** What the view says at the left end of the oldest audio when older
        audio of this instance's went by its Keep; empty otherwise. */
    const juce::String& keepNotice() const noexcept { return keepText; }

private:
    enum class Drag
    {
        none,
        select,
        pan,
        dragOut
    };

    /** Says text on the strip. */
    void notice (const juce::String& text);
    double leftContentX() const;
    /** The view holds still under the pointer: new audio no longer slides it
        along while the user looks, selects or drags. */
    void holdView();
    void clampOffset();
    void zoomAt (float x, double factor);
    void exportSelection (const juce::MouseEvent& e);
    void startPreview (float x);
    void stopPreview();
    /** Min and max of L and R over run frames [from, to), in sample units. */
    bool peaksOf (const retrograb::history::Run& run, juce::int64 from, juce::int64 to, float out[4]) const;
    void paintRun (juce::Graphics& g, int run, const juce::Rectangle<int>& body, double left, juce::Colour wave, float gain, bool twoLanes);
    void paintRuler (juce::Graphics& g, double left, juce::Colour text, juce::Colour background);
    /** Where the selection is drawn in this paint, if it is. */
    std::optional<juce::Range<float>> selectedX;
    /** The selection's length and age in the ruler above it, never over its audio. */
    void paintSelectionReadout (juce::Graphics& g, float xa, float xb, juce::Colour text, juce::Colour background);
    /** Draws a one-line label with its top left at (x, y), from a picture of it drawn once and kept. */
    void drawLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, int x, int y);
    static int labelWidth (const juce::String& text);
    /** A break's label, wrapped to fit and centred in area. */
    void drawGapLabel (juce::Graphics& g, const juce::String& text, juce::Colour colour, juce::Rectangle<int> area);
    /** Background, runs and breaks, as the view at content x left shows them. */
    void drawWave (juce::Graphics& g, const juce::Rectangle<int>& body, double left);
    /** What the kept picture depends on, apart from the view's place. */
    juce::uint64 waveKey() const;
    /** Brings the kept picture of the audio, k device pixels to a pixel, up to the view at left. */
    void updateWave (const juce::Rectangle<int>& body, double left, int k);

    /** Brings the marks and the Keep notice up to the timeline; tick calls it. */
    void updateMarks();
    /** The flags and labels over the audio, and the Keep notice. */
    void paintMarks (juce::Graphics& g, const juce::Rectangle<int>& body, double left);
    std::vector<retrograb::history::TimelineMark> shownMarks;
    std::set<std::pair<juce::String, juce::int64>> hiddenFileMarks;
    juce::String keepText;
    /** A capture time showSelection wants in view, until the timeline holds it. */
    std::optional<double> wantInView;
    void bringIntoView();

    /** The picture of the audio, kept between paints, and what it shows. */
    juce::Image waveImage;
    juce::uint64 shownWaveKey = 0;
    double waveLeft = 0.0, waveNewestX = 0.0;
    /** Each run as the kept picture shows it, and how far (below a column)
        its audio has slid since the picture last moved. */
    struct ShownRun
    {
        double startSeconds = 0.0;
        juce::int64 frames = 0;
        double carried = 0.0;
    };
    std::vector<ShownRun> waveRuns;

    RetrograbProcessor& processor;
    Host host;
    retrograb::history::HistoryIndex index;
    std::shared_ptr<const retrograb::history::Snapshot> snapshot;
    retrograb::history::TimelineBuilder timelines;
    const retrograb::history::Timeline& current = timelines.timeline();
    retrograb::history::Layout layout;
    bool fitted = false;

    Drag drag = Drag::none;
    int anchorRun = -1;
    juce::int64 anchorFrame = 0;
    float panStartX = 0.0f;
    double panStartOffset = 0.0;
    bool dragOutStarted = false;
    bool previewHeld = false, previewFromFiles = false, previewByKey = false;
    int previewRun = 0;
    juce::int64 previewFrom = 0;
    float pointerX = -1.0f;
    bool hovering = false;
    /** Whether the view keeps the newest audio at its right edge once the pointer leaves it. */
    bool following = true;
    /** The capture time held at the right edge, and how far past it (in
        pixels, in a break) the edge lies. */
    double holdSeconds = 0.0, holdPastPixels = 0.0;
    bool holdKnown = false;
    /** Where the hold put the view at the last tick (0 when it follows): as
        far back as the view may be, even past the oldest audio's left edge. */
    double heldOffset = 0.0;
    std::map<juce::String, juce::Image> labels;
    /** Unreadable files already told of. */
    std::set<juce::String> saidUnreadable;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HistoryStrip)
};
