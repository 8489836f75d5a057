"""What slimming gains: on N samples of E events, the wall time that a user waits for a
full-statistics run on all cores over the originals and over their compact copies, the time of
the run that slims them (the same analysis, the copies written in the same pass), and one
vostrel call on an original against its copy. Every command is timed from the shell prompt to
its summary line, startup included, after one untimed run that builds the libraries. Last line:
    slim: raw/slim X.XX slimming/analysis Y.YY vostrel raw/slim Z.ZZ

With --compression, instead: the copies' size, writing and reading times, on one thread and on
all cores, for each of a few compression settings.
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP))
sys.path.insert(0, str(TOP / "bench"))
from scale_bench import COMMAND, samples, wall  # noqa: E402

SETTINGS = ("zlib:1", "zlib:6", "lz4:1", "lz4:4", "zstd:1", "zstd:5")


def vostrel_call(path: str, repeats: int) -> float:
    """One vostrel call, batch mode, the module loaded and one call made before: the median."""
    code = (f"import sys, time, os, ROOT; ROOT.gROOT.SetBatch(True); "
            f"ROOT.gROOT.ProcessLine('.L {TOP}/analysis/vostrel.C+'); null = os.open(os.devnull, os.O_WRONLY); "
            f"os.dup2(null, 1); ROOT.vostrel({path!r}); t = []\n"
            f"for _ in range({repeats}):\n"
            f"    s = time.perf_counter(); ROOT.vostrel({path!r}); t.append(time.perf_counter() - s)\n"
            f"print(sorted(t)[len(t) // 2], file=sys.stderr)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=3600,
                          cwd=TOP / "build")
    if done.returncode:
        sys.exit(f"vostrel on {path} failed:\n{done.stderr[-3000:]}")
    return float(done.stderr.strip().splitlines()[-1])


def entries(ROOT, path: str) -> int:
    f = ROOT.TFile.Open(path)
    try:
        return int(f.Get("qorselection/T_PFDump").GetEntries())
    finally:
        f.Close()


def size_mb(paths) -> float:
    return sum(os.path.getsize(p) for p in paths) / 1e6


def gains(args) -> int:
    work = TOP / "out" / "bench-slim"
    raw = samples(work / "raw", args.files, events=args.events)
    copies_dir = work / "slim"
    copies = [str(copies_dir / Path(p).name) for p in raw]
    (TOP / "build").mkdir(exist_ok=True)
    wall([*COMMAND, raw[0], "--entries", "10"])  # builds the libraries, untimed
    t_raw, t_slimming, t_slim = [], [], []
    for k in range(args.repeats):
        print(f"bench-slim: round {k + 1}/{args.repeats}", file=sys.stderr, flush=True)
        t_raw.append(wall([*COMMAND, *raw, "--output", str(work / "raw-results.root")]))
        t_slimming.append(wall([*COMMAND, *raw, "--output", str(work / "slimming-results.root"), "--slim",
                                str(copies_dir), "--force"]))
        t_slim.append(wall([*COMMAND, *copies, "--output", str(work / "slim-results.root")]))
    v_raw, v_slim = vostrel_call(raw[0], 3), vostrel_call(copies[0], 3)
    raw_s, slimming_s, slim_s = (statistics.median(t) for t in (t_raw, t_slimming, t_slim))
    cores = len(os.sched_getaffinity(0))
    print(f"{args.files} files of {args.events} events, {cores} cores, median of {args.repeats}; wall time, "
          f"startup included")
    print(f"  {'full statistics over the originals':<44} {raw_s:8.2f} s  ({size_mb(raw):.0f} MB)")
    print(f"  {'the same run writing the copies (--slim)':<44} {slimming_s:8.2f} s")
    print(f"  {'full statistics over the copies':<44} {slim_s:8.2f} s  ({size_mb(copies):.1f} MB)")
    print(f"  {'one vostrel call, original':<44} {v_raw:8.3f} s")
    print(f"  {'one vostrel call, copy':<44} {v_slim:8.3f} s")
    print(f"slim: raw/slim {raw_s / slim_s:.2f} slimming/analysis {slimming_s / raw_s:.2f} "
          f"vostrel raw/slim {v_raw / v_slim:.2f}")
    return 0


def compression(args) -> int:
    """Size, writing and reading of the copies per setting; writing is timed from copies (whose
    reading costs little), reading by the chunk analysis over every entry."""
    from fullstats import build, hush_wheel_warning, slim

    hush_wheel_warning()
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    build.load(build.libraries(ROOT, TOP / "build" / "fullstats"))
    work = TOP / "out" / "bench-slim-compression"
    raw = samples(work / "raw", args.files, events=args.events)
    first = work / "first"
    if not all((first / Path(p).name).exists() for p in raw):
        wall([*COMMAND, *raw, "--slim", str(first), "--force"])
    sources = [str(first / Path(p).name) for p in raw]
    cores = len(os.sched_getaffinity(0))
    events = sum(entries(ROOT, p) for p in sources)
    print(f"{args.files} copies of {args.events} events, best of {args.repeats}; one thread: the chunk "
          f"analysis over whole files; all cores: the command's run in-process ({cores} cores)")
    print(f"{'setting':<8} {'MB':>6} {'write 1 s':>10} {'write all s':>12} {'read 1 s':>9} {'read all s':>11}")
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    for setting in SETTINGS:
        code = slim.compression_setting(setting)
        out = work / setting.replace(":", "-")
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        result = ROOT.vostrel_impl.ChunkResult()

        def write_one():
            for p in sources:
                ROOT.vostrel_impl.slim_chunk(p, 0, entries(ROOT, p), str(out / Path(p).name), code, result)
                assert not result.slim_error, result.slim_error

        def read_one():
            for p in written:
                ROOT.vostrel_impl.analyse_chunk(p, 0, entries(ROOT, p), result)

        def all_cores(files, slim_to=None):
            def once():
                words = [f"--threads={cores}", "--force", f"--slim-compression={code}",
                         *([f"--slim={slim_to}"] if slim_to else []), "--", *files]
                impl = ROOT.vostrel_impl
                options = impl.read_options(ROOT.std.vector("std::string")(words))
                assert impl.run_command(options, impl.CtrlC(), impl.local_executor(options)) == 0
            return once

        written = [str(out / Path(p).name) for p in sources]
        timings = []
        os.dup2(devnull, 1)
        try:
            for step in (write_one, all_cores(sources, str(out / "again")), read_one, all_cores(written)):
                best = float("inf")
                for _ in range(args.repeats):
                    start = time.perf_counter()
                    step()
                    best = min(best, time.perf_counter() - start)
                timings.append(best)
        finally:
            os.dup2(saved, 1)
        print(f"{setting:<8} {size_mb(written):6.2f} {timings[0]:10.3f} {timings[1]:12.3f} {timings[2]:9.3f} "
              f"{timings[3]:11.3f}", flush=True)
        shutil.rmtree(out, ignore_errors=True)
    print(f"({events} events in all)")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--events", type=int, default=5000)
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--compression", action="store_true", help="compare the compression settings instead")
    args = ap.parse_args(argv)
    return compression(args) if args.compression else gains(args)


if __name__ == "__main__":
    sys.exit(main())
