"""Dask runs left alone overnight, against a real scheduler and workers started here on 127.0.0.1:
waiting for workers (none at the start, all gone mid-run), chunks whose workers all died (the file
crashes the process, or the workers were killed from outside), and Ctrl-C at any moment of a run on
a local cluster."""

from __future__ import annotations

import contextlib
import glob
import os
import re
import signal
import socket
import subprocess
import threading
import time

import psutil
import pytest

from support.files import crashing, make_samples, toy
from support.places import TOP
from support.processes import (Cluster, Command, DASK, alive, cluster, holds_module, own_processes, run_processes,
                               watched, worker_at_work)
from support.runs import COMMAND, ENV, assert_equals_vostrel, cut_flow, fullstats, same_results

WAITING = "fullstats: waiting for workers at "


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("dask-runs"), (41, 42))


def test_an_input_rewritten_between_two_runs_on_the_same_workers_is_read_anew(ROOT, tmp_path):
    """A worker keeps its file open from one chunk to the next of a run, never into the next run:
    the same name may be another file by then."""
    path = tmp_path / "input.root"
    toy(path, 60, 501)
    with cluster(tmp_path, workers=1) as c:
        args = [path, *c.options, "--chunk-entries", 20]
        first = fullstats(*args, "--output", tmp_path / "first.root")
        os.replace(toy(tmp_path / "rewritten.root", 60, 502), path)
        second = fullstats(*args, "--output", tmp_path / "second.root")
    reference = fullstats(path, "--serial", "--output", tmp_path / "reference.root")
    assert cut_flow(first) != cut_flow(reference), "other events under the same name"
    assert cut_flow(second) == cut_flow(reference)
    same_results(ROOT, tmp_path / "second.root", tmp_path / "reference.root")


@pytest.mark.parametrize("when", ["at the start", "all gone mid-run"])
@pytest.mark.parametrize("one_comes", [True, False], ids=["a worker comes", "none comes"])
def test_a_run_waits_for_workers_then_goes_on_or_fails_blaming_no_file(ROOT, vostrel, samples, tmp_path, when,
                                                                       one_comes):
    out = tmp_path / "r.root"
    patience = 120 if one_comes else 8
    with cluster(tmp_path, workers=0 if when == "at the start" else 1) as c:
        run = Command(*samples, *c.options, "--wait-workers", patience, "--chunk-entries", 3,
                      "--skip-bad-files", "--output", out)
        if when == "all gone mid-run":
            worker_at_work(c)
            gone = time.monotonic() - run.started
            c.kill(c.workers[0])
        else:
            gone = 0
        if one_comes:
            run.wait_for_line(WAITING)
            c.add_worker()
        done = run.finish()
    waited = run.said(WAITING)
    assert waited is not None and waited - gone > 4, done.stderr[-3000:]  # "after about 5 s"
    assert done.stderr.count(WAITING) == 1
    state = "no worker has joined yet" if when == "at the start" else "every worker has left"
    assert f"{WAITING}{c.address}: {state}; workers that come as batch jobs start once their jobs run (squeue --me" \
        in done.stderr, done.stderr[-3000:]
    left = [line for line in done.stderr.splitlines() if line.startswith("fullstats: the Dask worker ")]
    assert len(left) == (when != "at the start"), left
    assert all(re.fullmatch(r"fullstats: the Dask worker tls://127\.0\.0\.1:\d+ left; the chunks it held run again "
                            r"once a worker joins: none is left", line) for line in left), left
    assert "Traceback" not in done.stderr and "skipped" not in done.stderr
    if one_comes:
        assert done.returncode == 0, done.stderr[-3000:]
        assert_equals_vostrel(ROOT, vostrel, samples, out, done)
        return
    assert done.returncode == 1 and "truth e:" not in done.stdout and not out.exists()
    last = done.stderr.strip().splitlines()[-1]
    verb = "no Dask worker joined" if when == "at the start" else "every Dask worker left"
    start = f"{DASK} worker {c.address} --host 127.0.0.1 --no-dashboard"
    assert last.startswith(f"fullstats: {verb} the scheduler at {c.address}") and start in last, last
    assert last.endswith("nothing written") and "within 8 s (--wait-workers)" in last, last
    assert time.monotonic() - run.started - gone >= 8


