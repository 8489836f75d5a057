#!/usr/bin/env python3
"""Stress run of the thread pool writing compact copies of copies of damaged files, many runs and
several at once: the pool's threads and the command's own thread side by side in the framework,
where a crash was once seen in about 1600 runs. Every run must end with exit status 0 and give
the same cut flow and the same notes in every copy. Last line:
    stress: N runs, K at once, all alike
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests"))
COMMAND = [sys.executable, "-m", "fullstats"]


def damaged_inputs(where: Path) -> list[str]:
    """Every malformed entry of the tests' table, each in a file of good events, and a file of
    clusters with an unreadable basket."""
    from support.cases import BAD, write_bad
    from support.files import counted_and_clustered

    paths = [str(write_bad(where / f"bad-{k}.root", name)) for k, name in enumerate(BAD)]
    _, clustered, _ = counted_and_clustered(where)
    return paths + [str(clustered)]


def command(*args) -> subprocess.Popen:
    return subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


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


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--parallel", type=int, default=4, help="runs at once")
    ap.add_argument("--threads", type=int, default=2, help="the pool's threads in each run")
    args = ap.parse_args(argv)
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
