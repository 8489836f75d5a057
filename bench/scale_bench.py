"""Events per second of the full-statistics command against vostrel run file after file, on 16
samples of 1000 events, and the time a user waits for each; then the command's threads and a
local Dask cluster of 4 workers on a million events of compact copies (the files of
bench/million_bench.py, made there once). Every variant runs in a process of its own; its events
per second are timed in that process after one untimed run (libraries loaded, a Dask cluster up:
the run without the cluster's start), and the wait is the wall time of the whole command, startup
and the cluster's start included. The startup figure is the command on one 50-event file against
a bare compiled read of the same file (bench/bare_read.C: a program linking the framework's
libraries that opens it and reads every branch), both in this run. Last lines:
    threads: raw all/1 X.XX copies all/1 Y.YY
    dask: copies dask4/threads4 X.XX without the cluster's start, Y.YY with it
    scale: mt-all/vostrel X.XX dask4/vostrel Y.YY startup/bare Z.ZZ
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
COMMAND = [sys.executable, "-m", "fullstats"]


def copies() -> list[str]:
    """A million events of compact copies, 200 files, as the million benchmark makes them."""
    made, _ = million().compact_copies(million().raw_samples(4, 5000), 5000)
    return sorted(str(p) for p in million().million_files(made, 200, 5000).glob("*.root"))


def samples(folder: Path, count: int, events: int = 1000, first_seed: int = 101) -> list[str]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"sample-{seed}-{events}.root" for seed in range(first_seed, first_seed + count)]
    missing = [p for p in paths if not p.exists()]
    jobs = [subprocess.Popen([sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", str(events),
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
    from contextlib import ExitStack

    from fullstats import hush_wheel_warning

    hush_wheel_warning()
    import ROOT

    from fullstats import build, executors

    ROOT.gROOT.SetBatch(True)
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    libraries = build.libraries(ROOT, TOP / "build" / "fullstats")
    build.load(libraries)
    stack = ExitStack()
    if name == "vostrel":
        def once():
            for f in files:
                ROOT.vostrel(f)
    else:
        kind, _, n = name.removeprefix("copies-").partition("-")
        impl = ROOT.vostrel_impl
        impl.run_command.__release_gil__ = True  # Dask's threads run meanwhile
        options = impl.read_options(ROOT.std.vector("std::string")([*([f"--threads={n}"] if kind == "mt" else []),
                                                                    "--", *files]))
        client = None
        if kind == "dask":
            client = stack.enter_context(executors.dask_client(int(n), None, str(TOP / "build" / "bench-scale")))

        def once():
            dask = executors.Dask(libraries, 0, None, "", 60, "", None, stack, client) if client else None
            executor = executors.chunk_executor(ROOT, dask) if dask else impl.local_executor(options)
            impl.run_command(options, impl.CtrlC(), executor)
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
    stack.close()
    return {"seconds": seconds, "peak_mb": peak_mb()}


def million():
    sys.path.insert(0, str(TOP / "bench"))
    import million_bench

    return million_bench


def wall(args: list[str]) -> tuple[float, float]:
    """The wall time of `args` and the peak memory of its largest process, MB."""
    seconds, _ = million().run(args[0], args)
    return seconds, million().PEAKS[args[0]]


def waits(name: str, files: list[str], library: str) -> tuple[float, float]:
    """What a user waits for the variant, from the shell prompt to the summary line (the module
    already built)."""
    if name == "vostrel":
        calls = "; ".join(f'ROOT.vostrel("{f}")' for f in files)
        return wall([sys.executable, "-c", f"import ROOT; ROOT.gROOT.SetBatch(True); "
                     f"ROOT.gSystem.Load('{library}'); {calls}"])
    kind, _, n = name.removeprefix("copies-").partition("-")
    flag = "--threads" if kind == "mt" else "--dask-workers"
    return wall([*COMMAND, *files, flag, n, "--dask-scratch", str(TOP / "build" / "bench-scale")])


def module_library() -> str:
    """Found in a process of its own: this one, with the framework loaded, would pass its size on
    to every process it starts, whose peak memory then counts it (a forked child's peak starts at
    its parent's)."""
    found = subprocess.run([sys.executable, "-c", "from fullstats import build, hush_wheel_warning; "
                            "hush_wheel_warning(); import ROOT; "
                            "print(build.libraries(ROOT, build.TOP / 'build' / 'fullstats')[0])"],
                           capture_output=True, text=True, timeout=3600, cwd=TOP)
    if found.returncode:
        sys.exit(f"the module's library could not be built:\n{found.stderr[-3000:]}")
    return found.stdout.strip().splitlines()[-1]


def bare_read() -> str:
    """bench/bare_read.C built as the runner is built (fullstats/engine/build.C)."""
    folder = TOP / "build" / "bench-scale" / "bare"
    source = TOP / "bench" / "bare_read.C"
    built = folder / "bare_read"
    if built.exists() and built.stat().st_mtime > source.stat().st_mtime:
        return str(built)
    run = million().run
    run("bare read build", [million().root_exe(), "-l", "-b", "-q", "-e", f".L {TOP / 'fullstats' / 'engine' / 'build.C'}", "-e",
                            f'gSystem->Exit(build_program("{folder}", "{source}", "bare_read"))'])
    return str(built)


def startup(small: str) -> dict:
    """The command on one small file against the bare compiled read of it, taking turns, 5 times
    each: median wall times and peak memory."""
    variants = {"command": [*COMMAND, small], "bare": [bare_read(), small]}
    for args in variants.values():
        wall(args)  # untimed: the files and libraries in the page cache
    runs = {n: [] for n in variants}
    for _ in range(5):
        for n, args in variants.items():
            runs[n].append(wall(args))
    return {n: (statistics.median(t for t, _ in r), max(p for _, p in r)) for n, r in runs.items()}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--variants", help="a comma-separated choice of the variants (default: all); the ratios "
                                       "of those left out are not printed")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    files = samples(TOP / "out" / "bench-scale", args.files)
    if args.child:
        chosen = copies() if args.child.startswith("copies-") else files
        print("RESULT " + json.dumps(variant(args.child, chosen)))
        return 0
    copied = copies()
    library = module_library()
    cores = len(os.sched_getaffinity(0))
    threads = list(dict.fromkeys([n for n in (1, 2, 4, 8) if n <= cores] + [cores]))
    names = (["vostrel"] + [f"mt-{n}" for n in threads] + ["dask-2", "dask-4"] + [f"copies-mt-{n}" for n in threads]
             + ["copies-dask-4"])
    if args.variants:
        names = [n for n in names if n in args.variants.split(",")]
    times = {n: [] for n in names}
    waited = {n: [] for n in names}
    peaks = {n: 0.0 for n in names}
    wait_peaks = {n: 0.0 for n in names}
    for k in range(args.repeats):
        for n in names:
            print(f"bench-scale: round {k + 1}/{args.repeats}: {n}", file=sys.stderr, flush=True)
            out = subprocess.run([sys.executable, __file__, "--files", str(args.files), "--child", n],
                                 capture_output=True, text=True, timeout=3600)
            line = next((l for l in out.stdout.splitlines() if l.startswith("RESULT ")), None)
            if out.returncode or not line:
                sys.exit(f"{n} failed (exit {out.returncode}):\n{out.stdout[-2000:]}\n{out.stderr[-3000:]}")
            r = json.loads(line[7:])
            times[n].append(r["seconds"])
            peaks[n] = max(peaks[n], r["peak_mb"])
            seconds, peak = waits(n, copied if n.startswith("copies-") else files, library)
            waited[n].append(seconds)
            wait_peaks[n] = max(wait_peaks[n], peak)
    started = startup(samples(TOP / "out" / "bench-scale", 1, events=50, first_seed=900)[0])
    events = {n: 1_000_000 if n.startswith("copies-") else 1000 * args.files for n in names}
    rate = {n: events[n] / statistics.median(t) for n, t in times.items()}
    wait = {n: statistics.median(t) for n, t in waited.items()}
    print(f"{'variant':<13} {'median s':>9} {'events/s':>10} {'x vostrel':>10} {'peak MB':>8} {'wait s':>7} "
          f"{'peak MB':>8}   ({args.repeats} runs, {args.files} files of 1000 events, {cores} cores)")
    for n in names:
        print(f"{n:<13} {statistics.median(times[n]):9.2f} {rate[n]:10.0f} "
              f"{rate[n] / rate['vostrel'] if 'vostrel' in rate else float('nan'):10.2f} "
              f"{peaks[n]:8.0f} {wait[n]:7.2f} {wait_peaks[n]:8.0f}")
    print(f"(copies-: {len(copied)} compact copies, a million events; the first peak is the timed process's, "
          f"the second the largest process of the command's own run)")
    (command, command_mb), (bare, bare_mb) = started["command"], started["bare"]
    print(f"startup: the command on 50 events {command:.2f} s {command_mb:.0f} MB, the bare compiled read of it "
          f"{bare:.2f} s {bare_mb:.0f} MB")
    ratios = {
        "threads": (f"mt-{cores}", "mt-1", f"copies-mt-{cores}", "copies-mt-1"),
        "dask": ("copies-mt-4", "copies-dask-4"),
        "scale": (f"mt-{cores}", "vostrel", "dask-4"),
    }
    if all(n in names for n in ratios["threads"]):
        print(f"threads: raw all/1 {rate[f'mt-{cores}'] / rate['mt-1']:.2f} "
              f"copies all/1 {rate[f'copies-mt-{cores}'] / rate['copies-mt-1']:.2f}")
    if all(n in names for n in ratios["dask"]):
        print(f"dask: copies dask4/threads4 {rate['copies-mt-4'] / rate['copies-dask-4']:.2f} without the cluster's "
              f"start, {wait['copies-dask-4'] / wait['copies-mt-4']:.2f} with it")
    if all(n in names for n in ratios["scale"]):
        print(f"scale: mt-all/vostrel {rate[f'mt-{cores}'] / rate['vostrel']:.2f} "
              f"dask4/vostrel {rate['dask-4'] / rate['vostrel']:.2f} startup/bare {command / bare:.2f}")
    else:
        print(f"startup/bare {command / bare:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