def crafted(path, like):
    """A file that passes nothing: the framework crashes while it streams its tree."""
    crashing(path, like)


def kill_while_processing(c: Cluster, stop: threading.Event):
    """Kills the worker process (the nanny's child) whenever the scheduler has given it the chunk,
    as an out-of-memory killer or a batch system would: the chunk's workers all die, and its file
    is not to blame."""
    from distributed import Client

    with Client(c.address, timeout=60, security=c.security()) as client:
        while not stop.is_set():
            if any(str(k).startswith("fullstats-chunk") for keys in client.processing().values() for k in keys):
                for nanny in c.workers:
                    for p in psutil.Process(nanny.pid).children() if nanny.poll() is None else []:
                        try:
                            p.kill()
                        except psutil.NoSuchProcess:
                            pass
            time.sleep(0.02)


@pytest.mark.parametrize("cause", ["the file crashes the process", "the workers are killed from outside"])
@pytest.mark.parametrize("skip", [False, True], ids=["", "--skip-bad-files"])
def test_a_chunk_whose_workers_all_died_is_never_an_empty_success(samples, tmp_path, cause, skip):
    """One chunk, on a scheduler that gives up a task after its second worker died with it."""
    target = tmp_path / "input.root"
    target.write_bytes(samples[0].read_bytes())
    out = tmp_path / "r.root"
    stop = threading.Event()
    with cluster(tmp_path, allowed_failures=1) as c:
        run = Command(target, *c.options, "--chunk-entries", 1000, "--output", out,
                      *(["--skip-bad-files"] if skip else []))
        run.wait_for_line(WAITING)  # the input was checked, and no chunk has gone out yet
        killer = None
        if cause == "the file crashes the process":
            crafted(target, samples[0])
        else:
            killer = threading.Thread(target=kill_while_processing, args=(c, stop), daemon=True)
            killer.start()
        c.add_worker()
        try:
            done = run.finish()
        finally:
            stop.set()
            if killer:
                killer.join(timeout=120)
                assert not killer.is_alive(), "the killer did not stop"
    assert done.returncode != 0 and "Traceback" not in done.stderr, done.stderr[-3000:]  # never an empty success
    if cause == "the file crashes the process":
        why = (f"{target}: entries 0 to 149: the module crashes on it: it killed every worker that read it, and a "
               "process of its own here too (SIGSEGV)")
        if skip:
            assert done.returncode == 3, done.stderr[-3000:]
            assert f"fullstats: {target}: skipped: entries 0 to 149: the module crashes on it" in done.stderr
            assert "files skipped: 1" in done.stdout and out.exists()
        else:
            assert done.returncode == 1 and done.stderr.strip().splitlines()[-1] == f"fullstats: {why}; nothing written"
            assert not out.exists()
        return
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == 1 and "skipped" not in done.stderr and not out.exists(), done.stderr[-3000:]
    assert last.startswith(f"fullstats: a Dask worker died running {target}, entries 0 to 149, every time"), last
    assert "run again here, it completes" in last and "no file is blamed" in last and last.endswith("nothing written")


# Moments of a run on a local cluster of two workers: seconds after the start, or when something
# is seen (a worker process, a worker holding the module, the results being written).
MOMENTS = {
    "the lazy imports": 0.3,
    "the framework starting": 0.9,
    "the local cluster starting": "a worker process",
    "the workers warming up": "a worker holding the module",
    "mid-run": ("a worker holding the module", 1.5),
    "late in the run": ("a worker holding the module", 3.5),
    "the merge": "the results being written",
    "twice, as the cluster starts": ("a worker process", 0, "twice"),
    # the watcher reached the engine through cppyy, into the framework's interpreter while the
    # command's thread was in it: crashes, hangs, and the line said twice
    "the engine's run being set up": ("the engine's library loaded", 0.4),
    "later in its set-up": ("the engine's library loaded", 0.6),
    "twice, as its set-up begins": ("the engine's library loaded", 0.3, "twice", 0.05),
}


