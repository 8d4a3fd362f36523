// Needs an X server (xvfb-run): the windows here are real ones.
// gtest comes before Xlib, whose macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "EditorTestSupport.h"
#include "control/HandsFree.h"
#include "editor/Themes.h"
#include "editor/WindowShowing.h"

#include <atomic>

using testing_helpers::EditorRig;
using testing_helpers::hasDisplay;
using testing_helpers::pumpMessages;
using testing_helpers::runUntil;

namespace
{
    /** How a window stops being seen, and how it comes back. */
    enum class Hiding
    {
        unmapped,    // the window system unmaps the window (a window manager minimising it)
        iconic,      // the window stays mapped but its ICCCM state says minimised
        hidden,      // the top-level window is hidden through JUCE
        hostUnmapped // a plug-in host unmaps the window the editor is embedded in
    };

    struct Case
    {
        const char* name;
        Hiding hiding;
    };

    void setWmState (juce::ComponentPeer& peer, long state)
    {
        auto* system = juce::XWindowSystem::getInstance();
        auto& x = *juce::X11Symbols::getInstance();
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const auto atom = x.xInternAtom (system->getDisplay(), "WM_STATE", False);
        const long data[] = { state, 0 };
        x.xChangeProperty (system->getDisplay(), (::Window) (juce::pointer_sized_uint) peer.getNativeHandle(), atom, atom, 32,
                           PropModeReplace, reinterpret_cast<const unsigned char*> (data), 2);
        x.xFlush (system->getDisplay());
    }

    /** A bare X server has no window manager to create the atoms JUCE's
        windows refer to, and outside a JUCE app nothing catches the errors
        that follows; the app and a host both would. */
    struct IgnoreXErrors
    {
        IgnoreXErrors()
        {
            previous = juce::X11Symbols::getInstance()->xSetErrorHandler ([] (::Display*, XErrorEvent*) { return 0; });
        }
        ~IgnoreXErrors() { juce::X11Symbols::getInstance()->xSetErrorHandler (previous); }
        XErrorHandler previous = nullptr;
    };

    /** An editor with one ring frame per pixel in a real window: a top-level
        window it is a child of, or (as in a plug-in host) a native child of
        the host's window. */
    struct ShownEditor : EditorRig
    {
        /** set tells the tests apart that run the same way of hiding at once. */
        explicit ShownEditor (Hiding how, int set = 0)
            : EditorRig (1000, 120), hiding (how)
        {
            proc.view.fps = 25;
            window.setOpaque (true);
            // Each way of hiding has its own place on the shared test display:
            // the cases run in parallel, and reading back a window another one
            // covers gives the other's pixels (seen: its record line at 630, and
            // the mark another test drops at 200).
            window.setBounds (50, 40 + 130 * ((int) how + 4 * set), 1000, 120);

            if (hiding == Hiding::hostUnmapped)
            {
                window.addToDesktop (0);
                window.setVisible (true);
                editor->setTopLeftPosition (0, 0);
                editor->setVisible (true);
                editor->addToDesktop (0, window.getPeer()->getNativeHandle());
            }
            else
            {
                window.addAndMakeVisible (*editor);
                window.addToDesktop (0);
                window.setVisible (true);
            }

            editor->applyFrameRate();
        }

        ~ShownEditor()
        {
            editor->removeFromDesktop();
            window.removeFromDesktop();
            editor = nullptr;
        }

        juce::ComponentPeer& windowPeer() { return *window.getPeer(); }

        /** The display's blanks bring the frames at the frame rate (25 fps), not
            one per blank, and the editor's timer only watches that they come. */
        void expectFramesOnTheBlanks()
        {
            const int before = editor->framesTaken();
            pumpMessages (1000);
            const int frames = editor->framesTaken() - before;

            EXPECT_GT (editor->getTimerInterval(), editor->frameInterval()) << "the timer brings the frames";
            // A loaded machine may starve the loop a while; a frame per blank would be 60 or more.
            EXPECT_GE (frames, 5);
            EXPECT_LE (frames, 28);
        }

