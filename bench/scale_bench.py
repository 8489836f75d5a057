#!/usr/bin/env python3
"""Events per second of the full-statistics path against vostrel run file after file, on 16
samples of 1000 events. Every variant runs in a process of its own with everything compiled and
declared and one untimed run first (the graph's just-in-time compilation included); the variants
take turns over the repeats. Prints a table with peak memory and, as its last line,
    scale: mt-all/vostrel X.XX dask4/vostrel Y.YY
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP))


def samples(folder: Path, count: int) -> list[str]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"sample-{seed}.root" for seed in range(101, 101 + count)]
    missing = [p for p in paths if not p.exists()]
    jobs = [subprocess.Popen([sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", "1000",
                              "--seed", p.stem.split("-")[1], "--output", str(p)], stdout=subprocess.DEVNULL)
            for p in missing]
    if any(j.wait() for j in jobs):
        sys.exit("could not write the samples")
    return [str(p) for p in paths]


def peak_mb() -> float:
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return max(own, children) / 1024


def variant(name: str, files: list[str]) -> dict:
    """Runs in the child: sets up, runs once untimed, then once timed."""
    import warnings

    warnings.filterwarnings("ignore", message=r"(?s).*alpha stage")
    import ROOT

    from fullstats import graph, inputs, run

    ROOT.gROOT.SetBatch(True)
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    library = run.build_module(ROOT, TOP / "build" / "bench-scale" / "aclic")
    run.load_module(library, str(run.HEADER))
    if name == "vostrel":
        def once():
            for f in files:
                ROOT.vostrel(f)
    else:
        kind, _, n = name.partition("-")
        options = run.Options(files=files, threads=int(n) if kind == "mt" else 0,
                              dask_workers=int(n) if kind == "dask" else 0,
                              scratch=str(TOP / "build" / "bench-scale" / "dask"))
        if kind == "dask":
            from contextlib import ExitStack

            stack = ExitStack()
            client = stack.enter_context(run.dask_client(options))
            checked = inputs.check(ROOT, files)

            def once():
                df = run.dataframe(ROOT, options, checked, library, client)
                booked = graph.book(df, checked, graph.models(ROOT))
                ROOT.RDF.Distributed.RunGraphs(list(booked.histograms.values()) + list(booked.counts.values()))
        else:
            def once():
                run.analyse(ROOT, options, library)
    with open(os.devnull, "w") as sink:
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            once()
            start = time.perf_counter()
            once()
            seconds = time.perf_counter() - start
        finally:
            os.dup2(saved, 1)
    if name.startswith("dask"):
        stack.close()
    return {"seconds": seconds, "peak_mb": peak_mb()}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    files = samples(TOP / "out" / "bench-scale", args.files)
    if args.child:
        print("RESULT " + json.dumps(variant(args.child, files)))
        return 0
    cores = len(os.sched_getaffinity(0))
    names = ["vostrel"] + [f"mt-{n}" for n in (1, 2, 4, 8) if n <= cores] + [f"mt-{cores}", "dask-2", "dask-4"]
    names = list(dict.fromkeys(names))
    times = {n: [] for n in names}
    peaks = {n: 0.0 for n in names}
    for _ in range(args.repeats):
        for n in names:
            out = subprocess.run([sys.executable, __file__, "--files", str(args.files), "--child", n],
                                 capture_output=True, text=True, timeout=3600)
            line = next((l for l in out.stdout.splitlines() if l.startswith("RESULT ")), None)
            if out.returncode or not line:
                sys.exit(f"{n} failed (exit {out.returncode}):\n{out.stdout[-2000:]}\n{out.stderr[-3000:]}")
            r = json.loads(line[7:])
            times[n].append(r["seconds"])
            peaks[n] = max(peaks[n], r["peak_mb"])
    events = 1000 * args.files
    rate = {n: events / statistics.median(t) for n, t in times.items()}
    print(f"{'variant':<10} {'median s':>9} {'events/s':>10} {'x vostrel':>10} {'peak MB':>8}"
          f"   ({args.repeats} runs, {args.files} files of 1000 events, {cores} cores)")
    for n in names:
        print(f"{n:<10} {statistics.median(times[n]):9.2f} {rate[n]:10.0f} {rate[n] / rate['vostrel']:10.2f} "
              f"{peaks[n]:8.0f}")
    print(f"scale: mt-all/vostrel {rate[f'mt-{cores}'] / rate['vostrel']:.2f} "
          f"dask4/vostrel {rate['dask-4'] / rate['vostrel']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