def processes(pids):
    for pid in pids:
        try:
            yield psutil.Process(pid)
        except psutil.NoSuchProcess:
            pass


def reached(moment, proc, out, since, first_seen: dict) -> bool:
    """Whether the moment has come, for a run started at `since`; `first_seen` keeps when each
    sign was first seen."""
    if isinstance(moment, float):
        return time.monotonic() - since >= moment
    what, after = (moment, 0) if isinstance(moment, str) else moment[:2]
    if what not in first_seen:
        if what == "the results being written":
            seen = os.path.exists(f"{out}.part")
        elif what == "the engine's library loaded":
            seen = any(holds_module(p, "engine_C.so") for p in processes(own_processes(proc)))
        elif what == "a worker process":
            seen = bool(run_processes(proc) - own_processes(proc))
        else:
            seen = any(holds_module(p) for p in processes(run_processes(proc) - own_processes(proc)))
        if seen:
            first_seen[what] = time.monotonic()
    return what in first_seen and time.monotonic() >= first_seen[what] + after


@pytest.mark.parametrize("moment", list(MOMENTS), ids=list(MOMENTS))
def test_ctrl_c_at_any_moment_of_a_local_dask_run(samples, tmp_path, moment):
    """Exit 130 within 2 s, the one line, nothing written, no process of the run left."""
    interrupted_at(samples, tmp_path, moment, group=False)


@pytest.mark.parametrize("moment", ["the local cluster starting", "the workers warming up", "mid-run"])
def test_ctrl_c_of_a_terminal_reaches_every_process_and_gives_one_line(samples, tmp_path, moment):
    """A terminal's Ctrl-C goes to the whole process group, the workers too; Dask's own port
    8787 held meanwhile (here, or by whoever holds it), which the run never asked for."""
    with socket.socket() as held:
        with contextlib.suppress(OSError):
            held.bind(("127.0.0.1", 8787))
            held.listen()
        stderr = interrupted_at(samples, tmp_path, moment, group=True)
    assert stderr.splitlines() == ["fullstats: interrupted; nothing written"], stderr[-3000:]


def interrupted_at(samples, tmp_path, moment, group: bool) -> str:
    """Ctrl-C at the moment, to the command alone or (`group`) to its process group as a terminal
    sends it; gives the error stream."""
    # long enough that "late in the run" comes well before its end, on a quiet machine too; the
    # other moments come early, or (the merge) wait for the end
    many = [tmp_path / f"copy-{k}.root" for k in range(48 if moment == "late in the run" else 16)]
    for k, path in enumerate(many):
        path.write_bytes(samples[k % 2].read_bytes())
    out = tmp_path / "r.root"
    plots = tmp_path / "plots"
    own_group = {"start_new_session": True, "env": {**ENV, "PYTHONWARNINGS": "ignore::UserWarning:ROOT"},
                 "preexec_fn": lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)} if group else {"env": ENV}
    proc = subprocess.Popen([*COMMAND, *map(str, [*many, "--dask-workers", 2, "--chunk-entries", 10, "--dask-scratch",
                                                 tmp_path / "scratch", "--output", out, "--plots", plots])],
                            cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **own_group)
    since, seen, first_seen = time.monotonic(), set(), {}
    while not reached(MOMENTS[moment], proc, out, since, first_seen):
        seen |= run_processes(proc)
        assert proc.poll() is None, "the run ended before the moment came"
        assert time.monotonic() < since + 600, f"the moment {moment!r} did not come within 600 s"
        time.sleep(0.005)
    seen |= run_processes(proc)
    how = MOMENTS[moment][2:] if isinstance(MOMENTS[moment], tuple) else ()
    for n in range(2 if how[:1] == ("twice",) else 1):
        time.sleep(how[1] * n if len(how) > 1 else 0)  # apart: not one pending signal for both
        os.killpg(proc.pid, signal.SIGINT) if group else proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    stdout, stderr = proc.communicate(timeout=60)
    took = time.monotonic() - sent
    assert alive(seen) == [], "no process of the run outlives it"
    if moment == "the merge" and proc.returncode == 0:
        assert out.exists() and stdout.splitlines()[-1].startswith("truth e: ")  # complete before the Ctrl-C
    else:
        assert proc.returncode == 130, stderr[-3000:]
        assert stderr.strip().splitlines()[-1] == "fullstats: interrupted; nothing written", stderr[-3000:]
        assert stderr.count("fullstats: interrupted") == 1 and "Traceback" not in stderr, stderr[-3000:]
        assert "truth e:" not in stdout and not out.exists() and not plots.exists()
    assert not os.path.exists(f"{out}.part")
    # honoured at once, not after the work the run had left: generous for a loaded machine
    assert took < 20, f"the run ended {took:.2f} s after Ctrl-C"
    return stderr


