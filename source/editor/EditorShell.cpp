#include "control/HandsFree.h"
#include "clip/ClipExport.h"
#include "MenuLabels.h"
#include "PluginEditor.h"
#include "ViewModel.h"
#include "WindowFit.h"
#include "orvane/OpenExternally.h"

#include <cmath>

namespace
{
    // A hand-made saved size must not ask for a window of absurd size; the
    // largest sizes the resize limits allow are the largest ever applied.
    int boundedWidth (int w) { return juce::jlimit (1, 6000, w); }
    int boundedHeight (int h) { return juce::jlimit (1, 800, h); }
}

RetrograbEditor::RetrograbEditor (RetrograbProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p), dropSeen (p.diskRecorder.status.lastDropMs.load()), statesSeen (p.statesRestored.load())
{
    // Read before the resize limits are set: setting them resizes the still
    // empty editor, and resized() stores that size.
    const int savedW = boundedWidth (processorRef.view.uiW.load());
    const int savedH = boundedHeight (processorRef.view.uiH.load());

    startExternalDrag = [this] (const juce::String& path) {
        juce::DragAndDropContainer::performExternalDragDropOfFiles ({ path }, false, this, nullptr);
    };

    presentMenu = [this] (juce::PopupMenu menu) {
        menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this).withMousePosition());
    };

    openInBrowser = [] (const juce::String& address, std::function<void (bool)> onDone) { orvane::openExternally (address, std::move (onDone)); };
    sweepClockMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    repaintArea = [this] (juce::Rectangle<int> area) { repaint (area); };
    clockMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    wallClockMs = [] { return (double) juce::Time::currentTimeMillis(); };
    openFolder = [] (const juce::String& path, std::function<void (bool)> onDone) { orvane::openExternally (path, std::move (onDone)); };
    clipsFolder = [] { return retrograb::clip::clipsFolder(); };
    pointerOnStrip = [this]() -> std::optional<float> {
        if (! isMouseOver (true))
            return std::nullopt;
        const auto at = getLocalPoint (nullptr, juce::Desktop::getInstance().getMainMouseSource().getScreenPosition());
        return getLocalBounds().toFloat().contains (at) ? std::optional<float> (at.x) : std::nullopt;
    };
    // The window's focus, not only the strip's: the window passes its keys on (EditorClips.cpp).
    spaceStillDown = [this] { return getTopLevelComponent()->hasKeyboardFocus (true) && juce::KeyPress::isKeyCurrentlyDown (juce::KeyPress::spaceKey); };
    pendingSaves = std::make_unique<retrograb::files::PendingSaves> ([] { return retrograb::files::pendingSavesFolder(); });
    chooseSaveFile = [this] (const juce::File& suggested, std::function<void (const juce::File&)> onChosen) {
        chooseSaveFileWithDialog (suggested, std::move (onChosen));
    };
    showSaveDialog = [this] (const juce::File& suggested, std::function<void (const juce::File&)> onChosen) {
        launchSaveDialog (suggested, std::move (onChosen));
    };
    confirmOverwrite = [this] (const juce::File& existing, std::function<void (bool)> onAnswer) {
        juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, "Replace file?",
                                            existing.getFileName() + " already exists. Do you want to replace it?",
                                            "Replace", "Cancel", this,
                                            juce::ModalCallbackFunction::create ([onAnswer] (int result) { onAnswer (result != 0); }));
    };

    setOpaque (true);
    // For the keys (KeyCommands.h); a click on the strip gives the focus.
    setWantsKeyboardFocus (true);
    handsFreeNoticesSeen = p.handsFree != nullptr ? p.handsFree->noticeCount : 0;
    setResizable (false, true);
    setResizeLimits (retrograb::window::minWidth, 40, 6000, 800);
    // Nothing says yet which display the window goes to, nor how wide its frame is:
    // the first fit is to the main display's user area, the exact one once shown.
    setSize (retrograb::window::fittedWidth (savedW, 0, displayArea().getWidth()), savedH);
    applyOpenGL();
    applyFrameRate();
    blanks = juce::VBlankAttachment (this, [this] { onBlank(); });

    // One news fetch per window; the indicator stays hidden until an item arrives.
    newsDot = std::make_unique<orvane::NewsDot>();
    addChildComponent (*newsDot);
    newsDot->onLinkFailed = [this] { showNotice ("Could not open a web browser"); };

    windowShowing = std::make_unique<retrograb::WindowShowing> (*this, [this] (bool showing) { showingChanged (showing); });

    // A host's window carries the host's icon.
    if (p.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        windowIcon = std::make_unique<retrograb::WindowIcon> (*this);
}

RetrograbEditor::~RetrograbEditor()
{
    // Clips still waiting for their dialog go; those already answered are put in place first.
    pendingSaves = nullptr;
    blanks = {};
    windowShowing = nullptr;
    if (auto* hands = processorRef.handsFree.get())
        hands->setDrainedByFrames (false);

    if (auto* window = keyWindow.getComponent())
        window->removeKeyListener (saveShortcut.get());
    if (historyStrip != nullptr)
        historyStrip->removeMouseListener (historyPresses.get());

    if (glContext.isAttached())
        glContext.detach();
}

