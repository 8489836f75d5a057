"""A chunk whose Dask workers all died running it, run again in a process of its own on the
command's machine: whether the file itself kills the process that reads it, or the workers were
ended from outside. `python -m fullstats.witness FILE FIRST END LIBRARY...`; exits 0 when the
chunk ran, dies by the module's crash when the file crashes it."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import time

from .build import TOP

TIMEOUT_S = 600  # a chunk is at most a few seconds of work; this is a process that hangs
CRASHES = {signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT}


def verdict(filename: str, first: int, end: int, libraries: list[str], between) -> tuple[str, str]:
    """("file", why) when the chunk crashes here too; ("run", what was seen) otherwise.
    `between()` is called while it runs (Ctrl-C)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(TOP), os.environ.get("PYTHONPATH", "")])}
    with tempfile.TemporaryFile() as err:  # not a pipe: the framework's lines about a bad file could fill it
        proc = subprocess.Popen([sys.executable, "-m", "fullstats.witness", filename, str(first), str(end),
                                 *libraries], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                env=env, cwd=TOP)
        code = wait(proc, between)
        err.seek(0)
        said = err.read().decode(errors="replace").strip()
    if code is None:
        return "run", f"run again here, it did not end within {TIMEOUT_S} s"
    if code < 0 and -code in CRASHES:
        return "file", (f"the module crashes on it: it killed every worker that read it, and a process of its own "
                        f"here too ({signal.Signals(-code).name})")
    if code == 0:
        return "run", "run again here, it completes"
    last = said.splitlines()[-1] if said else ""
    return "run", f"run again here, it could not tell (exit status {code}{': ' + last if last else ''})"


def wait(proc, between) -> int | None:
    """Its exit status, or None when it had to be killed for taking too long."""
    try:
        deadline = time.monotonic() + TIMEOUT_S
        while proc.poll() is None:
            if time.monotonic() > deadline:
                return None
            between()
            time.sleep(0.05)
        return proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def main(argv: list[str]) -> int:
    filename, first, end, *libraries = argv
    from . import task

    ROOT = task.load(libraries, "the command's machine")
    ROOT.vostrel_impl.analyse_chunk_for(task.job(ROOT, "witness", filename, int(first), int(end)))
    return 0


if __name__ == "__main__":
    sys.stdout.flush()
    os._exit(main(sys.argv[1:]))
