#!/usr/bin/env python3
"""Stress run of the signals that end a run, many runs and several at once, each writing compact
copies (--slim) and its results: SIGINT, SIGTERM or SIGHUP at a random moment of a run long enough
that every moment comes before its end (a quarter of them within its first 100 ms), to the command
or to its whole process group as a terminal and a batch system send them, once or twice in a row.
Every run must be interrupted: the signal's status (130, 143, 129), one line of its end, no
traceback, and nothing left but whole copies (no results, lock, part or scratch folder) and no
process of it; or, sent before the command's first instruction, killed by it with nothing said. A
run that completes with exit status 0 lost its signal, unless its results were in place before the
signal was sent (a loaded machine can run it faster than the run it was timed by). With --dask
every run is on a local Dask cluster of 2 workers. Last line:
    stress: N runs, K at once: I interrupted, B killed before it began, C complete before it, L lost, W wrong
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests"))
INSTALLED = [str(TOP / ".venv" / "bin" / "fullstats")]  # as a user runs it
MODULE = [sys.executable, "-m", "fullstats"]

from interrupted_runs import ENV, MARK, left_behind  # noqa: E402 - beside this script
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
EARLY_S = 0.1


def inputs(where: Path, files: int) -> list[str]:
    from support.files import toy

    first = toy(where / "sample-0.root", 1000, 91)
    paths = [where / f"copy-{k}.root" for k in range(files)]
    for path in paths:
        shutil.copyfile(first, path)
    return [str(p) for p in paths]


def options(folder: Path, dask: bool) -> list[str]:
    where = ["--dask-workers", "2", "--dask-scratch", str(folder / "scratch")] if dask else ["--threads", "2"]
    return [*where, "--chunk-entries", "100", "--slim", str(folder / "slim"), "--output", str(folder / "r.root")]


def left(folder: Path) -> list[str]:
    """What an interrupted run must not leave: everything but its whole copies and Dask's scratch."""
    kept = []
    for p in folder.rglob("*"):
        name = str(p.relative_to(folder))
        if name.startswith("scratch") or (p.parent == folder / "slim" and p.suffix == ".root" and p.is_file()):
            continue
        if p != folder / "slim":
            kept.append(name)
    return sorted(kept)


def one_run(k: int, files: list[str], where: Path, length: float, dask: bool, signals, command) -> str:
    """"interrupted", "lost", "before it began" (killed by the signal before the command's first
    instruction, nothing said), or what went wrong."""
    rng = random.Random(k)
    folder = where / f"run-{k}"
    folder.mkdir()
    sig = rng.choice(signals)
    moment = rng.uniform(0, EARLY_S) if rng.random() < 0.25 else rng.uniform(EARLY_S, 0.6 * length)
    twice, group = rng.random() < 0.3, rng.random() < 0.5
    proc = subprocess.Popen([*command, *files, *options(folder, dask)], cwd=TOP, env={**ENV, MARK: str(folder)},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    time.sleep(moment)
    sent = time.time()
    for n in range(2 if twice else 1):
        time.sleep(0.05 * n)
        try:
            os.killpg(proc.pid, sig) if group else proc.send_signal(sig)
        except ProcessLookupError:
            pass
    how = f"run {k}: {sig.name} at {moment:.3f} s{' twice' if twice else ''}{' to the group' if group else ''}"
    try:
        _, err = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return f"{how}: not heard within 120 s"
    if running := left_behind(str(folder)):
        for pid in running:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        return f"{how}: left processes {running} running:\n{err[-2000:]}"
    if proc.returncode == 0:
        # the results put in place (their rename sets the change time) before the signal came: a
        # loaded machine ran it faster than the timed run, which is no signal lost
        results = folder / "r.root"
        if results.exists() and results.stat().st_ctime < sent:
            shutil.rmtree(folder)
            return "complete before it"
        return "lost"
    if proc.returncode == -sig and not err and not left(folder):
        shutil.rmtree(folder)
        return "before it began"
    wrong = []
    if proc.returncode != 128 + sig:
        wrong.append(f"exit status {proc.returncode}")
    if err.count("fullstats: interrupted") != 1:
        wrong.append("not one line of its end")
    if "Traceback" in err or "Fatal Python error" in err:
        wrong.append("a traceback")
    if scraps := left(folder):
        wrong.append(f"left {scraps}")
    if wrong:
        return f"{how}: {', '.join(wrong)}:\n{err[-2000:]}"
    shutil.rmtree(folder)
    return "interrupted"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=150)
    ap.add_argument("--parallel", type=int, default=3, help="runs at once")
    ap.add_argument("--files", type=int, default=12, help="copies of a sample of 1000 events in each run")
    ap.add_argument("--dask", action="store_true", help="every run on a local Dask cluster of 2 workers")
    ap.add_argument("--module", action="store_true", help="the command as python -m fullstats, not as installed")
    ap.add_argument("--signal", choices=[s.name for s in SIGNALS], help="only this one (default: any, at random)")
    args = ap.parse_args(argv)
    signals = [signal.Signals[args.signal]] if args.signal else SIGNALS
    command = MODULE if args.module else INSTALLED
    with tempfile.TemporaryDirectory(prefix="stress-signals-") as scratch:
        where = Path(scratch)
        files = inputs(where, args.files)
        for probe in range(2):  # the first builds the libraries if need be; the second is timed
            (where / f"probe-{probe}").mkdir()
            started = time.monotonic()
            done = subprocess.run([*command, *files, *options(where / f"probe-{probe}", args.dask)], cwd=TOP, env=ENV,
                                  capture_output=True, text=True, timeout=600)
            length = time.monotonic() - started
            if done.returncode != 0:
                sys.exit(f"an uninterrupted run gave exit status {done.returncode}:\n{done.stderr[-3000:]}")
        with ThreadPoolExecutor(args.parallel) as pool:
            ends = list(pool.map(lambda k: one_run(k, files, where, length, args.dask, signals, command), range(args.runs)))
    wrong = [e for e in ends if e not in ("interrupted", "lost", "before it began", "complete before it")]
    for e in wrong:
        print(e, file=sys.stderr)
    print(f"stress: {args.runs} runs, {args.parallel} at once: {ends.count('interrupted')} interrupted, "
          f"{ends.count('before it began')} killed before it began, {ends.count('complete before it')} complete "
          f"before it, {ends.count('lost')} lost, {len(wrong)} wrong "
          f"(an uninterrupted run {length:.1f} s)")
    return 1 if wrong or "lost" in ends else 0


if __name__ == "__main__":
    sys.exit(main())
