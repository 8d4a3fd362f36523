"""Windows, pointer, keys and screenshots on the test's X display, through
xdotool and ImageMagick. There is no window manager: windows sit where
their programs put them, and nothing draws title bars."""

import ctypes as c
import subprocess
import time

from .procs import wait_until


class Display:
    def __init__(self, env):
        self.env = env  # carries DISPLAY

    def run(self, *args, check=True):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise RuntimeError(f"{' '.join(args)} failed: {done.stderr.strip()}")
        return done.stdout

    def find_window(self, name_regex, timeout=20):
        """Id of the first visible window whose name matches, or None."""
        def search():
            out = self.run("xdotool", "search", "--onlyvisible", "--name", name_regex, check=False)
            ids = [int(w) for w in out.split()]
            return ids[0] if ids else None
        return wait_until(search, timeout, 0.2)

    def geometry(self, window):
        """(x, y, width, height) of a window on the screen."""
        out = self.run("xdotool", "getwindowgeometry", "--shell", str(window))
        v = dict(line.split("=", 1) for line in out.split())
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])

    def screenshot(self, path, window=None):
        """Saves the screen, or one window's area of it, as PNG."""
        args = ["import", "-window", "root"]
        if window is not None:
            x, y, w, h = self.geometry(window)
            args += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self.run(*args, path)
        return path

    def move(self, x, y):
        self.run("xdotool", "mousemove", "--sync", str(x), str(y))

    def press(self, button=1):
        self.run("xdotool", "mousedown", str(button))

    def release(self, button=1):
        self.run("xdotool", "mouseup", str(button))

    def click(self, x, y, button=1):
        self.move(x, y)
        self.run("xdotool", "click", str(button))

    def key_down(self, key):
        self.run("xdotool", "keydown", key)

    def key_up(self, key):
        self.run("xdotool", "keyup", key)

    def drag(self, start, end, steps=20, hold=0.3, step_pause=0.03, during=None):
        """Presses at start, moves in steps to end, lingers, releases. The
        pauses let a drag source and a drop target exchange their messages
        before the button comes up. `during` is called once while lingering
        over the end, with the button still down."""
        (x0, y0), (x1, y1) = start, end
        self.move(x0, y0)
        self.press()
        time.sleep(0.1)
        for i in range(1, steps + 1):
            self.move(round(x0 + (x1 - x0) * i / steps), round(y0 + (y1 - y0) * i / steps))
            time.sleep(step_pause)
        for i, dx in enumerate((1, -1, 1, -1)):  # a few moves over the target keep position messages flowing
            self.move(x1 + dx, y1)
            time.sleep(hold / 4)
            if i == 1 and during is not None:
                during()
        self.release()


class Image:
    """An RGB image read through ImageMagick, for checking pixels."""

    def __init__(self, path):
        ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        header, pos = [], 0
        while len(header) < 4:  # P6, width, height, maxval, separated by single whitespace
            end = pos
            while ppm[end:end + 1] not in (b" ", b"\n", b"\t", b"\r"):
                end += 1
            header.append(ppm[pos:end].decode())
            pos = end + 1
        if header[0] != "P6" or header[3] != "255":
            raise ValueError(f"unexpected image format {header}")
        self.width, self.height = int(header[1]), int(header[2])
        self.data = ppm[pos:pos + self.width * self.height * 3]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def column(self, x):
        return [self.pixel(x, y) for y in range(self.height)]

    def count(self, predicate, box=None):
        """Pixels inside box (x0, y0, x1, y1; default the whole image) for which predicate(rgb) holds."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        return sum(1 for y in range(y0, y1) for x in range(x0, x1) if predicate(self.pixel(x, y)))


class _ClientMessage(c.Structure):
    _fields_ = [("type", c.c_int), ("serial", c.c_ulong), ("send_event", c.c_int),
                ("display", c.c_void_p), ("window", c.c_ulong), ("message_type", c.c_ulong),
                ("format", c.c_int), ("data", c.c_long * 5)]


class _XEvent(c.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", c.c_long * 24)]


def _xlib():
    x = c.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = c.c_void_p
    x.XOpenDisplay.argtypes = [c.c_char_p]
    x.XInternAtom.restype = c.c_ulong
    x.XInternAtom.argtypes = [c.c_void_p, c.c_char_p, c.c_int]
    x.XSendEvent.argtypes = [c.c_void_p, c.c_ulong, c.c_int, c.c_long, c.POINTER(_XEvent)]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [c.c_void_p]
    return x


def create_window_manager_atoms(display_name):
    """Creates the atoms a window manager would have created. JUCE looks up
    WM_DELETE_WINDOW without creating it, so on a bare X server the first
    JUCE window would never learn to close on request."""
    x = _xlib()
    d = x.XOpenDisplay(display_name.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display_name}")
    for name in (b"WM_PROTOCOLS", b"WM_DELETE_WINDOW", b"WM_TAKE_FOCUS", b"_NET_WM_PING"):
        x.XInternAtom(d, name, 0)
    x.XFlush(d)
    x.XCloseDisplay(d)


def selection_owner(display_name, selection):
    """The window owning an X selection, or 0 when nobody does."""
    x = _xlib()
    x.XGetSelectionOwner.restype = c.c_ulong
    x.XGetSelectionOwner.argtypes = [c.c_void_p, c.c_ulong]
    d = x.XOpenDisplay(display_name.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        return x.XGetSelectionOwner(d, x.XInternAtom(d, selection.encode(), 0))
    finally:
        x.XCloseDisplay(d)


def close_window(display_name, window):
    """Asks a window to close the way a window manager's close button does
    (WM_DELETE_WINDOW), so the program runs its normal close path; xdotool's
    windowclose would destroy the window under it instead."""
    x = _xlib()
    d = x.XOpenDisplay(display_name.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        if not x.XSendEvent(d, window, 0, 0, c.byref(ev)):
            raise RuntimeError("XSendEvent failed")
        x.XFlush(d)
    finally:
        x.XCloseDisplay(d)
