"""The signals that end a run (Ctrl-C, a batch system's SIGTERM, a terminal's SIGHUP), at any moment:
each ends it the same way, with its own status and one line naming it and what was kept, and
leaves nothing but a valid checkpoint and whole copies, on every executor; the installed command
takes them from its first moments."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import psutil
import pytest

from support.files import toy
from support.places import TOP
from support.processes import alive, run_processes
from support.runs import COMMAND, ENV
from support.slurm import slurm  # noqa: F401 - the module's one SLURM

# the signal, the exit status, the first words of its line
SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "interrupted by SIGTERM"),
           (signal.SIGHUP, 129, "interrupted by SIGHUP")]
EXECUTORS = {"pool": ["--threads", 2], "serial": ["--serial"], "dask": ["--dask-workers", 2]}
LAUNCHER = TOP / ".venv" / "bin" / "fullstats"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Twelve files of 1000 events: several seconds of work, so that a signal sent once the first
    file is kept falls well inside the run."""
    where = tmp_path_factory.mktemp("signals")
    first = toy(where / "in-0.root", 1000, 57)
    paths = [first] + [where / f"in-{k}.root" for k in range(1, 12)]
    for path in paths[1:]:
        shutil.copyfile(first, path)
    return paths


def wait_for(condition, what: str, proc, timeout: float = 300):
    deadline = time.monotonic() + timeout
    while not condition():
        assert proc.poll() is None, f"the run ended before {what}: {proc.communicate()[1][-3000:]}"
        assert time.monotonic() < deadline, f"no {what} within {timeout} s"
        time.sleep(0.02)


def scraps(*folders) -> list[str]:
    """What an interrupted run must not leave: a lock, a temporary file, a scratch folder."""
    return sorted(str(p) for folder in folders if folder.exists() for p in folder.rglob("*")
                  if p.name.endswith((".lock", ".part")) or p.name.startswith(".fullstats-"))


