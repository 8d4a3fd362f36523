// JUCE's X11 declarations (its loader of libX11 and the XWindowSystem) are
// only visible with this set before the first JUCE header.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "WindowShowing.h"

#if JUCE_LINUX || JUCE_BSD
 #include <X11/Xproto.h>
#endif

#include <vector>

namespace retrograb
{
#if JUCE_LINUX || JUCE_BSD
    /** A private connection to the X server that selects structure and
        property events on the component's window and every ancestor below
        the root, so unmapping, minimising or reparenting anywhere up the
        chain wakes the message thread once. */
    struct WindowShowing::Native : private juce::AsyncUpdater
    {
        /** Ends a run of requests with a round trip, which also sends those
            without a reply; events it reads ahead sit in Xlib's queue, where
            the socket would not tell of them, so they are seen to on the next
            message. */
        struct RoundTrip
        {
            explicit RoundTrip (Native& n) : native (n) {}

            ~RoundTrip()
            {
                x().xSync (native.display, False);

                if (x().xEventsQueued (native.display, QueuedAlready) > 0)
                    native.triggerAsyncUpdate();
            }

            Native& native;
        };

        explicit Native (std::function<void()> onEvents)
            : changed (std::move (onEvents))
        {
            if (juce::XWindowSystem::getInstance()->getDisplay() == nullptr)
                return; // no X server: nothing to follow

            display = x().xOpenDisplay (nullptr);

            if (display == nullptr)
                return;

            if (! dropErrors())
            {
                x().xCloseDisplay (display);
                display = nullptr;
                return;
            }

            wmState = x().xInternAtom (display, "WM_STATE", False);
            fd = x().xConnectionNumber (display);
            juce::LinuxEventLoop::registerFdCallback (fd, [this] (int) { process(); });
        }

        /** Takes every event there is, follows a new chain of windows after a
            reparenting, and reads the state once. */
        void process()
        {
            bool reparented = false;

            {
                const RoundTrip roundTrip (*this);

                while (x().xPending (display) > 0)
                {
                    XEvent event;
                    x().xNextEvent (display, &event);
                    reparented = reparented || event.type == ReparentNotify;
                }
            }

            if (reparented)
                watch (window);

            changed();
        }

        void handleAsyncUpdate() override { process(); }

        /** Makes Xlib discard every error of this connection (a window of the
            host's destroyed under us) before the process's handler sees it:
            inside a host that handler is often Xlib's default, which exits.
            The filter belongs to this connection alone; swapping the handler,
            which is one for the whole process, would for that time also take
            the errors of other threads' connections, or be undone by theirs. */
        bool dropErrors()
        {
            using Filter = Bool (*) (::Display*, XErrorEvent*, xError*);
            using SetFilter = Filter (*) (::Display*, int, Filter);
            const auto setFilter = reinterpret_cast<SetFilter> (xlib.getFunction ("XESetWireToError"));

            if (setFilter == nullptr)
                return false;

            for (int code = 1; code < 256; ++code)
                setFilter (display, code, [] (::Display*, XErrorEvent*, xError*) -> Bool { return False; });

            return true;
        }

        ~Native() override
        {
            if (display == nullptr)
                return;

            juce::LinuxEventLoop::unregisterFdCallback (fd);
            watch (0);
            cancelPendingUpdate();
            x().xCloseDisplay (display);
        }

        static juce::X11Symbols& x() { return *juce::X11Symbols::getInstance(); }

        /** Follows w (0 for none) and the windows above it. */
        void watch (::Window w)
        {
            if (display == nullptr)
                return;

            const RoundTrip roundTrip (*this);

            for (auto old : chain)
                x().xSelectInput (display, old, NoEventMask);

            chain.clear();
            window = w;

            for (auto current = w; current != 0;)
            {
                ::Window root = 0, parent = 0, *children = nullptr;
                unsigned int count = 0;

                if (x().xQueryTree (display, current, &root, &parent, &children, &count) == 0)
                    break;

                if (children != nullptr)
                    x().xFree (children);

                chain.push_back (current);
                x().xSelectInput (display, current, StructureNotifyMask | PropertyChangeMask);
                current = parent == root ? 0 : parent;
            }
        }

        /** False when the window or one above it is unmapped or minimised. */
        bool viewable()
        {
            if (display == nullptr || window == 0)
                return true;

            const RoundTrip roundTrip (*this);
            XWindowAttributes attributes {};
            if (x().xGetWindowAttributes (display, window, &attributes) == 0)
                return true; // gone: the peer change that follows settles it

            if (attributes.map_state != IsViewable)
                return false;

            // A compositing window manager may keep a minimised window mapped
            // for its previews; the ICCCM state still says iconic.
            for (auto w : chain)
                if (isIconic (w))
                    return false;

            return true;
        }

        bool isIconic (::Window w) const
        {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;

            if (x().xGetWindowProperty (display, w, wmState, 0, 1, False, wmState, &type, &format, &items, &after, &data) != Success)
                return false;

            const bool iconic = data != nullptr && type == wmState && format == 32 && items > 0
                                && *reinterpret_cast<const long*> (data) == IconicState;

            if (data != nullptr)
                x().xFree (data);

            return iconic;
        }

        std::function<void()> changed;
        juce::DynamicLibrary xlib { "libX11.so.6" }; // the one JUCE has loaded; outlives the connection
        ::Display* display = nullptr;
        Atom wmState = 0;
        int fd = -1;
        ::Window window = 0;
        std::vector<::Window> chain;
    };
#else
    struct WindowShowing::Native
    {
        explicit Native (std::function<void()>) {}
        void watch (void*) {}
        bool viewable() const { return true; }
    };
#endif

    WindowShowing::WindowShowing (juce::Component& watched, std::function<void (bool)> changed)
        : juce::ComponentMovementWatcher (&watched), target (watched), onChange (std::move (changed)), native (std::make_unique<Native> ([this] { update(); }))
    {
        componentPeerChanged();
    }

    WindowShowing::~WindowShowing() = default;

    void WindowShowing::componentPeerChanged()
    {
        auto* peer = target.getPeer();
#if JUCE_LINUX || JUCE_BSD
        native->watch (peer != nullptr ? (::Window) (juce::pointer_sized_uint) peer->getNativeHandle() : 0);
#else
        native->watch (peer != nullptr ? peer->getNativeHandle() : nullptr);
#endif
        update();
    }

    bool WindowShowing::computeShowing()
    {
        if (target.getPeer() == nullptr)
            return true;

        return target.isShowing() && native->viewable();
    }

    void WindowShowing::update()
    {
        const bool now = computeShowing();

        if (now == showing)
            return;

        showing = now;

        if (onChange != nullptr)
            onChange (showing);
    }
}
