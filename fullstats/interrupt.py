"""The signals that end the command (Ctrl-C, a batch system's SIGTERM, a terminal's SIGHUP). They
are blocked in every thread (and so in every process the command starts) from the command's first
line on and taken by a thread of its own with sigwait: never raised inside whatever the command's
thread happens to run (a lazy import, a weakref callback, the framework, a Dask cluster starting),
where Python may swallow them. The command's thread looks at them where it can stop (`check`). If
it has not ended the run within GRACE_S, or at a second signal, the run is ended from here: what it
was writing removed, its processes killed, the line said, exit 128 + the signal. A run on the pool
hands them to the runner, whose own parent holds them (fullstats/engine/interrupt.h)."""

from __future__ import annotations

import os
import signal
import sys
import threading
from contextlib import contextmanager

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
GRACE_S = 0.5  # for the command's thread to stop on its own (a Dask cluster closes in about that)


class Interrupted(KeyboardInterrupt):
    """A signal of SIGNALS heard before the run is handed over (`signal`, its number)."""

    def __init__(self, sig: int):
        super().__init__(sig)
        self.signal = sig


def status_of(sig: int) -> int:
    """As the engine's interrupted_status: the shell's status of a process killed by `sig`."""
    return 128 + sig


def interrupted_by(sig: int) -> str:
    """As the engine's interrupted_by: the first words of the interrupted run's line."""
    return "interrupted" if sig == signal.SIGINT else f"interrupted by {signal.Signals(sig).name}"


class CtrlC:
    def __init__(self, last_words=None):
        """`last_words()`: the lines that an interrupted run says, without "fullstats: "."""
        self.heard = signal.SIGINT
        self.signals: set[int] = set()
        self.last_words = last_words or (lambda: [f"{interrupted_by(self.heard)}; nothing written"])
        self.asked = threading.Event()
        self.lock = threading.RLock()  # a commit against an end from here, and the line said once
        self.committed = False
        self.said = False
        self.undo: dict[int, object] = {}  # what an end from here removes: pure Python, no framework
        self.hush: dict[int, object] = {}  # what keeps the run's processes from being started again
        self.native = None  # the engine's CtrlC of a run in this process (on Dask), which hears it from here
        self.ended = None  # the status to exit with if it is ended from here, once not the signal's

    def start(self) -> None:
        """Before anything else: the threads and processes started from now on inherit the mask."""
        self.signals = block()
        if not self.signals:
            return  # started with them ignored: they stay so
        keep_orphans()
        threading.Thread(target=self._watch, name="fullstats-ctrl-c", daemon=True).start()

    def _watch(self) -> None:
        self.heard = signal.sigwait(self.signals)
        self.asked.set()
        with self.lock:  # against hand_to: the engine hears it, or the run is never handed to it
            if self.native is not None:
                self.native.ask(self.heard)
        grace = threading.Timer(GRACE_S, self.end_here)
        grace.daemon = True
        grace.start()
        signal.sigwait(self.signals)
        self.end_here()

    def check(self) -> None:
        if self.asked.is_set():
            raise Interrupted(self.heard)

    def status(self) -> int:
        """The status of an end from here."""
        return status_of(self.heard) if self.ended is None else self.ended

    def hand_back(self, status: int, complete: bool) -> None:
        """The engine's run has ended with `status` and said what it had to: from here a Ctrl-C
        only ends what is left (a cluster closing), changes nothing of a complete run, and a
        failed one still exits with its failure."""
        with self.lock:
            self.native = None
            self.committed = complete
            self.ended = status
            self.last_words = lambda: []

    def hand_to(self, native: Native) -> None:
        """From here on the engine's run (`native`, its CtrlC) decides what Ctrl-C undoes and says;
        after a Ctrl-C heard before, the run is not handed over, and what ends it here says its
        line once."""
        with self.lock:
            self.check()
            self.native = native

    def on_end(self, undo, before_kill: bool = False) -> int:
        """`undo()` runs if the run is ended from here, after its processes are killed (or before,
        to keep them from being started again); gives the handle to take it back."""
        with self.lock:
            (self.hush if before_kill else self.undo)[id(undo)] = undo
            return id(undo)

    def drop(self, handle: int) -> None:
        with self.lock:
            self.undo.pop(handle, None)
            self.hush.pop(handle, None)

    def kill(self) -> None:
        """The run's processes ended, none started again."""
        with self.lock:
            for hush in list(self.hush.values()):
                try:
                    hush()
                except Exception:  # noqa: BLE001 - the processes go all the same
                    pass
            kill_children()

    @contextmanager
    def commit(self):
        """The results put in place, or not at all: once in place the run is complete, and a
        Ctrl-C then changes nothing."""
        with self.lock:
            self.check()
            yield
            self.committed = True

    def say_once(self, lines: list[str]) -> None:
        """The run's last lines: what a thread still unwinding or the exit would say after them (a
        finalizer of Dask's, Python's resource tracker) goes nowhere, as after the engine's."""
        with self.lock:
            if not self.said:
                self.said = True
                print("".join(f"fullstats: {line}\n" for line in lines), end="", file=sys.stderr, flush=True)
                null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
                os.dup2(null, sys.stderr.fileno())
                os.close(null)

    def end_here(self) -> None:
        with self.lock:
            if self.native is not None:
                # the engine's undo steps after the processes are ended, then those here
                if not self.native.end(self.kill):
                    return  # complete: the command's thread finishes in a moment
                self.said = True
            elif self.committed:
                return
            else:
                self.kill()  # first: its workers may still be writing what is undone next
            # the latest first, as the command's own unwinding would: the output's lock goes last
            for undo in reversed(list(self.undo.values())):
                try:
                    undo()
                except Exception:  # noqa: BLE001 - the others still go, and the exit
                    pass
            self.say_once(self.last_words())
            self.exit(self.status())

    def exit(self, code: int) -> None:
        """The process's end, without the framework's teardown (which can outlast a Ctrl-C)."""
        with self.lock:
            sys.stdout.flush()
            sys.stderr.flush()
            if code in map(status_of, SIGNALS):
                kill_children(trackers=True)
            else:
                stop_resource_tracker()
            os._exit(code)

    def interrupted(self) -> int:
        """The command's own end of an interrupted run, once it has stopped its work."""
        with self.lock:
            self.kill()  # first: a process of the run says nothing after the line
            self.say_once(self.last_words())
        return status_of(self.heard)