@pytest.mark.parametrize("sig,status,words", SIGNALS, ids=[s.name for s, _, _ in SIGNALS])
@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_a_signal_mid_run_keeps_only_what_is_whole(inputs, tmp_path, executor, sig, status, words):
    """Sent once the checkpoint holds a file: the run ends with the signal's status and one line
    that says how many files the checkpoint keeps, which the same command then takes; the copies
    left are whole, and no lock, temporary file, scratch folder or process of the run is left."""
    out, slim, plots, ckpt = tmp_path / "out" / "r.root", tmp_path / "slim", tmp_path / "plots", tmp_path / "ckpt"
    out.parent.mkdir()
    where = [*EXECUTORS[executor], *(["--dask-scratch", tmp_path / "dask"] if executor == "dask" else [])]
    args = [*inputs, *where, "--chunk-entries", 100, "--slim", slim, "--checkpoint", ckpt, "--output", out,
            "--plots", plots]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = set()

    def kept():
        seen.update(run_processes(proc))
        return bool(list(ckpt.glob("*.checkpoint")))

    wait_for(kept, "file kept in the checkpoint", proc)
    seen.update(run_processes(proc))
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    ends = [line for line in err.splitlines() if "interrupted" in line]
    assert proc.returncode == status and len(ends) == 1, err[-3000:]
    assert ends[0].startswith(f"fullstats: {words}; no results written; "), ends[0]
    assert ends[0].endswith(f" of {len(inputs)} files kept in the checkpoint {ckpt}"), ends[0]
    kept_files = int(ends[0].split("; ")[-1].split(" ")[0])
    assert "Traceback" not in err and not out.exists() and not plots.exists()
    import uproot

    for copy in slim.glob("*.root"):  # whole: every entry of its input
        with uproot.open(copy) as f:
            assert f["qorselection/T_PFDump"].num_entries == 1000, copy
    assert not scraps(out.parent, slim, ckpt), scraps(out.parent, slim, ckpt)
    deadline = time.monotonic() + 30
    while alive(seen) and time.monotonic() < deadline:  # a worker's end is seen by its parent a moment later
        time.sleep(0.1)
    assert not alive(seen), "no process of the run is left"
    again = subprocess.run([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
    assert again.returncode == 0, again.stderr[-3000:]
    assert f"fullstats: {kept_files} of {len(inputs)} files taken from the checkpoint {ckpt}" in again.stderr


def blocked(pid) -> set[int]:
    """The signals that the process (or "PID/task/TID", its thread) blocks, from /proc."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            mask = int(next(line for line in f if line.startswith("SigBlk:")).split()[1], 16)
    except (OSError, StopIteration):
        return set()
    return {n for n in range(1, 65) if mask >> (n - 1) & 1}


def task_masks(pid: int) -> list[set[int]]:
    """The signals that each thread of the process blocks."""
    return [blocked(f"{pid}/task/{task}") for task in os.listdir(f"/proc/{pid}/task")]


@pytest.mark.parametrize("executor", list(EXECUTORS))
def test_the_process_that_takes_the_signals_writes_nothing(inputs, tmp_path, executor):
    """The framework sets SIGINT to ignored and back around each write of a file, dropping one
    pending in the process that writes: the command's own process (the one a user, a terminal or
    a batch system signals) takes them alone, on one thread, with no file open but its lock, while
    the run, its child, writes copies with every thread blocking them (on Dask as on the pool)."""
    out, copies = tmp_path / "r.root", tmp_path / "copies"
    proc = subprocess.Popen([*COMMAND, *map(str, [*inputs, *EXECUTORS[executor], "--chunk-entries", 20, "--slim", copies,
                                                  "--output", out, "--dask-scratch", tmp_path / "scratch"])],
                            cwd=TOP, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: any(copies.glob("*")), "a copy being written", proc)
        command = psutil.Process(proc.pid)
        [run] = command.children()
        stops = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        written = {f.path for f in command.open_files() if f.mode != "r"}
        assert command.num_threads() == 1 and written <= {f"{out}.lock"}, written
        assert all(stops <= mask for mask in task_masks(run.pid)), task_masks(run.pid)
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=120)
    assert proc.returncode == 143, err[-3000:]


@pytest.mark.parametrize("signals", [1, 2])
def test_signals_that_wait_for_the_runner_end_it_and_its_lock_goes(inputs, tmp_path, signals):
    """The front hands the signals' pipe to the runner that takes its place: what was sent as it
    did waits there, and the runner hears it at once. Two end it from the signals' thread, which
    left the output's lock behind when it came before the runner had registered it: made likely by
    a runner that shares one processor with a busy loop (7 times in 10 so, where a loaded machine
    showed it once in 80 runs)."""
    from fullstats import build

    runner = build.build(TOP / "build" / "fullstats", build.command_flags()).runner
    cpu = str(min(os.sched_getaffinity(0)))
    busy = subprocess.Popen(["taskset", "-c", cpu, sys.executable, "-c", "while True: pass"])
    try:
        for k in range(10):
            out = tmp_path / f"r{k}.root"
            lock_path = f"{out}.lock"
            lock_fd = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
            read, write = os.pipe()
            os.write(write, bytes([signal.SIGHUP] * signals))
            try:
                done = subprocess.run(["taskset", "-c", cpu, runner, f"--output={out}", f"--lock-fd={lock_fd}",
                                       f"--lock-path={lock_path}", "--", *map(str, inputs)],
                                      env={**ENV, "VOSTREL_SIGNALS_FD": str(read)},  # the engine's name for it
                                      pass_fds=(lock_fd, read), capture_output=True, text=True, timeout=120)
            finally:
                for fd in (lock_fd, read, write):
                    os.close(fd)
            said = done.stderr.splitlines()[-1:]
            assert (done.returncode, said) == (129, ["fullstats: interrupted by SIGHUP; nothing written"]), done.stderr
            assert not os.path.exists(lock_path) and not out.exists(), f"run {k}"
    finally:
        busy.kill()
        busy.wait()


@pytest.fixture(scope="module")
def results(inputs, tmp_path_factory):
    """Two results files of disjoint inputs, for a merge and a description."""
    where = tmp_path_factory.mktemp("results")
    made = [where / "a.root", where / "b.root"]
    for path, files in zip(made, (inputs[:1], inputs[1:2])):
        done = subprocess.run([*COMMAND, *map(str, [*files, "--threads", 1, "--output", path])], cwd=TOP, env=ENV,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-3000:]
    return made


# a command of each kind: its words, from the inputs, the results files and the test's folder
COMMANDS = {"run": lambda i, r, t: [*i, "--threads", 2, "--output", t / "r.root"],
            "merge": lambda i, r, t: ["--merge", t / "r.root", *r],
            "describe": lambda i, r, t: ["--describe", r[0]]}


@pytest.mark.parametrize("command,delay", [("run", d) for d in (0.0, 0.01, 0.03, 0.06, 0.1)] +
                         [(c, d) for c in ("merge", "describe") for d in (0.0, 0.05)])
@pytest.mark.parametrize("sig,status,words", SIGNALS, ids=[s.name for s, _, _ in SIGNALS])
def test_the_installed_command_takes_the_signals_from_its_start(inputs, results, tmp_path, sig, status, words,
                                                                command, delay):
    """The command blocks the signals before Python starts: one sent at any moment after that (while
    Python starts, imports, takes the lock, looks at the build, starts the runner) gives the
    command's line and status, never a traceback or a fatal error of Python's start-up."""
    proc = subprocess.Popen([str(LAUNCHER), *map(str, COMMANDS[command](inputs, results, tmp_path))], cwd=TOP,
                            env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for(lambda: {signal.SIGINT, signal.SIGTERM, signal.SIGHUP} <= blocked(proc.pid), "signals blocked", proc,
             timeout=30)
    time.sleep(delay)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    assert (proc.returncode, err.splitlines()) == (status, [f"fullstats: {words}; nothing written"]), err[-3000:]
    assert not (tmp_path / "r.root").exists() and not scraps(tmp_path)

def job_ended(slurm, job: str, timeout: float = 300) -> str:
    """The job's exit code as SLURM records it (status:signal), once it has ended."""
    deadline = time.monotonic() + timeout
    while job in slurm.jobs():
        assert time.monotonic() < deadline, f"job {job} still there after {timeout} s: {slurm.jobs()}"
        time.sleep(0.2)
    shown = slurm.client("scontrol", "show", "job", job).stdout
    return re.search(r"\bExitCode=(\S+)", shown).group(1)


def test_the_command_as_a_batch_job_ends_at_its_warning_and_goes_on_when_submitted_again(inputs, slurm, tmp_path):
    """The page's job line on a real SLURM: SIGTERM to the job's script, as `--signal=B:TERM@120`
    sends it before the time limit, ends the run with 143 and the line of what the checkpoint
    keeps; the same line submitted again takes those files and completes."""
    page = (TOP / "docs" / "batch.md").read_text()
    section = page[page.index("## The command itself as a batch job"):]
    line = re.search(r"^```sh\n(.*?)\n```", section, re.M | re.S).group(1).strip()
    line = line.replace("--cpus-per-task=8", "--cpus-per-task=2").replace("--threads 8", "--threads 1")
    (tmp_path / ".venv").symlink_to(TOP / ".venv")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "files.txt").write_text("".join(f"{p}\n" for p in inputs))
    ckpt = tmp_path / "out" / "job.ckpt"
    try:
        first = slurm.client("sh", "-c", line, cwd=tmp_path).stdout.split()[-1]
        deadline = time.monotonic() + 300
        while not list(ckpt.glob("*.checkpoint")):
            assert first in slurm.jobs() and time.monotonic() < deadline, "the job kept no file"
            time.sleep(0.05)
        slurm.client("scancel", "--batch", "--signal=TERM", first)
        stopped = job_ended(slurm, first)
        again = slurm.client("sh", "-c", line, cwd=tmp_path).stdout.split()[-1]
        completed = job_ended(slurm, again)
    finally:
        slurm.cancel_all()
    log = (tmp_path / "out" / f"fullstats-{first}.log").read_text()
    ends = re.findall(r"^fullstats: interrupted by SIGTERM; no results written; (\d+) of 12 files kept in the "
                      r"checkpoint out/job\.ckpt$", log, re.M)
    assert stopped == "143:0" and len(ends) == 1, (stopped, log[-3000:])
    log = (tmp_path / "out" / f"fullstats-{again}.log").read_text()
    assert completed == "0:0", log[-3000:]
    assert f"fullstats: {ends[0]} of 12 files taken from the checkpoint out/job.ckpt\n" in log, log[-3000:]
    assert (tmp_path / "out" / "job.root").is_file()


