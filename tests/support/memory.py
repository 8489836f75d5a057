"""A process run to its end with its peak resident memory, as the kernel counted it."""

from __future__ import annotations

import os
import resource
import signal
import subprocess
import tempfile
import time


def run_with_peak(args, address_space=8 << 30, timeout=600, **kw):
    """Runs `args`; gives (exit status, stdout, stderr, peak resident MB). Its address space is
    bounded, so that a run that grows with what it reads fails instead of taking the machine."""
    def bounded():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, resource.RLIM_INFINITY))

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(args, stdout=out, stderr=err, preexec_fn=bounded, **kw)
        deadline = time.monotonic() + timeout
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.kill(p.pid, signal.SIGKILL)
                pid, status, usage = os.wait4(p.pid, 0)
                break
            time.sleep(0.05)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        return p.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"), \
            usage.ru_maxrss / 1024
