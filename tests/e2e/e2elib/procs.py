"""Starts the processes of a run and makes sure every one of them ends.

Each child gets its own process group (so its children go with it) and is
told by the kernel to die with this script (PR_SET_PDEATHSIG), so nothing is
left behind even when the script itself is killed without a chance to clean
up. Normal exits, failures and SIGTERM/SIGINT/SIGHUP run stop_all().
"""

import atexit
import ctypes
import os
import queue
import signal
import subprocess
import threading
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Processes:
    def __init__(self, log_dir):
        self.log_dir = log_dir
        os.makedirs(log_dir, exist_ok=True)
        self.children = []  # (name, Popen, after_exit)
        self.base_env = dict(os.environ)
        atexit.register(self.stop_all)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, _frame):
        self.stop_all()
        raise SystemExit(128 + signum)

    def log_path(self, name):
        return os.path.join(self.log_dir, f"{name}.log")

    def start(self, name, argv, env=None, stdin=None, stdout=None, pass_fds=(), after_exit=None):
        """Starts argv; stderr (and stdout unless given) go to <log_dir>/<name>.log.
        after_exit runs once the process has ended, before older ones are stopped."""
        log = open(self.log_path(name), "ab")
        log.write(f"$ {' '.join(argv)}\n".encode())
        log.flush()
        proc = subprocess.Popen(
            argv,
            env=env if env is not None else self.base_env,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            stdout=stdout if stdout is not None else log,
            stderr=log,
            start_new_session=True,
            preexec_fn=_die_with_parent,
            pass_fds=pass_fds,
        )
        log.close()
        self.children.append((name, proc, after_exit))
        return proc

    def send(self, proc, sig):
        """Sends sig to the process group of proc while its leader is not yet
        reaped (after that the group id could belong to someone else)."""
        if proc.returncode is None:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                pass

    def stop(self, proc, timeout=10.0, sig=signal.SIGTERM):
        """Asks the process (group) to end, kills it after timeout; returns its exit code."""
        if proc.poll() is None:
            self.send(proc, sig)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.send(proc, signal.SIGKILL)
                proc.wait(5)
        return proc.returncode

    def stop_all(self):
        """Ends every child, newest first, so clients go before the servers they use."""
        while self.children:
            name, proc, after_exit = self.children.pop()
            try:
                self.stop(proc, timeout=3.0)
            except subprocess.TimeoutExpired:
                print(f"warning: {name} (pid {proc.pid}) did not end", flush=True)
            if after_exit is not None:
                after_exit()


def start_xvfb(procs, size="1920x1080x24"):
    """Starts Xvfb on a display number it picks itself; returns (proc, ':N')."""
    read_fd, write_fd = os.pipe()
    proc = procs.start("xvfb", ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size,
                                "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,))
    os.close(write_fd)
    number = b""
    with os.fdopen(read_fd, "rb") as r:
        number = r.readline().strip()
    if not number:
        raise RuntimeError("Xvfb did not report a display (see xvfb.log)")
    return proc, ":" + number.decode()


def start_jackd(procs, env, rate=48000, period=512):
    """Starts a dummy-driver JACK server named by env['JACK_DEFAULT_SERVER'] and waits for it.

    Synchronous mode (-S): every cycle waits until every client has finished,
    so a client that is late on a busy machine delays the graph instead of
    missing a cycle (in the default asynchronous mode a late client silently
    loses that cycle's input, which breaks any sample-exact comparison). The
    price is that a client killed with SIGKILL stalls each cycle up to the
    client timeout until the server drops it, about ten timeouts later, hence
    a short timeout."""
    name = env["JACK_DEFAULT_SERVER"]
    proc = procs.start("jackd", ["jackd", "-n", name, "-S", "-t", "500",
                                 "-d", "dummy", "-r", str(rate), "-p", str(period)], env=env,
                       after_exit=lambda: _remove_jack_leftovers(name))
    waited = subprocess.run(["jack_wait", "-s", name, "-w", "-t", "15"], env=env,
                            capture_output=True, text=True)
    if waited.returncode != 0 or proc.poll() is not None:
        raise RuntimeError(f"jackd did not start: {waited.stdout}{waited.stderr} (see jackd.log)")
    return proc


def _remove_jack_leftovers(server):
    """Deletes the semaphores and shared memory JACK leaves behind for a
    server name (killed clients never remove theirs); the name is this run's
    alone while its display exists."""
    for entry in os.listdir("/dev/shm"):
        if entry.startswith((f"jack_sem.{os.getuid()}_{server}_", f"jack_{server}_")):
            try:
                os.unlink(os.path.join("/dev/shm", entry))
            except OSError:
                pass


def wait_until(predicate, timeout, interval=0.1):
    """Polls predicate until it returns a true value (returned) or timeout passes (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)


class LineReader:
    """Collects the lines a child writes to a pipe, on a thread of its own."""

    def __init__(self, pipe):
        self.lines = queue.Queue()
        threading.Thread(target=self._read, args=(pipe,), daemon=True).start()

    def _read(self, pipe):
        for raw in pipe:
            self.lines.put(raw.decode(errors="replace").rstrip("\n"))
        self.lines.put(None)  # end of output

    def get(self, timeout):
        """The next line; None at end of output; raises queue.Empty after timeout."""
        return self.lines.get(timeout=timeout)

    def collect(self, first_timeout, settle):
        """Lines arriving within first_timeout, then within settle of each other."""
        got = []
        deadline = time.monotonic() + first_timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return got
            if line is None:
                return got
            got.append(line)
            deadline = time.monotonic() + settle
