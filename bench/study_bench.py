"""What the efficiency study costs: the module's chunk analysis of every entry, on one thread,
with its seven histograms alone, with the study (the maps and the resolutions), and with the
study and three systematic variations; on raw files and on compact copies (a million events, as
`make bench-million` makes them). The variants take turns in one process, after one untimed
pass each; the median of the repeats. Last line:
    study: raw study/plain X.XX varied/plain Y.YY copies study/plain Z.ZZ varied/plain W.WW
(the goals: within 10 % on raw files, a factor 1.5 on copies, for the pass with the variations)
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP))
sys.path.insert(0, str(TOP / "bench"))

from scale_bench import copies, samples  # noqa: E402

VARY = ["tight=x:0.25,y:0.5,z:0.5", "small-box=x_low:40,x_high:220,z_high:900", "no-bias=x_bias:0"]
VARIANTS = ("plain", "study", "varied")


def entries_of(ROOT, path: str) -> int:
    with ROOT.TFile.Open(path) as f:  # the tree lives in the file: read it while the file is open
        return int(f.Get("qorselection/T_PFDump").GetEntries())


def one_pass(ROOT, files: list[str], entries: list[int], variant: str, variations) -> float:
    impl = ROOT.vostrel_impl
    start = time.perf_counter()
    for name, n in zip(files, entries):
        r = impl.ChunkResult()
        r.study = variant != "plain"
        if variant == "varied":
            r.variations = variations
        impl.analyse_chunk(name, 0, n, r)
        if str(r.failure):
            sys.exit(f"{name}: {r.failure}")
    return time.perf_counter() - start


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--raw-files", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)
    from fullstats import build, hush_wheel_warning

    hush_wheel_warning()
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    build.load(build.libraries(ROOT, TOP / "build" / "fullstats"))
    variations, why = ROOT.std.vector("vostrel_impl::Variation")(), ROOT.std.string()
    if not ROOT.vostrel_impl.parse_variations("\n".join(VARY), variations, why):
        sys.exit(f"--vary {why}")
    sets = {"raw": samples(TOP / "out" / "bench-study", args.raw_files), "copies": copies()}
    ratios = []
    for label, files in sets.items():
        entries = [entries_of(ROOT, f) for f in files]
        times = {v: [] for v in VARIANTS}
        for v in VARIANTS:
            one_pass(ROOT, files, entries, v, variations)  # untimed: the files in the page cache
        for k in range(args.repeats):
            print(f"bench-study: {label}, round {k + 1}/{args.repeats}", file=sys.stderr, flush=True)
            for v in VARIANTS:
                times[v].append(one_pass(ROOT, files, entries, v, variations))
        medians = {v: statistics.median(t) for v, t in times.items()}
        print(f"{label}: {sum(entries)} entries in {len(files)} files, one thread: "
              + ", ".join(f"{v} {medians[v]:.3f} s" for v in VARIANTS))
        ratios.append((label, medians["study"] / medians["plain"], medians["varied"] / medians["plain"]))
    print("study: " + " ".join(f"{label} study/plain {s:.2f} varied/plain {w:.2f}" for label, s, w in ratios))
    return 0


if __name__ == "__main__":
    sys.exit(main())
