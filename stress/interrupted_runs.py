#!/usr/bin/env python3
"""Stress run of what an overnight run meets, several runs at once over good and damaged files:
each run interrupted (Ctrl-C at a random moment, or kill -9) and run again with the same
--checkpoint and --slim, which must then complete with the bins of an uninterrupted run; and pairs
of commands started together on one --output, of which one is refused and the other's results are
whole. With --dask every run is on a local Dask cluster of 2 workers, and no process of an
interrupted run outlives it. Last line:
    stress: N interrupted runs and P pairs, K at once, all alike
"""

from __future__ import annotations

import argparse
import contextlib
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
COMMAND = [sys.executable, "-m", "fullstats"]
ENV = {**os.environ, "PYTHONPATH": str(TOP)}
MARK = "FULLSTATS_STRESS_RUN"


def inputs(where: Path, events: int) -> list[str]:
    """Toy samples, files with a malformed entry, and a file that is no event file."""
    from support.cases import write_bad
    from support.files import toy

    good = [toy(where / f"sample-{seed}.root", events, seed) for seed in (81, 82, 83, 84)]
    bad = [write_bad(where / f"bad-{k}.root", name) for k, name in enumerate(
        ("truth arrays unreadable", "reco count beyond the arrays"))]
    refused = where / "refused.root"
    refused.write_text("not an event file\n")
    return [str(p) for p in (good[0], bad[0], good[1], refused, good[2], bad[1], good[3])]


def run(*args, timeout=600, env=ENV) -> subprocess.CompletedProcess:
    return subprocess.run([*COMMAND, *map(str, args)], cwd=TOP, env=env, capture_output=True, text=True,
                          timeout=timeout)


