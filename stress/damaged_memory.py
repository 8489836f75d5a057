"""The peak memory of runs over a file with damaged baskets beside the same file intact: vostrel on one
thread and under implicit MT, the command serially and on the pool. Damage must cost nothing: a
damaged basket is never handed to the framework's reader twice, nor one whose key claims more than
its bytes hold.

    .venv/bin/python stress/damaged_memory.py --entries 2000 --damaged 200
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP / "tests"))
sys.path.insert(0, str(TOP / "samplegen"))
sys.path.insert(0, str(TOP))

from support.files import corrupt_basket, damage_key, toy  # noqa: E402 - after the path above
from support.memory import run_with_peak  # noqa: E402
from support.places import BUILD  # noqa: E402
from support.runs import COMMAND, ENV, RUNNER  # noqa: E402


def build_module() -> None:
    """The module's library where the suite keeps it, built once behind the suite's own lock."""
    import ROOT

    from fullstats.build import load_module, locked

    ROOT.gROOT.SetBatch(True)
    with locked((BUILD / "aclic").with_suffix(".lock")):
        load_module(ROOT, BUILD / "aclic")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=2000)
    parser.add_argument("--damaged", type=int, default=200, help="baskets corrupted, spread over the file")
    parser.add_argument("--keys", type=int, default=6, help="basket keys rewritten to claim a gigabyte")
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--where", type=Path, default=TOP / "out" / "memory")
    a = parser.parse_args()
    a.where.mkdir(parents=True, exist_ok=True)
    intact, damaged = a.where / "intact.root", a.where / "damaged.root"
    toy(intact, a.entries, 5)
    toy(damaged, a.entries, 5)
    for k in range(a.damaged):
        corrupt_basket(damaged, "truth_startXYZT", 1 + k * a.entries // a.damaged, alone=False)
    for k in range(a.keys):
        damage_key(damaged, "truth_startMomentum", 3 + k * a.entries // a.keys, 1 << 30)
    build_module()
    library = str(BUILD / "aclic" / "vostrel_C.so")
    runs = {
        "vostrel": lambda p: [sys.executable, "-c", RUNNER, library, "1", str(p)],
        f"vostrel, implicit MT ({a.threads})": lambda p: [sys.executable, "-c", RUNNER, library, str(a.threads), str(p)],
        "fullstats --serial": lambda p: [*COMMAND, str(p), "--serial"],
        f"fullstats --threads {a.threads}": lambda p: [*COMMAND, str(p), "--threads", str(a.threads)],
    }
    print(f"peak resident memory, MB: {a.entries} entries, {a.damaged} baskets corrupt, {a.keys} keys claiming 1 GB")
    print(f"{'':32} {'intact':>8} {'damaged':>8} {'growth':>8}")
    worst = 0.0
    for name, command in runs.items():
        peaks = []
        for path in (intact, damaged):
            status, _, err, peak = run_with_peak(command(path), env=ENV)
            if status != 0:
                print(f"{name} on {path.name}: exit {status}\n{err[-2000:]}", file=sys.stderr)
                return 1
            peaks.append(peak)
        worst = max(worst, peaks[1] - peaks[0])
        print(f"{name:32} {peaks[0]:8.0f} {peaks[1]:8.0f} {peaks[1] - peaks[0]:+8.0f}")
    print(f"memory: worst growth {worst:+.0f} MB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
