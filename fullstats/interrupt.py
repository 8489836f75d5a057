"""The signals that end the command (Ctrl-C, a batch system's SIGTERM, a terminal's SIGHUP), taken
by the engine (fullstats/engine/interrupt.h) from the command's start on: its grace, its exit
statuses, its undo steps and its line. They are blocked in every thread (and so in every process
the command starts) from the command's first line on, never raised inside whatever the command's
thread happens to run (a lazy import, a weakref callback, the framework, a Dask cluster starting),
where Python may swallow them. From `hold()` on, this process's parent holds them and hands them
to the run (this process), a run on the pool to the runner that takes its place. Here the front
only adds its own undo steps (its lock, a cluster's folder and processes) and looks at the signal
where it can stop (`check`)."""

from __future__ import annotations

import ctypes
import itertools
import os
import signal
import sys
from contextlib import contextmanager

from . import engine_header


def stop_signals() -> tuple[signal.Signals, ...]:
    """The signals that end a run, as the engine states them (kStopSignals), read from its header:
    they are blocked at the command's first line, before any library of the engine can be loaded."""
    import re

    listed = re.search(r"constexpr int kStopSignals\[\] = \{([^}]*)\};", engine_header("interrupt.h"))[1]
    return tuple(signal.Signals[name.strip()] for name in listed.split(","))


SIGNALS = stop_signals()

STEP = ctypes.CFUNCTYPE(None)
HALT = ctypes.CFUNCTYPE(None, ctypes.c_int)
FORK = ctypes.CFUNCTYPE(ctypes.c_int)


class Interrupted(KeyboardInterrupt):
    """A signal of SIGNALS heard where the front looks (its number, the argument)."""


class CtrlC:
    """The engine's CtrlC of this process, through ctypes alone (fullstats/engine/ctrl_c.C): a
    second thread (the engine's, hearing a signal) may call back into Python at any moment, and
    through cppyy it entered the framework's interpreter while the command's thread was in it."""

    def __init__(self, library: str):
        lib = ctypes.CDLL(library)
        for name, args, result in (("vostrel_ctrl_c", [], ctypes.c_void_p),
                                   ("vostrel_hold_signals", [FORK], ctypes.c_int),
                                   ("vostrel_hear", [ctypes.c_void_p, ctypes.c_int], None),
                                   ("vostrel_take", [ctypes.c_void_p, ctypes.c_int], None),
                                   ("vostrel_hand_over", [ctypes.c_int], None),
                                   ("vostrel_asked", [ctypes.c_void_p], ctypes.c_int),
                                   ("vostrel_on_end", [ctypes.c_void_p, STEP], ctypes.c_int),
                                   ("vostrel_drop", [ctypes.c_void_p, ctypes.c_int], None),
                                   ("vostrel_halt_with", [ctypes.c_void_p, HALT], None),
                                   ("vostrel_interrupted", [ctypes.c_void_p], ctypes.c_int),
                                   ("vostrel_ended", [ctypes.c_void_p, ctypes.c_int], None)):
            getattr(lib, name).argtypes, getattr(lib, name).restype = args, result
        self.lib = lib
        self.address = lib.vostrel_ctrl_c()
        self.fd = -1  # the pipe the signals come through, once held
        self.heard_here = False  # the engine's thread hears them here; else the runner will
        self.steps: dict[int, object] = {}  # the callbacks the engine may call, alive while it may
        self.hush: dict[int, object] = {}  # what keeps the run's processes from being started again
        self.hushes = itertools.count(-1, -1)
        self.halt = HALT(self.halted)
        lib.vostrel_halt_with(self.address, self.halt)

    def hold(self, hear: bool) -> None:
        """Before any thread starts: this process's parent holds the signals from here on (this
        process goes on as its child), heard here by a thread of the engine's (`hear`) or handed
        to the runner that takes this process's place. The parent is the command's process that
        users see: what names it (the output's lock) is made before."""
        self.fork = FORK(os.fork)
        self.fd = self.lib.vostrel_hold_signals(self.fork)
        self.heard_here = hear
        if hear:
            self.lib.vostrel_hear(self.address, self.fd)

    def hand_over(self) -> None:
        """To the runner about to take this process's place: the pipe, left open across exec and
        named in its environment."""
        self.lib.vostrel_hand_over(self.fd)

    def asked(self) -> int:
        """The signal that asked the run to stop, 0 while none has."""
        if not self.heard_here:
            self.lib.vostrel_take(self.address, self.fd)
        return self.lib.vostrel_asked(self.address)

    def check(self) -> None:
        if heard := self.asked():
            raise Interrupted(heard)

    def on_end(self, undo, before_kill: bool = False) -> int:
        """`undo()` runs if the run is ended from the engine's thread, after its processes are
        killed (or before, to keep them from being started again); gives the handle to take it
        back."""
        if before_kill:
            handle = next(self.hushes)
            self.hush[handle] = undo
            return handle
        step = STEP(guarded(undo))
        handle = self.lib.vostrel_on_end(self.address, step)
        self.steps[handle] = step
        return handle

    def drop(self, handle: int) -> None:
        if handle in self.hush:
            self.hush.pop(handle)
            return
        self.lib.vostrel_drop(self.address, handle)  # waits for an end from the engine's thread under way
        self.steps.pop(handle, None)

    def kill(self, trackers: bool = False) -> None:
        """The run's processes ended, none started again: the run's halt, before its undo steps;
        Python's resource tracker too when the process ends right after (`kill_children`)."""
        for hush in list(self.hush.values()):
            guarded(hush)()
        kill_children(trackers)

    def halted(self, last: int) -> None:
        """The engine's halt: `kill`; Python's resource tracker too the last time, as the process
        ends right after."""
        guarded(lambda: self.kill(trackers=bool(last)))()

    def interrupted(self) -> int:
        """The command's own end of an interrupted run, once it has stopped its work: its processes
        killed, the line said; the status to exit with."""
        return self.lib.vostrel_interrupted(self.address)

    def ended(self, status: int) -> None:
        """The command has said its end: a signal from here ends what is left, with `status`."""
        self.lib.vostrel_ended(self.address, status)

    def exit(self, code: int) -> None:
        """The process's end, without the framework's teardown (which can outlast a Ctrl-C)."""
        sys.stdout.flush()
        sys.stderr.flush()
        if self.asked():
            kill_children(trackers=True)
        else:
            stop_resource_tracker()
        os._exit(code)


