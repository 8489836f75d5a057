"""Times the analysis against its floor (TBranch::GetEntry of exactly the branches and entries
that vostrel reads), an RDataFrame program doing the same work, and, under the framework's
implicit MT at 2, 4 and 8 threads, vostrel and its peer (a TTree::GetEntry loop over all twelve
branches). Every timed run has a ROOT process of its own with everything compiled, loaded and
run once before the clock starts; the variants take turns, so that a slow spell of the machine
falls on all of them alike. Prints the medians, peak memory and, as its last line,
    ratio vostrel/floor: X.XX vostrel/rdf-peer: Y.YY speed-up imt8: Z.ZZ peer-imt8: W.WW
the speed-ups being single-threaded vostrel's time over the 8-thread time of each.
"""

from __future__ import annotations

import argparse
import re
import statistics
import subprocess
import sys
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
THREADS = (2, 4, 8)
VARIANTS = ("floor", "vostrel", "rdf-peer") + tuple(f"{v}-imt{n}" for n in THREADS for v in ("vostrel", "peer"))


def root_exe() -> Path:
    found = sorted((TOP / ".venv" / "lib").glob("python3*/site-packages/ROOT/bin/root.exe"))
    if not found:
        sys.exit("ROOT is not installed in .venv/: run `make setup`")
    return found[0]


def run_variant(variant: str, sample: Path, repeats: int, work: Path) -> tuple[list[float], int]:
    cmd = [str(root_exe()), "-l", "-b", "-q",
           "-e", f'gSystem->SetBuildDir("{work / "aclic"}", true)',
           "-e", f'.L {TOP / "analysis" / "vostrel.C"}+',
           "-e", f'.L {TOP / "bench" / "bench.C"}+',
           "-e", f'bench_variant("{variant}", "{sample}", {repeats})']
    out = subprocess.run(cmd, cwd=work, capture_output=True, text=True, timeout=1800)
    times = re.search(rf"^bench {variant} seconds:(.*)$", out.stdout, re.M)
    peak = re.search(rf"^bench {variant} peak_rss_kb: (\d+)$", out.stdout, re.M)
    if out.returncode != 0 or not times or not peak:
        sys.exit(f"{variant} failed (exit {out.returncode}):\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")
    return [float(t) for t in times.group(1).split()], int(peak.group(1))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="benchmark vostrel against its floor, RDataFrame and implicit MT")
    ap.add_argument("--sample", type=Path, default=TOP / "out" / "sample.root")
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args(argv)
    sample = args.sample.resolve()
    if '"' in str(sample) or "\\" in str(sample):
        sys.exit("the sample path must not contain quotes or backslashes")
    if not sample.exists():
        sys.exit(f"no sample at {sample}: run `make demo` or samplegen/make_sample.py first")
    work = TOP / "build" / "bench"
    work.mkdir(parents=True, exist_ok=True)

    times = {v: [] for v in VARIANTS}
    peaks = {v: 0 for v in VARIANTS}
    for k in range(args.repeats):
        for v in VARIANTS:
            print(f"bench: round {k + 1}/{args.repeats}: {v}", file=sys.stderr, flush=True)
            seconds, peak = run_variant(v, sample, 1, work)
            times[v] += seconds
            peaks[v] = max(peaks[v], peak)
    medians = {v: statistics.median(t) for v, t in times.items()}
    print(f"{'variant':<12} {'median s':>9} {'min s':>7} {'max s':>7} {'peak MB':>8}   ({args.repeats} runs, {sample.name})")
    for v in VARIANTS:
        print(f"{v:<12} {medians[v]:9.3f} {min(times[v]):7.3f} {max(times[v]):7.3f} {peaks[v] / 1024:8.0f}")
    print(f"ratio vostrel/floor: {medians['vostrel'] / medians['floor']:.2f} "
          f"vostrel/rdf-peer: {medians['vostrel'] / medians['rdf-peer']:.2f} "
          f"speed-up imt8: {medians['vostrel'] / medians['vostrel-imt8']:.2f} "
          f"peer-imt8: {medians['vostrel'] / medians['peer-imt8']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
