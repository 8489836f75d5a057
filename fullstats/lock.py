"""One command at a time on a results file: a run or a merge holds OUT.lock from its start until
it ends, so that two commands given the same --output never write each other's OUT.part nor put
each other's half-written file in place. A second command is refused with a line naming the first.

The lock is flock(2) on the file, which the kernel drops with the process however it ends; the
file itself is removed at a normal end and after Ctrl-C, and a kill -9 leaves it behind unlocked,
to be taken over by the next command."""

from __future__ import annotations

import errno
import fcntl
import os
import stat
import socket
import threading
import time
from contextlib import contextmanager

SUFFIX = ".lock"
MARK = "fullstats lock"  # the first words of every lock file this command writes
MARK_WAIT_S = 1.0  # for a holder that has just taken the lock to write its mark


class Busy(Exception):
    """The results file is another command's, or its lock file is no lock; the message says which."""


def path_of(output: str) -> str:
    return f"{output}{SUFFIX}"


def holder(fd: int) -> str:
    os.lseek(fd, 0, os.SEEK_SET)
    return os.read(fd, 4096).decode("utf-8", "replace")


def marked_holder(fd: int) -> str:
    """The mark of the command that holds the lock: one that has just taken it writes its mark a
    moment later, and a second command started with it would otherwise name nobody."""
    deadline = time.monotonic() + MARK_WAIT_S
    while not (who := holder(fd)).startswith(MARK) and time.monotonic() < deadline:
        time.sleep(0.01)
    return who


def claimed(output: str, command_line: str) -> int | None:
    """The lock of `output` taken and marked with this command: its descriptor, or None where no
    results file can be written either (the run's own checks then say why)."""
    path = path_of(output)
    fd = take(path, output)
    if fd is None:
        return None
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, f"{MARK}: process {os.getpid()} on {socket.gethostname()}: {command_line}\n".encode(), 0)
    except OSError as exc:
        os.unlink(path)  # still held: nobody else has it open as theirs
        os.close(fd)
        raise Busy(f"--output {output}: cannot write its lock file {path}: {exc.strerror}") from None
    return fd


@contextmanager
def held(output: str, command_line: str, ctrl_c=None):
    """The lock of `output` for the block; with `ctrl_c` (an interrupt.CtrlC) its file is removed
    also when the run is ended from Ctrl-C's own thread."""
    fd = claimed(output, command_line)
    if fd is None:
        yield
        return
    once = threading.Lock()  # the command's thread and Ctrl-C's may both end it

    def remove():
        if once.acquire(blocking=False):
            release(output, fd)

    handle = ctrl_c.on_end(remove) if ctrl_c else None
    try:
        yield
    finally:
        if handle is not None:
            ctrl_c.drop(handle)
        remove()


def release(output: str, fd: int) -> None:
    try:
        os.unlink(path_of(output))  # first, while held: a command that opened it meanwhile sees it gone
    except OSError:
        pass
    os.close(fd)


def not_a_lock(fd: int) -> str:
    """Why the file open at `fd` cannot be a lock of this command: one of another kind, or another
    user's, which could be anything (and reading a FIFO waits for ever); empty when it can."""
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode):
        return "is no regular file"
    if st.st_uid != os.geteuid():
        return f"belongs to another user (uid {st.st_uid})"
    return ""


def take(path: str, output: str) -> int | None:
    """An open descriptor of the lock file, locked; the file at `path` is the one locked. A file
    there that this command did not write is nobody's lock, and stays as it is. None where no file
    can be made (no such folder, not writable, the output a folder)."""
    if os.path.isdir(output):
        return None
    while True:
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            fd, made = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o644), True
        except FileExistsError:
            try:
                fd, made = os.open(path, flags), False
            except FileNotFoundError:
                continue  # removed by its holder meanwhile
            except OSError as exc:
                why = "is a symbolic link" if exc.errno == errno.ELOOP else f"cannot be opened: {exc.strerror}"
                raise Busy(f"--output {output}: {path} {why}; it is left as it is: remove it or give another "
                           "--output") from None
            if why := not_a_lock(fd):
                os.close(fd)
                raise Busy(f"--output {output}: {path} {why}; it is left as it is: remove it or give another "
                           "--output")
        except (FileNotFoundError, NotADirectoryError, PermissionError, IsADirectoryError):
            return None
        except OSError as exc:
            raise Busy(f"--output {output}: cannot make its lock file {path}: {exc.strerror}") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            who = marked_holder(fd)
            os.close(fd)
            who = who.strip().removeprefix(f"{MARK}: ") if who.startswith(MARK) else "another command"
            raise Busy(f"--output {output} is being written by {who}; wait for it to end, or give another "
                       "--output") from None
        except OSError as exc:
            os.close(fd)
            raise Busy(f"--output {output}: cannot lock {path}: {exc.strerror}") from None
        try:
            same = os.fstat(fd).st_ino == os.stat(path).st_ino
        except FileNotFoundError:
            same = False
        if not same:  # removed by its holder while this one waited: take the new one
            os.close(fd)
            continue
        if not made and not holder(fd).startswith(MARK):
            os.close(fd)
            raise Busy(f"--output {output}: {path} exists and is no lock file of this command; remove it or "
                       "give another --output")
        return fd