        void hide()
        {
            switch (hiding)
            {
                case Hiding::unmapped: windowPeer().setVisible (false); break;
                case Hiding::iconic: setWmState (windowPeer(), IconicState); break;
                case Hiding::hidden: window.setVisible (false); break;
                case Hiding::hostUnmapped: windowPeer().setVisible (false); break;
            }

            flush();
        }

        void show()
        {
            switch (hiding)
            {
                case Hiding::unmapped: windowPeer().setVisible (true); break;
                case Hiding::iconic: setWmState (windowPeer(), NormalState); break;
                case Hiding::hidden: window.setVisible (true); break;
                case Hiding::hostUnmapped: windowPeer().setVisible (true); break;
            }

            flush();
        }

        /** JUCE leaves a map request in its output buffer until it next
            paints, which a hidden window does not; a window manager or a
            host would have sent its own at once. */
        static void flush()
        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            juce::X11Symbols::getInstance()->xFlush (juce::XWindowSystem::getInstance()->getDisplay());
        }

        bool pulsing() const { return editor->newsDot->isTimerRunning(); }

        IgnoreXErrors ignoreXErrors;
        const Hiding hiding;
        juce::Component window;
    };

    /** What the X server holds of a window's top-left area, as JUCE painted it. */
    juce::Image windowContents (juce::ComponentPeer& peer, int width, int height)
    {
        auto* display = juce::XWindowSystem::getInstance()->getDisplay();
        auto& x = *juce::X11Symbols::getInstance();
        juce::Image result (juce::Image::RGB, width, height, true);
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        auto* image = x.xGetImage (display, (::Window) (juce::pointer_sized_uint) peer.getNativeHandle(), 0, 0,
                                   (unsigned int) width, (unsigned int) height, AllPlanes, ZPixmap);
        if (image == nullptr)
            return {};

        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column)
                result.setPixelAt (column, row, juce::Colour ((juce::uint32) (0xff000000u | (XGetPixel (image, column, row) & 0xffffffu))));

        x.xDestroyImage (image);
        return result;
    }

    bool isRecordLine (juce::Colour c) { return c == juce::Colour (themes[0].recordLine); }

    /** The columns of a row that are drawn in the record line's colour. */
    juce::Array<int> recordLineColumns (const juce::Image& image, int y)
    {
        juce::Array<int> columns;
        for (int x = 0; x < image.getWidth(); ++x)
            if (isRecordLine (image.getPixelAt (x, y)))
                columns.add (x);
        return columns;
    }
}

std::string caseName (const ::testing::TestParamInfo<Case>& c) { return c.param.name; }

class EditorVisibility : public ::testing::TestWithParam<Case>
{
};