void RetrograbEditor::showNotice (const juce::String& message, retrograb::NoticeKind kind)
{
    notice.show (message, kind, clockMs());
    repaint();
}

void RetrograbEditor::userActed()
{
    notice.userActed (clockMs());
}

void RetrograbEditor::takeLevels()
{
    const double now = clockMs();
    for (int c = 0; c < 2; ++c)
        meters[(size_t) c].take (processorRef.engine.inputLevels.takePeak (c), now);
}

void RetrograbEditor::watchDrops()
{
    const auto drop = processorRef.diskRecorder.status.lastDropMs.load();
    if (drop != dropSeen && drop != 0)
        showNotice (DiskRecorder::lostAudioText);
    dropSeen = drop;
}

void RetrograbEditor::watchLoop()
{
    auto& p = processorRef;
    const int generation = p.engine.ringGeneration.load();
    // The loop as built, not the length asked for: a loaded state may ask
    // for anything, and a length memory could not be had falls back.
    const double rate = p.engine.sampleRate.load();
    const double seconds = rate > 0.0 ? p.getRingLength() / rate : 0.0;

    // A ring that held audio and was built again is empty now: said however
    // it came (the menu, a loaded state, a device at another rate).
    if (loopGenerationSeen >= 0 && generation != loopGenerationSeen && loopFramesSeen > 0)
    {
        if (seconds != loopSecondsSeen)
            showNotice ("Loop emptied: now " + retrograb::labels::duration (seconds), retrograb::NoticeKind::done);
        else if (rate != loopRateSeen)
        {
            const bool whole = std::fmod (rate, 1000.0) == 0.0;
            showNotice ("Loop emptied: the device now runs at " + juce::String (rate / 1000.0, whole ? 0 : 1) + " kHz",
                        retrograb::NoticeKind::done);
        }
    }

    loopGenerationSeen = generation;
    loopFramesSeen = p.engine.writeCounter.load();
    loopSecondsSeen = seconds;
    loopRateSeen = rate;
}

void RetrograbEditor::applyFrameRate()
{
    const int rate = juce::jlimit (1, 60, processorRef.view.fps.load());
    pacer.setInterval (1000 / rate);

    if (hidden())
    {
        // Nothing to draw; while the blanks drain the hands-free queue the
        // timer only watches that they still come.
        if (drainsOnHiddenBlanks())
            startTimer (blankWatchMs());
        else
            stopTimer();
    }
    else
        startTimer (blanksBringFrames() ? blankWatchMs() : pacer.interval());

    updateHandsFreeDrain();
}

bool RetrograbEditor::blanksBringFrames() const
{
    return clockMs() - lastBlankMs < blankWatchMs();
}

void RetrograbEditor::onBlank()
{
    const double now = clockMs();
    const bool watching = blanksBringFrames();
    lastBlankMs = now;

    if (hidden())
    {
        // Nothing is drawn, but the blank wakes this thread anyway: a pedal
        // pressed while the window is minimised is taken here, for free.
        auto* hands = processorRef.handsFree.get();
        if (isTimerRunning() && hands != nullptr)
            hands->drainTriggers();
        else if (drainsOnHiddenBlanks())
            applyFrameRate(); // the blanks take the queue over from its own timer
        return;
    }

    if (! watching)
        applyFrameRate(); // the timer only watches from now on

    if (pacer.take (now))
        takeFrame();
}

bool RetrograbEditor::drainsOnHiddenBlanks() const
{
    // However slow the blanks, a pedal's save loses nothing (its frames were
    // fixed on the audio thread), and a mark cannot be seen while hidden.
    auto* hands = processorRef.handsFree.get();
    return hidden() && hands != nullptr && hands->wantsDraining() && blanksBringFrames();
}

void RetrograbEditor::updateHandsFreeDrain()
{
    // Hidden, the timer runs only while the blanks drain the queue.
    if (auto* hands = processorRef.handsFree.get())
        hands->setDrainedByFrames (isTimerRunning() && (hidden() || pacer.interval() <= retrograb::control::HandsFree::drainIntervalMs));
}

void RetrograbEditor::showingChanged (bool showing)
{
    if (newsDot != nullptr)
        newsDot->setWindowShowing (showing);

    // Nobody can hold Alt or Space over a window that cannot be seen, and the timer
    // that would notice the release is about to stop.
    if (! showing && previewHeld)
    {
        previewHeld = false;
        processorRef.engine.stopPreview();
    }
    if (! showing)
        releaseSpace();

    applyFrameRate();

    // The first frame shown draws what was captured meanwhile, not a stale
    // picture, at the size a state loaded meanwhile says.
    if (showing)
    {
        pacer.restart();
        fitOnScreenSoon();
        takeRestoredState();
        watchAudio();
        repaint();
    }
}