def guarded(step):
    """`step` as the engine calls it: what it raises stays here, the steps after it still go."""

    def called() -> None:
        try:
            step()
        except Exception:  # noqa: BLE001
            pass

    return called


def block() -> set[int]:
    """The signals of SIGNALS held pending for whoever takes them (the parent that `CtrlC.hold`
    makes, which inherits the mask and what is pending); those ignored when the command started
    (in the background, under nohup) stay so."""
    heard = {s for s in SIGNALS if signal.getsignal(s) is not signal.SIG_IGN}
    signal.pthread_sigmask(signal.SIG_BLOCK, heard)
    return heard


@contextmanager
def deaf_python(folder: str):
    """An executable that runs this Python with Ctrl-C ignored, for the processes of a local
    cluster: a terminal's Ctrl-C reaches the whole process group, and a worker that heard it while
    starting would fail aloud, though the command ends them itself. The disposition of an ignored
    signal outlives exec, and Python then leaves it ignored. It is made anew in `folder` (the run's
    own) and run through this process's descriptor of it, checked: whoever renames or replaces the
    file meanwhile, what runs is what was written here."""
    import shlex
    import stat

    text = f"#!/bin/sh\ntrap '' INT\nexec {shlex.quote(sys.executable)} \"$@\"\n"
    path = os.path.join(folder, "python-ctrl-c-ignored")
    out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o700)
    with os.fdopen(out, "w", encoding="utf-8") as f:
        f.write(text)
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)  # no writer left: exec would find it busy
    try:
        st = os.fstat(fd)
        if st.st_uid != os.geteuid() or st.st_mode & 0o022 or not stat.S_ISREG(st.st_mode) \
                or os.pread(fd, len(text) + 1, 0) != text.encode():
            raise OSError(f"{path} was replaced as it was made: another user can write {folder}")
        yield f"/proc/{os.getpid()}/fd/{fd}"
    finally:
        os.close(fd)


def kill_children(trackers: bool = False) -> None:
    """Every process this one started, and theirs: stopped first, so that none starts another while
    the rest are found (a Dask nanny starting its worker), then killed. Python's resource tracker is
    left for the very end (`trackers`): killed while the run unwinds, it is started anew by what the
    unwinding frees, and says so."""
    import psutil

    me = psutil.Process()
    stopped: dict[int, psutil.Process] = {}
    for _ in range(10):
        found = [p for p in me.children(recursive=True) if p.pid not in stopped and (trackers or not tracker(p))]
        if not found:
            break
        for p in found:
            try:
                p.suspend()
            except psutil.Error:
                pass
            stopped[p.pid] = p
    for p in stopped.values():
        try:
            p.kill()
        except psutil.Error:
            pass


def start_resource_tracker() -> None:
    """Python's resource tracker, which a local cluster's processes need, started with Ctrl-C left
    blocked. Multiprocessing blocks SIGINT around the tracker's spawn and then unblocks it in the
    thread that spawned it, blocked before or not; that thread, even one of its own that ends
    right after, would take a Ctrl-C away from the interrupt thread's sigwait meanwhile (seen in
    /proc and under strace). Without the block and unblock, the tracker inherits this process's
    mask, SIGINT blocked, and ignores the signal itself once it runs."""
    from multiprocessing import resource_tracker

    saved = getattr(resource_tracker, "_HAVE_SIGMASK", None)
    resource_tracker._HAVE_SIGMASK = False
    try:
        resource_tracker.ensure_running()
    finally:
        resource_tracker._HAVE_SIGMASK = saved


def stop_resource_tracker() -> None:
    """Python's resource tracker, started by a local Dask cluster, would notice this process's end
    only after it: stopped and waited for first, so that no process of the run outlives the run."""
    tracking = sys.modules.get("multiprocessing.resource_tracker")
    stop = getattr(getattr(tracking, "_resource_tracker", None), "_stop", None)
    if stop:
        try:
            stop()
        except Exception:  # noqa: BLE001 - the exit goes on; the tracker then ends on its own
            pass


def tracker(p) -> bool:
    import psutil

    try:
        return any("multiprocessing.resource_tracker" in part for part in p.cmdline())
    except psutil.Error:
        return False