class Native:
    """The engine's CtrlC of a run in this process (fullstats/engine/interrupt.h), as the watcher thread
    reaches it: through ctypes alone, made on the command's thread. Through cppyy, a call from
    the watcher entered the framework's interpreter while the command's thread was in it, and
    the command crashed or hung."""

    def __init__(self, ctrl_c, address: int, libraries: list[str]):
        import ctypes

        self.ctrl_c = ctrl_c  # the engine's object, alive as long as this
        self.address = ctypes.c_void_p(address)
        engine = next(lib for lib in map(ctypes.CDLL, libraries) if hasattr(lib, "vostrel_end_steps"))
        self.callback = ctypes.CFUNCTYPE(None)
        self._ask, self._end = engine.vostrel_ask, engine.vostrel_end_steps
        self._ask.argtypes, self._ask.restype = [ctypes.c_void_p, ctypes.c_int], None
        self._end.argtypes, self._end.restype = [ctypes.c_void_p, self.callback], ctypes.c_int

    def ask(self, sig: int) -> None:
        self._ask(self.address, sig)

    def end(self, first) -> bool:
        """The run's end from here: `first()`, its undo steps, its line; False when it is complete.
        The interpreter lock is let go meanwhile (ctypes), for the run's lock it waits for."""
        def guarded():
            try:
                first()
            except Exception:  # noqa: BLE001 - the undo steps still go
                pass

        return bool(self._end(self.address, self.callback(guarded)))


def block() -> set[int]:
    """The signals of SIGNALS held pending for whoever takes them (the watcher, or the runner after
    exec, which inherits the mask and what is pending); those ignored when the command started (in
    the background, under nohup) stay so, and are not given."""
    heard = {s for s in SIGNALS if signal.getsignal(s) is not signal.SIG_IGN}
    signal.pthread_sigmask(signal.SIG_BLOCK, heard)
    return heard


def pending() -> None:
    """For a command with no watcher: a signal held pending is taken here."""
    heard = block()
    if heard and (taken := signal.sigtimedwait(heard, 0)):
        raise Interrupted(taken.si_signo)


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


def keep_orphans() -> None:
    """A process of the run whose parent ended (a Dask worker whose nanny closed first) stays this
    process's, so that an end from here still finds it."""
    import ctypes

    PR_SET_CHILD_SUBREAPER = 36
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # not Linux: the children found are those still below it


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