def kernel_stack(pid: int, tid: int) -> str:
    """The thread's stack in the kernel (readable by root): a thread woken from its wait but not yet
    run again, on a loaded machine, still has its wait's mask, and no wait in its wchan."""
    try:
        return open(f"/proc/{pid}/task/{tid}/stack").read()
    except OSError:
        return ""


def threads_taking_ctrl_c(pid: int) -> set:
    """The threads of the process with SIGINT unblocked, but for the interrupt thread in its wait
    (whose wait unblocks it) and the command's thread before the interrupt thread exists. The
    thread's wait is looked at before and after its mask, and in its kernel stack: read once, after
    the mask, a wait that ended between the two reads, or one woken but not yet run again (a loaded
    machine's), made the waiting thread look like one that takes Ctrl-C."""
    tasks = {}
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        tid = int(status.split("/")[4])
        try:
            before = open(f"/proc/{pid}/task/{tid}/wchan").read().strip()
            fields = dict(line.split(":\t", 1) for line in open(status).read().splitlines() if ":\t" in line)
            after = open(f"/proc/{pid}/task/{tid}/wchan").read().strip()
        except OSError:
            continue
        waiting = "do_sigtimedwait" in (before, after) or "do_sigtimedwait" in kernel_stack(pid, tid)
        tasks[tid] = (int(fields["SigBlk"], 16) & (1 << (signal.SIGINT - 1)) == 0, waiting, after, fields["Name"].strip())
    if len(tasks) < 2:
        return set()
    return {(tid, name, wchan) for tid, (unblocked, waiting, wchan, name) in tasks.items() if unblocked and not waiting}


@pytest.mark.parametrize("executor", [["--dask-workers", 2], ["--threads", 3, "--slim", "copies"]],
                         ids=["local cluster", "pool writing copies"])
def test_only_the_interrupt_thread_takes_ctrl_c(samples, tmp_path, executor):
    """A thread that does not block SIGINT takes a Ctrl-C away from the interrupt thread: starting
    Python's resource tracker unblocked it in the command's thread, and every thread that the local
    cluster started after it had it unblocked."""
    args = [*samples, *[tmp_path / a if a == "copies" else a for a in executor], "--chunk-entries", 20,
            "--dask-scratch", tmp_path / "scratch", "--output", tmp_path / "r.root"]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    taking = set()
    deadline = time.monotonic() + 300
    while proc.poll() is None and time.monotonic() < deadline:
        # seen twice in a row: a thread that takes Ctrl-C keeps its mask (a passing unblock is the
        # traced test's to find), where a misread of the waiting thread does not repeat
        for pid in own_processes(proc):
            taking |= {t[:2] for t in threads_taking_ctrl_c(pid)} & {t[:2] for t in threads_taking_ctrl_c(pid)}
        time.sleep(0.005)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err[-3000:]
    assert taking == set()


