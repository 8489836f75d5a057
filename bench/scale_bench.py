"""Events per second of the full-statistics command against vostrel run file after file, on 16
samples of 1000 events, and the time a user waits for each; then the command's threads on a
million events of compact copies (the files of bench/million_bench.py, made there once). Every
variant runs in a process of its own; its events per second are timed in that process after one
untimed run (libraries loaded, a Dask cluster up), and the wait is the wall time of the whole
command, startup included. The startup figure is the command on one 50-event file against a
bare PyROOT process that loads the module's library, both in this run. Last lines:
    threads: raw all/1 X.XX copies all/1 Y.YY
    scale: mt-all/vostrel X.XX dask4/vostrel Y.YY startup/pyroot Z.ZZ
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
    sys.path.insert(0, str(TOP / "bench"))
    import million_bench as million

    made, _ = million.compact_copies(million.raw_samples(4, 5000), 5000)
    return sorted(str(p) for p in million.million_files(made, 200, 5000).glob("*.root"))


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


def wall(args: list[str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(args, capture_output=True, text=True, timeout=3600, cwd=TOP)
    if done.returncode:
        sys.exit(f"{' '.join(args[:4])}... failed (exit {done.returncode}):\n{done.stderr[-3000:]}")
    return time.perf_counter() - start


def waits(name: str, files: list[str], library: str) -> float:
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
    from fullstats import build, hush_wheel_warning

    hush_wheel_warning()
    import ROOT

    return build.libraries(ROOT, TOP / "build" / "fullstats")[0]


def startup(small: str, library: str) -> tuple[float, float]:
    """The command on one small file against a bare PyROOT process loading the module's library."""
    command = statistics.median(wall([*COMMAND, small]) for _ in range(5))
    bare = statistics.median(wall([sys.executable, "-c", f"import ROOT; ROOT.gROOT.SetBatch(True); "
                                                          f"ROOT.gSystem.Load('{library}')"]) for _ in range(5))
    return command, bare


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=16)
    ap.add_argument("--repeats", type=int, default=3)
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
    names = ["vostrel"] + [f"mt-{n}" for n in threads] + ["dask-2", "dask-4"] + [f"copies-mt-{n}" for n in threads]
    times = {n: [] for n in names}
    waited = {n: [] for n in names}
    peaks = {n: 0.0 for n in names}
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
            waited[n].append(waits(n, copied if n.startswith("copies-") else files, library))
    command, bare = startup(samples(TOP / "out" / "bench-scale", 1, events=50, first_seed=900)[0], library)
    events = {n: 1_000_000 if n.startswith("copies-") else 1000 * args.files for n in names}
    rate = {n: events[n] / statistics.median(t) for n, t in times.items()}
    print(f"{'variant':<13} {'median s':>9} {'events/s':>10} {'x vostrel':>10} {'wait s':>7} {'peak MB':>8}"
          f"   ({args.repeats} runs, {args.files} files of 1000 events, {cores} cores)")
    for n in names:
        print(f"{n:<13} {statistics.median(times[n]):9.2f} {rate[n]:10.0f} {rate[n] / rate['vostrel']:10.2f} "
              f"{statistics.median(waited[n]):7.2f} {peaks[n]:8.0f}")
    print(f"(copies-: {len(copied)} compact copies, a million events)")
    print(f"startup: the command on 50 events {command:.2f} s, PyROOT loading the library {bare:.2f} s")
    print(f"threads: raw all/1 {rate[f'mt-{cores}'] / rate['mt-1']:.2f} "
          f"copies all/1 {rate[f'copies-mt-{cores}'] / rate['copies-mt-1']:.2f}")
    print(f"scale: mt-all/vostrel {rate[f'mt-{cores}'] / rate['vostrel']:.2f} "
          f"dask4/vostrel {rate['dask-4'] / rate['vostrel']:.2f} startup/pyroot {command / bare:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
