"""One command at a time on a results file. A command that finds its --output (or --merge OUT)
being written by another is refused at once with a line naming that one, and changes nothing; the
one at work finishes with its own results in place. The lock goes with its command however it
ends, and a lock file that is no lock of this command stays as it is."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from fullstats import lock
from support.files import make_samples
from support.processes import Command, cluster
from support.runs import fullstats, same_results
from support.places import TOP
from support.waits import readline_within

@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("one-output"), (71, 72))


@pytest.fixture(scope="module")
def alone(samples, tmp_path_factory):
    """The results of the first command when nothing else runs."""
    out = tmp_path_factory.mktemp("alone") / "r.root"
    fullstats(*samples, "--threads", 2, "--output", out)
    return out


def holding(samples, c, out):
    """A command that holds `out` while it waits for the cluster's first worker."""
    first = Command(*samples, *c.options, "--wait-workers", 120, "--output", out)
    deadline = time.monotonic() + 120
    while f"process {first.proc.pid} " not in read_text(lock.path_of(str(out))):
        assert first.proc.poll() is None and time.monotonic() < deadline, first.lines[-5:]
        time.sleep(0.02)
    return first


def read_text(path) -> str:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@pytest.mark.parametrize("second", ["a run", "a merge"])
def test_a_second_command_on_the_same_output_is_refused(ROOT, samples, alone, tmp_path, second):
    out = tmp_path / "r.root"
    parts = [tmp_path / f"part{k}.root" for k in (1, 2)]
    for sample, part in zip(samples, parts):
        fullstats(sample, "--threads", 1, "--output", part)
    with cluster(tmp_path) as c:
        first = holding(samples, c, out)
        args = ["--merge", out, *parts] if second == "a merge" else [samples[0], "--threads", 1, "--output", out]
        refused = fullstats(*args, check=False)
        assert refused.returncode == 1 and first.proc.poll() is None, refused.stderr[-3000:]
        line = refused.stderr.strip().splitlines()[-1]
        assert line == (f"fullstats: --output {out} is being written by process {first.proc.pid} on {os.uname().nodename}:"
                        f" fullstats {samples[0]} {samples[1]} --scheduler {c.address} --credentials {c.credentials}"
                        f" --wait-workers 120 --output "
                        f"{out}; wait for it to end, or give another --output; nothing written"), line
        assert not out.exists() and not os.path.exists(f"{out}.part")
        c.add_worker()
        done = first.finish()
    assert done.returncode == 0, done.stderr[-3000:]
    same_results(ROOT, out, alone)
    assert not os.path.exists(lock.path_of(str(out))) and not os.path.exists(f"{out}.part")


def test_ctrl_c_takes_the_lock_away(samples, tmp_path):
    out = tmp_path / "r.root"
    with cluster(tmp_path) as c:
        first = holding(samples, c, out)
        first.proc.send_signal(signal.SIGINT)
        done = first.finish()
    assert done.returncode == 130, done.stderr[-3000:]
    assert not os.path.exists(lock.path_of(str(out))) and not out.exists()


def test_a_command_killed_leaves_a_lock_the_next_takes_over(ROOT, samples, alone, tmp_path):
    out = tmp_path / "r.root"
    with cluster(tmp_path) as c:
        first = holding(samples, c, out)
        first.proc.kill()
        first.finish()
    assert os.path.exists(lock.path_of(str(out)))  # the kernel dropped the lock, not the file
    fullstats(*samples, "--threads", 2, "--output", out)
    same_results(ROOT, out, alone)
    assert not os.path.exists(lock.path_of(str(out)))