def test_no_thread_of_a_dask_run_ever_unblocks_ctrl_c(samples, tmp_path):
    """Every change of a thread's signal mask, traced: none of the command's threads unblocks
    SIGINT, even for a moment (multiprocessing did, in the thread that started its resource
    tracker, a window too short for the sampling above to catch every time)."""
    import shutil

    if not shutil.which("strace"):
        pytest.skip("no strace here: Debian's package strace (.ci/run installs it)")
    trace = tmp_path / "trace"
    args = [*samples, "--dask-workers", 2, "--chunk-entries", 20, "--dask-scratch", tmp_path / "scratch", "--output",
            tmp_path / "r.root"]
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=rt_sigprocmask,clone,clone3", "-e", "signal=none",
                           "-o", str(trace), *COMMAND, *map(str, args)], cwd=TOP, env=ENV, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = trace.read_text().splitlines()
    command = int(lines[0].split()[0])
    # the command's thread, the run's (its last child: it holds the signals for it from then on)
    # and those they start, not the cluster's processes
    run = [int(made[1]) for line in lines if int(line.split()[0]) == command
           and (made := re.search(r"clone3?\((?!.*CLONE_THREAD).*\) = (\d+)", line))][-1]
    threads = {command, run}
    for line in lines:
        made = re.search(r"clone3?\(.*CLONE_THREAD.*\) = (\d+)", line)
        if made and int(line.split()[0]) in threads:
            threads.add(int(made[1]))
    unblocking = [line for line in lines if int(line.split()[0]) in threads
                  and re.search(r"SIG_UNBLOCK, \[[^]]*\bINT\b|SIG_SETMASK, \[(?![^]]*\bINT\b)", line)]
    assert len(threads) > 5 and unblocking == []


# what the scheduler's and the worker's Python lack, and a folder that the worker does not see: the
# cause in the run's last line (None: the run completes)
UNFIT_CLUSTERS = {
    "a scheduler without the project": (("fullstats",), (), None, None),
    "a worker without the project": ((), ("fullstats",), None, None),
    "a worker without ROOT": ((), ("ROOT",), None, "cannot import ROOT (ModuleNotFoundError: import of ROOT halted"),
    "a worker on a node without the build folder": ((), (), TOP / "build" / "fullstats",
                                                    "/vostrel_C.so (no such file: is the checkout on a file system"),
}


@pytest.mark.parametrize("case", list(UNFIT_CLUSTERS), ids=list(UNFIT_CLUSTERS))
def test_a_cluster_that_lacks_the_project_or_its_libraries_is_never_a_files_fault(ROOT, vostrel, samples, tmp_path,
                                                                                   case):
    """The chunks' code travels by value: neither scheduler nor worker needs this package. A
    worker that cannot load the libraries stops the run naming it and why, no file left out."""
    scheduler, worker, unseen, why = UNFIT_CLUSTERS[case]
    if unseen and os.geteuid() != 0:
        pytest.skip("a folder hidden from one process needs a mount namespace: root's")
    out = tmp_path / "r.root"
    c = Cluster(tmp_path, lacking=scheduler)
    try:
        c.add_worker(lacking=worker, unseen=unseen)
        done = Command(*samples, *c.options, "--chunk-entries", 50, "--skip-bad-files",
                       "--wait-workers", 60, "--output", out).finish()
    finally:
        c.close()
    assert "skipped" not in done.stderr and "Traceback" not in done.stderr, done.stderr[-3000:]
    if why is None:
        assert done.returncode == 0, done.stderr[-3000:]
        assert_equals_vostrel(ROOT, vostrel, samples, out, done)
        return
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == 1 and not out.exists() and "truth e:" not in done.stdout
    assert last.startswith("fullstats: a worker cannot run the module: tls://127.0.0.1:") and why in last, last
    assert last.endswith("; nothing written") and len(done.stderr.strip().splitlines()) == 1, done.stderr