void RetrograbEditor::applyOpenGL()
{
    const bool wanted = processorRef.view.openGL.load();

    if (wanted && ! glContext.isAttached())
        glContext.attachTo (*this);
    else if (! wanted && glContext.isAttached())
        glContext.detach();
}

void RetrograbEditor::applyRestoredState()
{
    setSize (retrograb::window::fittedWidth (boundedWidth (processorRef.view.uiW.load()), 0, displayArea().getWidth()),
             boundedHeight (processorRef.view.uiH.load()));
    fitOnScreenSoon();
    applyOpenGL();
    applyFrameRate();
    repaint();
}

void RetrograbEditor::takeRestoredState()
{
    const int restored = processorRef.statesRestored.load();
    if (restored == statesSeen)
        return;

    statesSeen = restored;
    applyRestoredState();
}

void RetrograbEditor::resized()
{
    processorRef.view.uiW = getWidth();
    processorRef.view.uiH = getHeight();

    if (newsDot != nullptr && newsDot->getParentComponent() != nullptr)
        newsDot->placeInParent();
    if (historyStrip != nullptr)
        historyStrip->setBounds (getLocalBounds());
}

void RetrograbEditor::timerCallback()
{
    if (hidden())
    {
        // The blanks stopped, or nothing is left to drain: the queue's own timer takes over.
        if (! drainsOnHiddenBlanks())
            applyFrameRate();
        return;
    }

    if (blanksBringFrames())
        return;

    // The blanks stopped (or never came): the timer brings the frames again.
    if (getTimerInterval() != pacer.interval())
        applyFrameRate();
    takeFrame();
}

void RetrograbEditor::takeFrame()
{
    ++frameCount;

    // Drained here before the notice is read, so a pedal's save shows in this frame.
    if (auto* hands = processorRef.handsFree.get())
        hands->drainTriggers();

    if (previewHeld && ! previewFromKey && ! juce::ModifierKeys::getCurrentModifiersRealtime().isAltDown())
    {
        previewHeld = false;
        processorRef.engine.stopPreview();
    }
    // A release that never reached the window (the keys went elsewhere) ends it too.
    watchSpace();

    takeRestoredState();
    takeHandsFreeNotice();
    takeLevels();
    watchLoop();
    watchDrops();
    watchAudio();
    if (historyShown())
        historyStrip->tick();
    else
        requestFrame();
}

void RetrograbEditor::watchAudio()
{
    const auto blocks = processorRef.engine.blocksArrived.load();
    const double now = clockMs();

    // The first look starts the count: a window just opened has not waited yet.
    if (! watchingAudio || blocks != blocksSeen)
    {
        watchingAudio = true;
        blocksSeen = blocks;
        blocksChangedMs = now;
    }

    audioMissing = now - blocksChangedMs >= noAudioMs;
}

juce::Rectangle<int> RetrograbEditor::displayArea() const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* top = getTopLevelComponent();
    const auto* display = top->isOnDesktop() ? displays.getDisplayForRect (top->getScreenBounds()) : displays.getPrimaryDisplay();
    return display != nullptr ? display->userArea : juce::Rectangle<int> (0, 0, 6000, 800);
}

void RetrograbEditor::fitOnScreenSoon()
{
    // The window around the editor takes its size and place after the editor
    // is put in it, so the fit waits for the message loop.
    juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<RetrograbEditor> (this)] {
        if (safe != nullptr)
            safe->fitOnScreen();
    });
}

void RetrograbEditor::fitOnScreen()
{
    auto* top = getTopLevelComponent();
    if (! top->isOnDesktop())
        return;

    const auto area = displayArea();
    const int decoration = top->getScreenBounds().getWidth() - getScreenBounds().getWidth();
    const int width = retrograb::window::fittedWidth (getWidth(), decoration, area.getWidth());
    if (width != getWidth())
        setSize (width, getHeight());

    // Only our own window is ours to move: a host places the window it gives the editor.
    if (top != this && dynamic_cast<juce::ResizableWindow*> (top) != nullptr)
    {
        const auto bounds = top->getScreenBounds();
        const auto place = retrograb::window::placedInside (bounds, area);
        if (place != bounds.getPosition())
            top->setTopLeftPosition (place);
    }
}

double RetrograbEditor::visibleFrames() const
{
    return retrograb::view::visibleFrames (processorRef.view.viewSeconds.load(), processorRef.engine.sampleRate.load(), processorRef.getRingLength());
}

int RetrograbEditor::frameAtX (float x) const
{
    return retrograb::view::frameAtX (x, viewStart, visibleFrames(), getWidth(), processorRef.getRingLength());
}

float RetrograbEditor::xOfFrame (double frame) const
{
    return retrograb::view::xOfFrame (frame, viewStart, visibleFrames(), getWidth());
}

void RetrograbEditor::clampViewStart()
{
    viewStart = retrograb::view::clampViewStart (viewStart, visibleFrames(), processorRef.getRingLength());
}
