#!/usr/bin/env python3
"""Stress run of the thread pool writing compact copies of copies of damaged files, many runs and
several at once: the pool's threads and the command's own thread side by side in the framework,
where a crash was once seen in about 1600 runs. Every run must end with exit status 0 and give
the same cut flow and the same notes in every copy. Last line:
    stress: N runs, K at once, all alike

With --damaged, the runs read files damaged at the byte level instead (every case of the tests'
table, zeroed baskets, files cut short) with good ones, on 5 threads, with a checkpoint and
--skip-bad-files, where a crash was seen in about 1 run in 20: every run must end with exit
status 3 (files skipped) and give the same report and the same stored reason of every refused
file. With --sanitize too, each run's command is built and run under AddressSanitizer (make
stress-asan sets its runtime), and a report of it fails the stress. Last line:
    stress: N runs of damaged files, K at once, all alike
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests"))
COMMAND = [sys.executable, "-m", "fullstats"]

from fullstats.build import FLAGS_VARIABLE  # noqa: E402 - after the path above
from support.places import SANITIZE_FLAGS  # noqa: E402


def damaged_inputs(where: Path) -> list[str]:
    """Every malformed entry of the tests' table, each in a file of good events, and a file of
    clusters with an unreadable basket."""
    from support.cases import BAD, write_bad
    from support.files import counted_and_clustered

    paths = [str(write_bad(where / f"bad-{k}.root", name)) for k, name in enumerate(BAD)]
    _, clustered, _ = counted_and_clustered(where)
    return paths + [str(clustered)]


def damaged_files(where: Path) -> list[str]:
    """Every case of the tests' table of files damaged at the byte level, files cut 0.1 % short
    (of 5 to 15 toy events: the cut falls in the list of keys of their event directory or after
    it), and good files."""
    from support.cases import DAMAGED, write_damaged
    from support.files import cut_short, toy

    paths = []
    for k, name in enumerate(DAMAGED):
        (where / f"case-{k}").mkdir()
        paths.append(write_damaged(where / f"case-{k}", name)[0])
    paths += [cut_short(toy(where / f"cut-{n}.root", n, n)) for n in range(5, 16)]
    paths += [toy(where / f"good-{k}.root", 300, 100 + k) for k in range(3)]
    return [str(p) for p in paths]


def command(*args, sanitize: bool = False, env=None) -> subprocess.Popen:
    """The command; with `sanitize`, its libraries and runner built with the sanitizer's flags
    (another version of them, in a folder of their own)."""
    env = dict(os.environ if env is None else env)
    if sanitize:
        env[FLAGS_VARIABLE] = SANITIZE_FLAGS
    return subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def outcome(proc: subprocess.Popen, folder: Path) -> tuple:
    out, err = proc.communicate(timeout=600)
    if proc.returncode:
        sys.exit(f"a run ended with exit status {proc.returncode}:\n{err[-3000:]}")
    import uproot

    notes = []
    for copy in sorted(folder.glob("*.root")):
        with uproot.open(copy) as f:
            notes.append((copy.name, tuple((str(n.member("fName")), str(n.member("fTitle"))) for n in f["slim_notes"])))
    return out, tuple(notes)


def stored_reasons(results: Path) -> tuple:
    import uproot

    with uproot.open(results) as f:
        rows = f["inputs"].arrays(["name", "reason"], library="np")
    return tuple(sorted(zip(map(str, rows["name"]), map(str, rows["reason"]))))


def sanitizer_reports(folder: Path) -> str:
    return "\n".join(p.read_text(errors="replace") for p in sorted(folder.glob("asan.log.*")))


def damaged_run(inputs: list[str], folder: Path, threads: int, sanitize: bool) -> tuple:
    folder.mkdir()
    env = dict(os.environ)
    if sanitize:
        env["ASAN_OPTIONS"] = f"{env.get('ASAN_OPTIONS', '')}:log_path={folder / 'asan.log'}"
    proc = command(*inputs, "--threads", threads, "--skip-bad-files", "--checkpoint", folder / "checkpoint",
                   "--output", folder / "results.root", sanitize=sanitize, env=env)
    out, err = proc.communicate(timeout=1800)
    reports = sanitizer_reports(folder)
    if reports:
        sys.exit(f"the sanitizer reported:\n{reports[:20000]}")
    if proc.returncode != 3:
        sys.exit(f"a run ended with exit status {proc.returncode}, not 3 (files skipped):\n{err[-3000:]}")
    return out, stored_reasons(folder / "results.root")


def stress_damaged(args) -> int:
    if args.sanitize and "asan" not in os.environ.get("LD_PRELOAD", ""):
        sys.exit("--sanitize: the sanitizer's runtime is not preloaded (make stress-asan preloads it)")
    with tempfile.TemporaryDirectory(prefix="stress-damaged-") as scratch:
        where = Path(scratch)
        inputs = damaged_files(where)
        seen, done = set(), 0
        while done < args.runs:
            batch = range(done, min(done + args.parallel, args.runs))
            with ThreadPoolExecutor(len(batch)) as runs:
                outcomes = list(runs.map(lambda k: damaged_run(inputs, where / f"run-{k}", args.threads,
                                                               args.sanitize), batch))
            for k in batch:
                shutil.rmtree(where / f"run-{k}")
            seen.update(outcomes)
            done += len(batch)
            if len(seen) > 1:
                sys.exit(f"runs differ after {done} runs:\n" + "\n---\n".join(f"{o}\n{r}" for o, r in seen))
            print(f"  {done} of {args.runs} runs", flush=True)
    print(f"stress: {args.runs} runs of damaged files, {args.parallel} at once, all alike")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--parallel", type=int, default=4, help="runs at once")
    ap.add_argument("--threads", type=int, default=None, help="the pool's threads in each run (2, or 5 --damaged)")
    ap.add_argument("--damaged", action="store_true", help="runs over files damaged at the byte level")
    ap.add_argument("--sanitize", action="store_true", help="with --damaged: the command under AddressSanitizer")
    args = ap.parse_args(argv)
    if args.sanitize and not args.damaged:
        ap.error("--sanitize goes with --damaged")
    if args.damaged:
        args.threads = args.threads or 5
        return stress_damaged(args)
    args.threads = args.threads or 2
    with tempfile.TemporaryDirectory(prefix="stress-pool-slim-") as scratch:
        where = Path(scratch)
        first = where / "copies"
        inputs = damaged_inputs(where)
        made = command(*inputs, "--threads", args.threads, "--slim", first)
        outcome(made, first)
        copies = sorted(first.glob("*.root"))
        seen, done = set(), 0
        while done < args.runs:
            batch = range(done, min(done + args.parallel, args.runs))
            procs = {k: command(*copies, "--threads", args.threads, "--slim", where / f"again-{k}") for k in batch}
            for k, proc in procs.items():
                seen.add(outcome(proc, where / f"again-{k}"))
                shutil.rmtree(where / f"again-{k}")
            done += len(batch)
            if len(seen) > 1:
                sys.exit(f"runs differ after {done} runs:\n" + "\n---\n".join(s[0] for s in seen))
            print(f"  {done} of {args.runs} runs", flush=True)
    print(f"stress: {args.runs} runs, {args.parallel} at once, all alike")
    return 0


if __name__ == "__main__":
    sys.exit(main())