# the signal, the exit status, the first words of its line
SIGNALS = [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "interrupted by SIGTERM"),
           (signal.SIGHUP, 129, "interrupted by SIGHUP")]


def left_in(scratch) -> list[str]:
    """What a run left in its --dask-scratch: the folder of its own, or anything in it."""
    return sorted(str(p) for p in scratch.glob("fullstats-*")) if scratch.exists() else []


@pytest.mark.parametrize("after", [0, 0.3], ids=["as its first worker starts", "as its workers load"])
@pytest.mark.parametrize("sig,status,words", SIGNALS, ids=[s.name for s, _, _ in SIGNALS])
def test_a_signal_while_the_local_cluster_starts_beside_the_framework(samples, tmp_path, sig, status, words, after):
    """The local cluster starts first, on a thread of its own, while the command imports the
    framework and checks the inputs: a signal then ends the run with its status and one line, its
    own folder removed and no process of it left."""
    scratch, out = tmp_path / "scratch", tmp_path / "r.root"
    args = [*samples, "--dask-workers", 2, "--dask-scratch", scratch, "--output", out]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    since, seen, first_seen = time.monotonic(), set(), {}
    while not reached(("a worker process", after), proc, out, since, first_seen):
        seen |= run_processes(proc)
        assert proc.poll() is None, "the run ended before its cluster started"
        assert time.monotonic() < since + 300, "no worker process within 300 s"
        time.sleep(0.005)
    seen |= run_processes(proc)
    proc.send_signal(sig)
    _, err = proc.communicate(timeout=120)
    assert (proc.returncode, err.splitlines()) == (status, [f"fullstats: {words}; nothing written"]), err[-3000:]
    deadline = time.monotonic() + 30
    while alive(seen) and time.monotonic() < deadline:  # a worker's end is seen by its parent a moment later
        time.sleep(0.1)
    assert alive(seen) == [] and not out.exists() and left_in(scratch) == []


# a Dask preload that every worker runs as it starts: one that fails keeps the cluster from starting
FAILING_PRELOAD = "raise RuntimeError('this worker may not start')\n"


@pytest.mark.parametrize("inputs,preload", [("readable", FAILING_PRELOAD), ("one missing", FAILING_PRELOAD),
                                            ("one missing", None)],
                         ids=["a cluster that cannot start", "a missing input, the same cluster", "a missing input"])
def test_a_run_that_fails_as_its_local_cluster_starts_says_one_line(samples, tmp_path, inputs, preload):
    """The cluster starts while the inputs are checked: one that cannot start fails the run with
    one line naming Dask's words, once the inputs are known good; a missing input is said first,
    as the file's fault, and the cluster that started meanwhile ends without a word (its workers
    still loading the libraries). Nothing is written or left, in the scratch folder or among the
    processes."""
    env = dict(ENV)
    if preload:
        (tmp_path / "preload.py").write_text(preload)
        env["DASK_DISTRIBUTED__WORKER__PRELOAD"] = f"['{tmp_path / 'preload.py'}']"
    scratch, out = tmp_path / "scratch", tmp_path / "r.root"
    files = [*samples, *([tmp_path / "missing.root"] if inputs == "one missing" else [])]
    done, seen, _ = watched([*files, "--dask-workers", 2, "--dask-scratch", scratch, "--output", out], env=env)
    lines = done.stderr.splitlines()
    assert done.returncode == 1 and len(lines) == 1 and "Traceback" not in done.stderr, done.stderr[-3000:]
    if inputs == "one missing":
        assert lines[0] == f"fullstats: {tmp_path / 'missing.root'}: no such file; nothing written", lines
    else:
        assert lines[0].startswith("fullstats: the local Dask cluster did not start (RuntimeError: "), lines
        assert lines[0].endswith("or run on the pool with --threads; nothing written"), lines
    assert alive(seen) == [] and not out.exists() and left_in(scratch) == []