# Holds a scratch folder as a live run does (locked, then marked) until its input closes.
HOLDER = r"""
import fcntl, os, sys
folder = sys.argv[1]
os.mkdir(folder)
fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
fcntl.flock(fd, fcntl.LOCK_EX)
open(os.path.join(folder, ".held"), "w").close()
print("held", flush=True)
sys.stdin.read()
"""


def test_the_next_run_clears_what_a_killed_run_left_and_nothing_else(inputs, tmp_path):
    """kill -9 of a run's processes leaves its parts' scratch folder; the next run on the same
    folder removes it, and a dead run's part files, but keeps a live run's scratch, another
    user's, and one that its run may still be about to hold (and, with a live run writing copies
    there, is refused, naming it)."""
    slim, out = tmp_path / "slim", tmp_path / "r.root"
    args = [*inputs, "--threads", 2, "--chunk-entries", 100, "--slim", slim, "--output", out]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for(lambda: list(slim.glob(".fullstats-parts-*/*.root")), "part written", proc)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(60)
    dead = list(slim.glob(".fullstats-parts-*"))
    assert len(dead) == 1
    (slim / "copy-of-a-dead-run.root.part").write_bytes(b"half a copy")
    (tmp_path / "r.root.part").write_bytes(b"half a results file")
    again = subprocess.run([*COMMAND, *map(str, [*args, "--force"])], cwd=TOP, env=ENV, capture_output=True,
                           text=True, timeout=600)
    assert again.returncode == 0, again.stderr[-3000:]
    assert not dead[0].exists() and not scraps(tmp_path), scraps(tmp_path)

    unmarked, foreign = slim / ".fullstats-parts-fresh", slim / ".fullstats-parts-other"
    unmarked.mkdir()
    foreign.mkdir()
    (foreign / ".held").touch()
    if os.geteuid() == 0:
        os.chown(foreign, 65534, 65534)
    part = slim / "copy-of-a-live-run.root.part"
    part.write_bytes(b"being joined")
    live = subprocess.Popen([sys.executable, "-c", HOLDER, str(slim / ".fullstats-parts-live")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert live.stdout.readline() == "held\n"
        third = subprocess.run([*COMMAND, *map(str, [*args, "--force"])], cwd=TOP, env=ENV, capture_output=True,
                               text=True, timeout=600)
        # a live run writes its copies there: this one is refused, naming it, and leaves all as it was
        assert third.returncode == 1, third.stderr[-3000:]
        # (this holder marks its folder without naming itself)
        assert re.search(rf"--slim {re.escape(str(slim))} is being written by (another user's command|a command "
                         rf"starting), in {re.escape(str(slim))}/\.fullstats-parts-(other|live): ", third.stderr), \
            third.stderr[-3000:]
        kept = sorted(p.name for p in slim.iterdir() if not p.name.endswith(".root"))
    finally:
        live.stdin.close()
        live.wait(60)
    others = [".fullstats-parts-other"] if os.geteuid() == 0 else []
    assert kept == sorted([".fullstats-parts-fresh", ".fullstats-parts-live", *others, part.name]), kept


def test_the_stress_of_signals_in_short():
    """make stress's signals at random moments, in short: three runs, the first sent SIGTERM."""
    done = subprocess.run([sys.executable, str(TOP / "stress" / "signals.py"), "--runs", "3", "--parallel", "3"],
                          cwd=TOP, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, (done.stdout + done.stderr)[-3000:]
    last = re.fullmatch(r"stress: 3 runs, 3 at once: (\d) interrupted, (\d) killed before it began, (\d) complete "
                        r"before it, 0 lost, 0 wrong \(.*\)", done.stdout.splitlines()[-1])
    # a run that a loaded machine finished before its signal came is told apart; most are interrupted
    assert last and int(last[1]) >= 1, done.stdout