@pytest.mark.parametrize("what", ["a file of the user's", "an empty file", "an input"])
def test_a_lock_file_that_is_no_lock_stays_as_it_is(samples, tmp_path, what):
    out = tmp_path / "r.root"
    path = lock.path_of(str(out))
    text = {"a file of the user's": b"my notes\n", "an empty file": b"",
            "an input": open(samples[0], "rb").read()}[what]
    with open(path, "wb") as f:
        f.write(text)
    before = os.stat(path).st_mtime_ns
    files = [*samples, path] if what == "an input" else samples
    done = fullstats(*files, "--threads", 1, "--output", out, check=False)
    assert done.returncode == 1 and not out.exists(), done.stderr[-3000:]
    assert done.stderr.strip().splitlines()[-1] == (
        f"fullstats: --output {out}: {path} exists and is no lock file of this command; remove it or give another "
        "--output; nothing written")
    assert open(path, "rb").read() == text and os.stat(path).st_mtime_ns == before


def test_commands_on_one_output_one_after_another_each_put_their_own(ROOT, samples, alone, tmp_path):
    """The lock of a command that ended is no obstacle: a rerun replaces the results."""
    out = tmp_path / "r.root"
    fullstats(samples[0], "--threads", 1, "--output", out)
    fullstats(*samples, "--threads", 2, "--output", out)
    same_results(ROOT, out, alone)
    assert os.listdir(tmp_path) == ["r.root"]


def test_a_holder_that_has_just_taken_the_lock_is_named(samples, tmp_path):
    """Between taking the lock and writing its mark, a command holds an empty lock file: a second
    command started with it waits for the mark and names the holder, not "another command"."""
    import subprocess
    import sys

    out = tmp_path / "r.root"
    path = lock.path_of(str(out))
    holder = subprocess.Popen([sys.executable, "-c", f"""
import fcntl, os, sys, time
fd = os.open({path!r}, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.readline()
time.sleep(0.3)
os.pwrite(fd, b"{lock.MARK}: process 4242 on elsewhere: fullstats something\\n", 0)
time.sleep(30)
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert readline_within(holder.stdout, what="word of the holder") == "held\n"
        holder.stdin.write("go\n")
        holder.stdin.flush()
        refused = fullstats(samples[0], "--threads", 1, "--output", out, check=False)
    finally:
        holder.kill()
        holder.wait()
    assert refused.returncode == 1, refused.stderr[-3000:]
    assert refused.stderr.strip().splitlines()[-1] == (
        f"fullstats: --output {out} is being written by process 4242 on elsewhere: fullstats something; wait for "
        "it to end, or give another --output; nothing written")


HOLD = """
import sys
sys.path.insert(0, sys.argv[1])
from fullstats import lock
with lock.held(sys.argv[2], "fullstats test"):
    pass
"""


def test_the_lock_file_is_unlinked_while_it_is_still_held(tmp_path):
    """A command that opened the lock file as its holder let it go takes it only once it is gone,
    and makes a new one: no second process ever locks the old file in between. The kernel's order
    of the holder's calls, under strace: the file unlinked, then its descriptor closed."""
    if not shutil.which("strace"):
        pytest.skip("no strace here: Debian's package strace")
    out, trace = tmp_path / "r.root", tmp_path / "trace"
    done = subprocess.run(["strace", "-e", "trace=openat,flock,unlink,close", "-o", trace, sys.executable, "-c", HOLD,
                           TOP, out], capture_output=True, text=True, timeout=120)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip(f"strace cannot trace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr[-3000:]
    calls = trace.read_text().splitlines()
    path = re.escape(lock.path_of(str(out)))
    opened = [(k, int(m[1])) for k, line in enumerate(calls) if (m := re.search(rf'openat\(.*"{path}".* = (\d+)$', line))]
    assert len(opened) == 1, calls
    at, fd = opened[0]
    # the lock's own calls from its opening on: its descriptor's, and the file's unlink
    own = re.compile(rf'^(flock\({fd}, LOCK_EX\|LOCK_NB\)|unlink\("{path}"\)|close\({fd}\))\s*= 0$')
    steps = [m[1].split("(")[0] for line in calls[at + 1:] if (m := own.match(line))]
    assert steps[:3] == ["flock", "unlink", "close"], calls[at:]