TEST_P (EditorVisibility, HidingStopsThePictureAndShowingDrawsTheCurrentRecordLine)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (the test command runs under Xvfb)";

    ShownEditor rig (GetParam().hiding);
    auto& editor = *rig.editor;
    rig.proc.view.theme = 0;
    rig.feedConstant (300, 0.8f, 0.8f);

    ASSERT_TRUE (runUntil ([&] { return editor.windowShowing->isShowing() && editor.isTimerRunning(); }, 5000));
    EXPECT_EQ (editor.frameInterval(), 40);
    rig.expectFramesOnTheBlanks();

    orvane::NewsItem item { "n1", "update", "Title", "Body", {} };
    editor.newsDot->showItem (&item);
    EXPECT_TRUE (rig.pulsing());

    // An Alt preview in progress when the window goes.
    editor.previewHeld = true;
    rig.proc.engine.previewPos = 100;

    rig.hide();
    ASSERT_TRUE (runUntil ([&] { return ! editor.isTimerRunning(); }, 5000)) << "the refresh timer kept running";
    EXPECT_FALSE (editor.windowShowing->isShowing());
    EXPECT_FALSE (rig.pulsing());
    EXPECT_FALSE (editor.previewHeld);
    EXPECT_EQ (rig.proc.engine.previewPos.load(), -1);

    // Capture carries on while hidden; nothing of the picture wakes up.
    rig.feedConstant (400, 0.8f, 0.8f);
    editor.applyFrameRate(); // as a loaded state or the menu would
    editor.newsDot->setOpen (true);
    editor.newsDot->setOpen (false);
    pumpMessages (200);
    EXPECT_FALSE (editor.isTimerRunning());
    EXPECT_FALSE (rig.pulsing());

    rig.show();
    ASSERT_TRUE (runUntil ([&] { return editor.isTimerRunning(); }, 5000)) << "the refresh timer did not restart";
    EXPECT_TRUE (editor.windowShowing->isShowing());
    EXPECT_EQ (editor.frameInterval(), 40);
    rig.expectFramesOnTheBlanks();
    EXPECT_TRUE (rig.pulsing());

    // The first paint shows the line where the capture is now (frame 700), not where it was.
    const auto image = rig.snapshot();
    const auto columns = recordLineColumns (image, 60);
    ASSERT_FALSE (columns.isEmpty());
    EXPECT_GE (columns.getFirst(), 699);
    EXPECT_LE (columns.getLast(), 701);
    EXPECT_NE (image.getPixelAt (650, 40), juce::Colour (themes[0].background)) << "the audio captured while hidden is drawn";
    EXPECT_EQ (image.getPixelAt (750, 40), juce::Colour (themes[0].background)) << "nothing drawn past the record line";

    // The frame the window shows once JUCE has painted it: the line where it is now.
    // Until that paint reaches the server (late on a loaded machine) the window
    // may still hold what it showed before it was hidden, so the screen is read
    // until the line is where it belongs or the time is up.
    juce::Array<int> shownColumns;
    runUntil ([&] {
        const auto onScreen = windowContents (*editor.getPeer(), 1000, 120);
        shownColumns = onScreen.isValid() ? recordLineColumns (onScreen, 60) : juce::Array<int>();
        return ! shownColumns.isEmpty() && shownColumns.getFirst() >= 699;
    },
              3000);
    ASSERT_FALSE (shownColumns.isEmpty()) << "no record line on screen";
    EXPECT_GE (shownColumns.getFirst(), 699);
    EXPECT_LE (shownColumns.getLast(), 701);

    // A state loaded while hidden (a host restoring a project) sizes the window when it shows.
    rig.hide();
    ASSERT_TRUE (runUntil ([&] { return ! editor.isTimerRunning(); }, 5000));
    juce::MemoryBlock saved;
    rig.proc.getStateInformation (saved);
    auto tree = juce::ValueTree::readFromData (saved.getData(), saved.getSize());
    tree.setProperty ("uiW", 900, nullptr);
    juce::MemoryOutputStream changed;
    tree.writeToStream (changed);
    rig.proc.setStateInformation (changed.getData(), (int) changed.getDataSize());
    pumpMessages (200);
    EXPECT_EQ (editor.getWidth(), 1000);
    rig.show();
    EXPECT_TRUE (runUntil ([&] { return editor.getWidth() == 900; }, 5000)) << "the loaded size was not taken on showing";
}