def scraps(folder: Path) -> list[str]:
    """What an interrupted run must not leave: its results half written, the parts of its copies."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*")
                  if p.name.endswith(".part") or p.name.startswith(".fullstats-") or p.name == "r.root")


def where_to_run(dask: bool, scratch: Path, threads: int) -> list:
    """The options that put a run on a local Dask cluster (its scratch its own) or on the pool."""
    return ["--dask-workers", 2, "--dask-scratch", scratch] if dask else ["--threads", threads]


def marked(run: str) -> dict:
    """The environment of a run's command, which every process it starts inherits: found by it
    however it was started, after the Ctrl-C or the kill too."""
    return {**ENV, MARK: run}


def left_behind(run: str, patience: float = 10.0) -> list[int]:
    """The processes of the run still there after `patience` seconds (a worker whose parent was
    killed notices it in a moment)."""
    import psutil

    deadline = time.monotonic() + patience
    while True:
        alive = []
        for p in psutil.process_iter():
            try:
                if p.environ().get(MARK) == run and p.status() != psutil.STATUS_ZOMBIE:
                    alive.append(p.pid)
            except psutil.Error:
                pass
        if not alive or time.monotonic() > deadline:
            return alive
        time.sleep(0.2)


def bins(path: str) -> dict:
    import uproot

    with uproot.open(path) as f:
        return {k: tuple(f[k].values(flow=True).ravel()) for k, c in f.classnames().items()
                if c.startswith(("TH1", "TH2"))}


def interrupted(files: list[str], where: Path, k: int, reference: dict, signals=("SIGINT", "SIGKILL"),
                moments=6.0, dask=False) -> str:
    """Problems of one interrupted run and its rerun; empty when it went as it must."""
    rng = random.Random(k)
    folder = where / f"run-{k}"
    folder.mkdir()
    threads = rng.choice((2, 4, 8))
    args = [*files, *where_to_run(dask, folder / "scratch", threads), "--skip-bad-files", "--slim", folder / "slim", "--checkpoint",
            folder / "checkpoint", "--output", folder / "r.root", "--chunk-entries", rng.choice((200, 700))]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=marked(str(folder)), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    how = rng.choice(signals)
    time.sleep(rng.uniform(0.5, moments))
    proc.send_signal(signal.SIGINT if how == "SIGINT" else signal.SIGKILL)
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        return f"run {k}: {how} was not heard within 30 s"
    if left := left_behind(str(folder)):
        for pid in left:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        return f"run {k}: {how} left processes {left} running:\n{err[-2000:]}"
    if how == "SIGINT" and proc.returncode not in (130, 3):  # 3: it had finished first
        return f"run {k}: {how} gave exit status {proc.returncode}:\n{err[-2000:]}"
    if how == "SIGINT" and proc.returncode == 130 and (left := scraps(folder)):
        return f"run {k}: {how} left {left}:\n{err[-2000:]}"
    if how == "SIGINT" and proc.returncode == 130 and err.count("fullstats: interrupted") != 1:
        return f"run {k}: {how} said other than one line of its end:\n{err[-2000:]}"
    again = run(*args, env=marked(str(folder)))
    if left := left_behind(str(folder)):
        return f"run {k}: the rerun after {how} left processes {left} running"
    if again.returncode != 3:
        return f"run {k}: the rerun after {how} gave exit status {again.returncode}:\n{again.stderr[-2000:]}"
    if bins(str(folder / "r.root")) != reference:
        return f"run {k}: the rerun after {how} gave other bins"
    shutil.rmtree(folder)
    return ""


def pair(files: list[str], where: Path, k: int, reference: dict, dask=False) -> str:
    """Two commands on one output: one is refused or both complete one after the other; the
    output holds whole results."""
    folder = where / f"pair-{k}"
    folder.mkdir()
    out = folder / "r.root"
    procs = [subprocess.Popen([*COMMAND, *files, *map(str, where_to_run(dask, where / f"scratch-pair-{k}-{n}", 2)),
                               "--skip-bad-files", "--output", str(out)],
                              cwd=TOP, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in range(2)]
    ends = [p.communicate(timeout=600) for p in procs]
    codes = sorted(p.returncode for p in procs)
    refused = [e for p, (_, e) in zip(procs, ends) if p.returncode == 1]
    if codes not in ([1, 3], [3, 3]) or any("is being written by process" not in e for e in refused):
        return f"pair {k}: exit statuses {codes}:\n" + "\n".join(e[-1500:] for _, e in ends)
    if bins(str(out)) != reference:
        return f"pair {k}: the output holds other bins"
    if sorted(os.listdir(folder)) != ["r.root"]:
        return f"pair {k}: left {sorted(os.listdir(folder))}"
    shutil.rmtree(folder)
    return ""


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=60, help="interrupted runs")
    ap.add_argument("--pairs", type=int, default=20, help="pairs of commands on one output")
    ap.add_argument("--parallel", type=int, default=3, help="runs at once")
    ap.add_argument("--events", type=int, default=1500, help="of each sample")
    ap.add_argument("--signal", choices=("SIGINT", "SIGKILL"), help="only this one (default: either, at random)")
    ap.add_argument("--dask", action="store_true", help="every run on a local Dask cluster of 2 workers")
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="stress-interrupted-") as scratch:
        where = Path(scratch)
        files = inputs(where, args.events)
        done = run(*files, "--serial", "--skip-bad-files", "--output", where / "serial.root")
        if done.returncode != 3:
            sys.exit(f"the serial run gave exit status {done.returncode}:\n{done.stderr[-3000:]}")
        reference = bins(str(where / "serial.root"))
        moments = 6.0 * args.events / 1500
        if args.dask:  # Ctrl-C anywhere from the imports to the merge of an uninterrupted Dask run
            started = time.monotonic()
            done = run(*files, *where_to_run(True, where / "scratch", 0), "--skip-bad-files", "--output",
                       where / "dask.root")
            moments = time.monotonic() - started
            if done.returncode != 3 or bins(str(where / "dask.root")) != reference:
                sys.exit(f"the Dask run gave exit status {done.returncode} or other bins:\n{done.stderr[-3000:]}")
        with ThreadPoolExecutor(args.parallel) as pool:
            signals = (args.signal,) if args.signal else ("SIGINT", "SIGKILL")
            jobs = [pool.submit(interrupted, files, where, k, reference, signals, moments, args.dask)
                    for k in range(args.runs)]
            jobs += [pool.submit(pair, files, where, k, reference, args.dask) for k in range(args.pairs)]
            problems = [p for p in (j.result() for j in jobs) if p]
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"stress: {len(problems)} of {args.runs} interrupted runs and {args.pairs} pairs went wrong")
        return 1
    print(f"stress: {args.runs} interrupted runs and {args.pairs} pairs, {args.parallel} at once, all alike")
    return 0


if __name__ == "__main__":
    sys.exit(main())
