#!/usr/bin/env python3
"""Stress run of Ctrl-C on local Dask runs: many runs, several at once, each interrupted at a random
moment of its timeline (the lazy imports, the framework's start-up, the cluster's, the workers'
warm-up, the chunks, the merge). Every run must end within 2 s of its Ctrl-C with exit status 130,
the one line "fullstats: interrupted; nothing written", nothing written and no process of it left;
or, interrupted after its results were in place, complete with exit status 0. With --group the
Ctrl-C goes to the run's whole process group, its workers too, as a terminal sends it, and the run
must say nothing else. With --twice a second Ctrl-C follows the first at once, which ends the run
from the interrupt thread without its grace, whatever the command's thread is doing. Last line:
    stress: N runs, K at once, every Ctrl-C honoured (slowest X.XX s; M complete before it)
"""

from __future__ import annotations

import argparse
import contextlib
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import psutil

TOP = Path(__file__).resolve().parents[1]
LIMIT_S = 2.0

sys.path.insert(0, str(TOP / "tests"))
from support.files import make_sample  # noqa: E402
from support.processes import alive, run_processes  # noqa: E402
from support.runs import COMMAND, ENV  # noqa: E402


def one_run(k: int, inputs: list[str], where: Path, delay: float, group: bool, twice: bool) -> tuple[str, float]:
    """("interrupted" or "complete", seconds from the Ctrl-C to the end), or ("failed: what", ...)."""
    folder = where / f"run-{k}"
    folder.mkdir()
    out = folder / "r.root"
    own_group = {"start_new_session": True, "env": {**ENV, "PYTHONWARNINGS": "ignore::UserWarning:ROOT"},
                 "preexec_fn": lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)} if group else {"env": ENV}
    proc = subprocess.Popen([*COMMAND, *inputs, "--dask-workers", "2", "--chunk-entries", "10", "--dask-scratch",
                             str(folder / "scratch"), "--output", str(out), "--plots", str(folder / "plots")],
                            cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **own_group)
    seen, start = set(), time.monotonic()
    while time.monotonic() - start < delay and proc.poll() is None:
        seen |= run_processes(proc)
        time.sleep(0.01)
    seen |= run_processes(proc)
    for n in range(2 if twice else 1):
        time.sleep(0.05 * n)  # not one pending signal for both
        if group:
            with contextlib.suppress(ProcessLookupError):  # a run that ended before its moment
                os.killpg(proc.pid, signal.SIGINT)
        else:
            proc.send_signal(signal.SIGINT)
    sent = time.monotonic()
    stdout, stderr = proc.communicate(timeout=120)
    took = time.monotonic() - sent
    left = alive(seen)
    lines = stderr.strip().splitlines()
    complete = proc.returncode == 0 and out.exists() and stdout.splitlines()[-1].startswith("truth e:")
    interrupted = (proc.returncode == 130 and lines and lines[-1] == "fullstats: interrupted; nothing written"
                   and stderr.count("fullstats: interrupted") == 1 and not out.exists()
                   and not (folder / "plots").exists() and (not group or len(lines) == 1))
    if left or took > LIMIT_S or not (complete or interrupted) or "Traceback" in stderr or \
            os.path.exists(f"{out}.part"):
        for pid in left:
            psutil.Process(pid).kill()
        said = [line for line in lines if line.startswith("fullstats:") or "Error" in line][-3:]
        return (f"failed: run {k}, Ctrl-C after {delay:.2f} s: exit status {proc.returncode} {took:.2f} s after it, "
                f"processes left {left}, last lines {said}"), took
    return ("complete" if complete else "interrupted"), took


def main(argv=None) -> int:
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:  # started with `&`: the runs must hear Ctrl-C
        signal.signal(signal.SIGINT, signal.default_int_handler)
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=60)
    ap.add_argument("--parallel", type=int, default=4, help="runs at once")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--group", action="store_true", help="Ctrl-C to each run's process group, as a terminal sends it")
    ap.add_argument("--twice", action="store_true", help="a second Ctrl-C right after the first")
    args = ap.parse_args(argv)

    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="dask-ctrl-c-") as tmp:
        where = Path(tmp)
        make_sample(where / "a.root", 150, 51)
        inputs = []
        for k in range(16):  # about 6 s of a run on two workers, start-up included
            inputs.append(str(where / f"copy-{k}.root"))
            Path(inputs[-1]).write_bytes((where / "a.root").read_bytes())
        started = time.monotonic()
        probe = subprocess.run([*COMMAND, *inputs, "--dask-workers", "2", "--chunk-entries", "10", "--dask-scratch",
                                str(where / "probe"), "--output", str(where / "probe.root")],
                               cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
        if probe.returncode:
            sys.exit(f"an uninterrupted run failed:\n{probe.stderr[-3000:]}")
        length = time.monotonic() - started
        delays = [rng.uniform(0.15, length * 1.05) for _ in range(args.runs)]
        with ThreadPoolExecutor(args.parallel) as pool:
            ends = list(pool.map(one_run, range(args.runs), [inputs] * args.runs, [where] * args.runs, delays,
                                 [args.group] * args.runs, [args.twice] * args.runs))
    complete = sum(1 for what, _ in ends if what == "complete")
    failed = [what for what, _ in ends if what.startswith("failed")]
    for what in failed:
        print(what)
    if failed:
        print(f"stress: {args.runs} runs, {args.parallel} at once, {len(failed)} failed")
        return 1
    to = (" to the process group" if args.group else "") + (", twice," if args.twice else "")
    print(f"stress: {args.runs} runs, {args.parallel} at once, every Ctrl-C{to} honoured (slowest "
          f"{max(t for _, t in ends):.2f} s; {complete} complete before it)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