TEST_P (EditorVisibility, AHiddenWindowsBlanksTakeThePedalsWhileTheQueuesTimerRests)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (the test command runs under Xvfb)";

    double now = 0.0; // outlives the editor that reads it
    ShownEditor rig (GetParam().hiding, 1);
    auto& editor = *rig.editor;
    auto& hands = *rig.proc.handsFree;
    rig.feedConstant (300, 0.5f, 0.5f);
    rig.proc.engine.settings.midiMarkTrigger = (1 << 16) | (1 << 8) | 60; // a learned note
    hands.watchTriggers();
    ASSERT_TRUE (runUntil ([&] { return editor.windowShowing->isShowing() && ! hands.drainsOnItsOwn(); }, 5000));

    rig.hide();
    ASSERT_TRUE (runUntil ([&] { return ! editor.windowShowing->isShowing(); }, 5000));
    pumpMessages (100);
    EXPECT_FALSE (hands.drainsOnItsOwn()) << "the blanks should drain the queue";
    EXPECT_EQ (editor.getTimerInterval(), 250) << "the timer should only watch that the blanks come";
    const int frames = editor.framesTaken();

    // A pedal while minimised is taken within a few blanks, and nothing is drawn.
    ASSERT_TRUE (rig.proc.engine.triggerQueue.push ({ 200, retrograb::control::Action::mark, rig.proc.engine.ringGeneration.load() }));
    ASSERT_TRUE (runUntil ([&] { return hands.currentMarks().size() == 1; }, 1000)) << "the pedal was not taken";
    EXPECT_EQ (hands.currentMarks()[0].frame, 200);
    EXPECT_EQ (editor.framesTaken(), frames);

    // No blank for longer than the watch: the queue's own timer takes over.
    now = juce::Time::getMillisecondCounterHiRes();
    editor.clockMs = [&now] { return now; };
    editor.onBlank();
    now += 1000.0;
    editor.timerCallback();
    EXPECT_TRUE (hands.drainsOnItsOwn());
    EXPECT_FALSE (editor.isTimerRunning());

    // The blanks come again: they take the queue back.
    EXPECT_TRUE (runUntil ([&] { return ! hands.drainsOnItsOwn() && editor.isTimerRunning(); }, 1000));

    // The trigger forgotten: nothing is left to drain, and nobody wakes for it.
    rig.proc.engine.settings.midiMarkTrigger = 0;
    hands.watchTriggers();
    editor.timerCallback();
    EXPECT_FALSE (editor.isTimerRunning());
    EXPECT_FALSE (hands.drainsOnItsOwn());
    pumpMessages (100);
    EXPECT_FALSE (editor.isTimerRunning());

    editor.clockMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    rig.show();
    ASSERT_TRUE (runUntil ([&] { return editor.windowShowing->isShowing() && editor.isTimerRunning(); }, 5000));
    rig.expectFramesOnTheBlanks();
}

INSTANTIATE_TEST_SUITE_P (Ways, EditorVisibility,
                          ::testing::Values (Case { "unmapped", Hiding::unmapped },
                                             Case { "iconic", Hiding::iconic },
                                             Case { "hidden", Hiding::hidden },
                                             Case { "hostUnmapped", Hiding::hostUnmapped }),
                          caseName);

TEST (EditorVisibilityOffDesktop, AnEditorWithoutAWindowKeepsItsFrameRate)
{
    // Nothing to follow without a window: the timer runs at the set rate, as before.
    EditorRig rig;
    rig.proc.view.fps = 10;
    rig.editor->applyFrameRate();
    EXPECT_TRUE (rig.editor->windowShowing->isShowing());
    EXPECT_EQ (rig.editor->getTimerInterval(), 100);
}

TEST (EditorFrames, BlanksTakeOverTheFramesAndTheTimerTakesThemBackWhenTheyStop)
{
    EditorRig rig;
    double now = 1000.0;
    rig.editor->clockMs = [&now] { return now; };
    rig.proc.view.fps = 25;
    rig.editor->applyFrameRate();
    ASSERT_EQ (rig.editor->getTimerInterval(), 40);

    // Blanks every 10 ms for 200 ms: a frame on the first and then every 40 ms.
    const int before = rig.editor->framesTaken();
    for (int i = 0; i < 20; ++i, now += 10.0)
        rig.editor->onBlank();
    EXPECT_EQ (rig.editor->framesTaken() - before, 5);
    EXPECT_EQ (rig.editor->getTimerInterval(), 250) << "the timer should only watch";

    // The watch while the blanks come takes no frame of its own.
    rig.editor->timerCallback();
    EXPECT_EQ (rig.editor->framesTaken() - before, 5);

    // No blank for longer than the watch (the window went to a display without
    // them): the timer brings the frames at the frame rate again.
    now += 300.0;
    rig.editor->timerCallback();
    EXPECT_EQ (rig.editor->framesTaken() - before, 6);
    EXPECT_EQ (rig.editor->getTimerInterval(), 40);
}

TEST (EditorFrames, AShownWindowsFramesDrainTheHandsFreeQueueWhileItsTimerRests)
{
    EditorRig rig;
    auto& hands = *rig.proc.handsFree;
    rig.proc.engine.settings.midiMarkTrigger = (1 << 16) | (1 << 8) | 60; // a learned note
    rig.proc.view.fps = 25;
    rig.editor->applyFrameRate();
    hands.watchTriggers();
    EXPECT_FALSE (hands.drainsOnItsOwn());

    // A pedal's mark is taken, and said, in the next frame.
    ASSERT_TRUE (rig.proc.engine.triggerQueue.push ({ 200, retrograb::control::Action::mark, rig.proc.engine.ringGeneration.load() }));
    rig.editor->timerCallback();
    ASSERT_EQ (hands.currentMarks().size(), 1u);
    EXPECT_EQ (hands.currentMarks()[0].frame, 200);

    // Frames further apart than the queue's own pace, or none (hidden, closed): its timer runs again.
    rig.proc.view.fps = 10;
    rig.editor->applyFrameRate();
    EXPECT_TRUE (hands.drainsOnItsOwn());
    rig.proc.view.fps = 30;
    rig.editor->applyFrameRate();
    EXPECT_FALSE (hands.drainsOnItsOwn());
    rig.editor = nullptr;
    EXPECT_TRUE (hands.drainsOnItsOwn());
}

// The watch has an X connection of its own. A window of the host's destroyed
// under it makes its requests fail; those errors must stay on that connection,
// away from the process's handler (often Xlib's default inside a host, which
// exits), without the watch ever putting a handler of its own in that place.
TEST (WindowShowingErrors, ErrorsOfItsOwnConnectionNeverReachTheProcessHandler)
{
    if (! hasDisplay())
        GTEST_SKIP() << "needs an X display (the test command runs under Xvfb)";

    static ::Display* juceDisplay = nullptr;
    static std::atomic<int> othersSeen { 0 };
    juceDisplay = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE (juceDisplay, nullptr);
    othersSeen = 0;

    auto& x = *juce::X11Symbols::getInstance();
    // JUCE's own connection meets the destroyed windows too; only errors of another connection count.
    const auto previous = x.xSetErrorHandler ([] (::Display* d, XErrorEvent*) {
        if (d != juceDisplay)
            ++othersSeen;
        return 0;
    });

    ::Window host = 0;
    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        const auto screen = x.xDefaultScreen (juceDisplay);
        XSetWindowAttributes attributes {};
        host = x.xCreateWindow (juceDisplay, x.xRootWindow (juceDisplay, screen), 40, 900, 200, 100, 0, CopyFromParent,
                                InputOutput, x.xDefaultVisual (juceDisplay, screen), 0, &attributes);
        x.xMapWindow (juceDisplay, host);
        x.xSync (juceDisplay, False);
    }

    {
        juce::Component embedded;
        embedded.setBounds (0, 0, 100, 50);
        embedded.setVisible (true);
        embedded.addToDesktop (0, (void*) (juce::pointer_sized_uint) host);

        retrograb::WindowShowing showing (embedded, nullptr);

        {
            const juce::XWindowSystemUtilities::ScopedXLock lock;
            x.xDestroyWindow (juceDisplay, host); // the embedded window goes with it
            x.xSync (juceDisplay, False);
        }

        showing.update();
        showing.update();
        embedded.removeFromDesktop();
    }

    {
        const juce::XWindowSystemUtilities::ScopedXLock lock;
        x.xSync (juceDisplay, False);
    }
    x.xSetErrorHandler (previous);
    EXPECT_EQ (othersSeen.load(), 0);
}
