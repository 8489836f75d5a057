"""A million events of compact copies, three ways, all cores:
    command  the full-statistics command with its defaults, `fullstats FILES`: the wall time that
             a user waits, startup included
    rdf      what a user would write with another tool: the RDataFrame program bench/rdf_peer.C
             with implicit multi-threading, its whole process timed the same way
    floor    a bare read, on the framework's thread pool, of exactly the branches and entries that
             the module reads (bench/million_floor.C), its files opened in turn; the wait of its
             process less the untimed passes it makes besides (the read alone is printed too)
The files are made once and kept under out/million/: 4 samples of 5000 events (seeds 1 to 4), their
compact copies written by the command, and 200 copies of those under names of their own. Each
variant runs in a process of its own, once untimed, then the variants take turns over the
repeats, so that a slow spell of the shared machine falls on all of them; the medians are
reported. On every run the peer's two counts must equal the command's. Then the larger sets
(--large), the command against the floor; --large-only runs those alone. Last lines:
    large FILESxEVENTS: command X.XX s floor Y.YY s command/floor Z.ZZ
    million: command X.XX s rdf Y.YY s floor Z.ZZ s command/rdf A.AA command/floor B.BB
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
WORK = TOP / "out" / "million"
BUILD = TOP / "build" / "bench-million"
BUILT = TOP / "build" / "fullstats"  # the command's libraries, a folder per version of its sources
TIMEOUT = 3600


def say(text: str) -> None:
    print(text, flush=True)


def root_exe() -> str:
    """root.exe of the wheel in .venv/ or, after make setup ROOT=env, the environment's."""
    found = sorted((TOP / ".venv" / "lib").glob("python3*/site-packages/ROOT/bin/root.exe"))
    which = str(found[-1]) if found else shutil.which("root.exe")
    if not which:
        sys.exit("no root.exe: neither the wheel in .venv/ nor one on PATH")
    return which


def fullstats() -> list[str]:
    launcher = Path(sys.executable).parent / "fullstats"
    return [str(launcher)] if launcher.exists() else [sys.executable, "-m", "fullstats"]


PEAKS: dict[str, float] = {}  # the peak resident memory of each variant's last run, MB


def run(name: str, args: list[str], stderr=subprocess.PIPE) -> tuple[float, subprocess.CompletedProcess]:
    """`args` run to its end, its wall time; the peak resident memory of its largest process
    (itself or one it waited for) noted in PEAKS[name]."""
    start = time.perf_counter()
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen(args, stdout=out, stderr=err if stderr is subprocess.PIPE else stderr, text=True,
                                cwd=TOP)
        try:
            while True:
                pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
                if pid:
                    break
                if time.perf_counter() - start > TIMEOUT:
                    raise TimeoutError(f"{name} took more than {TIMEOUT} s")
                time.sleep(0.01)
        except BaseException:
            proc.kill()
            proc.wait()
            raise
        seconds = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        done = subprocess.CompletedProcess(args, proc.returncode, out.read(), err.read())
    PEAKS[name] = usage.ru_maxrss / 1024
    if done.returncode:
        sys.exit(f"{name} failed (exit {done.returncode}): {' '.join(args[:6])} ...\n"
                 f"{done.stdout[-2000:]}\n{(done.stderr or '')[-3000:]}")
    return seconds, done


def raw_samples(count: int, events: int) -> list[Path]:
    """The generator's samples, written side by side; each appears only when complete."""
    folder = WORK / "raw"
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"sample-{seed}-{events}.root" for seed in range(1, count + 1)]
    missing = [p for p in paths if not p.exists()]
    if missing:
        say(f"writing {len(missing)} samples of {events} events into {folder} "
            f"(about {7 * events // 1000} s, side by side)")
        start = time.perf_counter()
        jobs = {p: subprocess.Popen([sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events",
                                     str(events), "--seed", p.stem.split("-")[1], "--output", str(p)],
                                    stdout=subprocess.DEVNULL)
                for p in missing}
        while jobs:
            for p, job in list(jobs.items()):
                if job.poll() is None:
                    continue
                if job.returncode:
                    sys.exit(f"could not write {p}")
                del jobs[p]
                say(f"  {p.name} ({time.perf_counter() - start:.0f} s)")
            time.sleep(0.5)
    return paths


def compact_copies(raw: list[Path], events: int) -> tuple[list[Path], tuple[int, int]]:
    """The command's copies of the samples, written by one run of it over all of them (its
    progress bar shows on a terminal), and that run's counts on the originals."""
    folder = WORK / "slim"
    copies = [folder / p.name for p in raw]
    noted = folder / f"counts-{len(raw)}x{events}.txt"
    if not noted.exists() or not all(c.exists() for c in copies):
        say(f"slimming {len(raw)} samples into {folder} with the command (tens of seconds)")
        seconds, done = run("slimming", [*fullstats(), *map(str, raw), "--slim", str(folder), "--force", "--output",
                                         str(WORK / f"slimming-{events}.root")], stderr=None)
        summary_counts(done.stdout, "the slimming run")
        noted.write_text(done.stdout.strip().splitlines()[-1] + "\n")
        say(f"  {noted.read_text().strip()} ({seconds:.0f} s)")
    return copies, summary_counts(noted.read_text(), str(noted))


def million_files(copies: list[Path], files: int, events: int) -> Path:
    """`files` copies of the compact copies, in turn, under names of their own; a file appears
    only when complete."""
    folder = WORK / f"{files}x{events}"
    folder.mkdir(parents=True, exist_ok=True)
    targets = [folder / f"copy-{k:03d}.root" for k in range(files)]
    missing = [k for k, t in enumerate(targets) if not t.exists()]
    if missing:
        say(f"copying to {len(missing)} files in {folder}")
    for done, k in enumerate(missing, 1):
        part = targets[k].with_suffix(".part")
        shutil.copyfile(copies[k % len(copies)], part)
        os.replace(part, targets[k])
        if done % 50 == 0 or done == len(missing):
            say(f"  {done} of {len(missing)}")
    stray = sorted(set(folder.glob("*.root")) - set(targets))
    if stray:
        sys.exit(f"{folder} holds files that this run did not make: {', '.join(p.name for p in stray[:3])} ...")
    return folder


def versions() -> set[str]:
    return {p.name for p in BUILT.iterdir() if p.is_dir()} if BUILT.is_dir() else set()


def summary_counts(stdout: str, who: str) -> tuple[int, int]:
    last = stdout.strip().splitlines()[-1] if stdout.strip() else ""
    m = re.fullmatch(r"truth e: (\d+); reco e: (\d+)", last)
    if not m:
        sys.exit(f"{who}: its last line is not 'truth e: N; reco e: M' but {last!r}")
    return int(m.group(1)), int(m.group(2))


class Variants:
    def __init__(self, folder: Path, entries: int):
        self.files = sorted(str(p) for p in folder.glob("*.root"))
        self.pattern = str(folder / "*.root")
        self.entries = entries
        self.root = [root_exe(), "-l", "-b", "-q", "-e", f'gSystem->SetBuildDir("{BUILD}", true)']
        self.counts = None  # the command's, once it has run
        self.matched = None  # the command's cut-flow row, when it prints one
        self.notes: dict[str, list[tuple]] = {"command": [], "rdf": [], "floor": []}  # seconds besides the time

    def command(self) -> float:
        # A change of the module's sources makes the command build its libraries first, into a
        # folder of the new version's own; such a run is timed again.
        for attempt in range(3):
            before = versions()
            seconds, done = run("command", [*fullstats(), *self.files])
            built = versions() - before
            if not built:
                break
            say(f"  (the command built its libraries, {', '.join(sorted(built))}: "
                f"its sources changed; {'run again' if attempt < 2 else 'timed as it was'})")
        counts = summary_counts(done.stdout, "the command")
        m = re.search(r"^\s*entries read\s+(\d+)\s*$", done.stdout, re.M)
        if not m or int(m.group(1)) != self.entries:
            sys.exit(f"the command read {m.group(1) if m else 'an unknown number of'} entries, not {self.entries}")
        if self.counts and counts != self.counts:
            sys.exit(f"the command's counts changed from run to run: {self.counts} then {counts}")
        self.counts = counts
        row = re.search(r"^\s*matched\s+(\d+)\s*$", done.stdout, re.M)
        self.matched = int(row.group(1)) if row else None
        return seconds

    def rdf(self) -> float:
        seconds, done = run("rdf", [*self.root, f'bench/rdf_peer.C+("{self.pattern}")'])
        counts = summary_counts(done.stdout, "the RDataFrame peer")
        if counts != self.counts:
            sys.exit("the RDataFrame peer disagrees with the command:\n"
                     f"  command: truth e: {self.counts[0]}; reco e: {self.counts[1]}\n"
                     f"  rdf:     truth e: {counts[0]}; reco e: {counts[1]}")
        m = re.search(r"^entries: (\d+); matched: (\d+)$", done.stdout, re.M)
        if not m or int(m.group(1)) != self.entries:
            sys.exit(f"the RDataFrame peer read {m.group(1) if m else 'an unknown number of'} entries, "
                     f"not {self.entries}")
        # the match reads every coordinate of both electrons: a wrong view of the [Ntrack][4]
        # columns would show here first
        if self.matched is not None and int(m.group(2)) != self.matched:
            sys.exit(f"the RDataFrame peer matched {m.group(2)} pairs, the command {self.matched}")
        loop = re.search(r"^rdf_peer: .* ([0-9.e+-]+) s$", done.stderr, re.M)
        if not loop:
            sys.exit(f"the RDataFrame peer did not say how long its event loop took:\n{done.stderr[-2000:]}")
        self.notes["rdf"].append((float(loop.group(1)),))
        return seconds

    def floor(self) -> float:
        call = f'gSystem->Exit(million_floor("{self.pattern}"))'
        wall, done = run("floor", [*self.root, "-e", ".L selection/selection.C+", "-e", ".L bench/million_floor.C+",
                                   "-e", call])
        m = re.search(r"^floor: entries (\d+) bytes (\d+) seconds ([0-9.e+-]+) one-thread ([0-9.e+-]+) "
                      r"inside ([0-9.e+-]+)$", done.stdout, re.M)
        if not m or int(m.group(1)) != self.entries:
            sys.exit(f"the floor did not read the {self.entries} entries:\n{done.stdout[-2000:]}\n"
                     f"{done.stderr[-2000:]}")
        read = float(m.group(3))
        # the wait of a process that starts, reads once and ends: its untimed passes taken out
        startup = wall - float(m.group(5))
        self.notes["floor"].append((read, startup, float(m.group(4))))
        return startup + read


WHAT = {
    "command": "wall time, startup included",
    "rdf": "wall time, startup included; its event loop {0:.2f} s",
    "floor": "start-up and one read on the pool: the read alone {0:.2f} s, the start-up {1:.2f} s; the same "
             "read on one thread {2:.2f} s",
}


def measured(files: int, events: int, samples: int, names: tuple, repeats: int) -> dict:
    """The variants over `files` copies of `samples` compact copies of `events` events (made once
    under out/million/), each once untimed, then taking turns; their medians and peak memory."""
    copies, originals = compact_copies(raw_samples(min(samples, files), events), events)
    entries = files * events
    v = Variants(million_files(copies, files, events), entries)
    say(f"{files} files of {events} events, {entries} events, {len(os.sched_getaffinity(0))} cores; each variant "
        f"once untimed (the first run of the peer and of the floor compiles them, about a minute)")
    for n in names:
        say(f"  {n}, untimed: {getattr(v, n)():.2f} s")
        v.notes[n].clear()
    say(f"  counts of the command: truth e: {v.counts[0]}; reco e: {v.counts[1]}")
    if files % len(copies) == 0:
        # each sample copied files/samples times: its copies must give what its original gave
        times_over = files // len(copies)
        if v.counts != tuple(times_over * c for c in originals):
            sys.exit(f"the copies do not give the originals' counts: {v.counts} over the copies, "
                     f"{times_over} x {originals} over the originals")
    times = {n: [] for n in names}
    peaks = {n: 0.0 for n in names}
    for r in range(repeats):
        for n in names:
            times[n].append(getattr(v, n)())
            peaks[n] = max(peaks[n], PEAKS[n])
        say(f"  run {r + 1} of {repeats}: " + ", ".join(f"{n} {times[n][-1]:.2f} s" for n in names))
    median = {n: statistics.median(t) for n, t in times.items()}
    noted = {n: [statistics.median(x) for x in zip(*v.notes[n])] for n in names}
    say(f"median of {repeats}, {files} files of {events} events:")
    for n in names:
        say(f"  {n:<8} {median[n]:8.2f} s {entries / median[n]:10.0f} events/s {peaks[n]:6.0f} MB   "
            f"({WHAT[n].format(*noted[n])})")
    return {"median": median, "peaks": peaks}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=200, help="files of compact copies (default 200)")
    ap.add_argument("--events", type=int, default=5000, help="events per sample (default 5000)")
    ap.add_argument("--samples", type=int, default=4, help="samples written and slimmed (default 4)")
    ap.add_argument("--large", default="2000x5000,200x50000",
                    help="the larger sets, FILESxEVENTS, the command against the floor (default "
                         "2000x5000,200x50000: ten million events each; '' for none)")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--large-only", action="store_true",
                    help="the larger sets alone, without the million and its data-frame peer")
    args = ap.parse_args(argv)
    BUILD.mkdir(parents=True, exist_ok=True)
    million = None if args.large_only else measured(args.files, args.events, args.samples,
                                                    ("command", "rdf", "floor"), args.repeats)
    large = {}
    for size in filter(None, args.large.split(",")):
        files, events = map(int, size.split("x"))
        large[size] = measured(files, events, args.samples, ("command", "floor"), args.repeats)
    say("side by side (median wall time, peak memory of the largest process):")
    shown = [] if million is None else [(f"{args.files}x{args.events}", million)]
    for size, m in [*shown, *large.items()]:
        say(f"  {size:<11} " + "  ".join(f"{n} {m['median'][n]:6.2f} s {m['peaks'][n]:5.0f} MB" for n in m["median"])
            + f"  command/floor {m['median']['command'] / m['median']['floor']:.2f}")
    for size, m in large.items():
        say(f"large {size}: command {m['median']['command']:.2f} s floor {m['median']['floor']:.2f} s "
            f"command/floor {m['median']['command'] / m['median']['floor']:.2f}")
    if million is None:
        return 0
    median = million["median"]
    say(f"million: command {median['command']:.2f} s rdf {median['rdf']:.2f} s floor {median['floor']:.2f} s "
        f"command/rdf {median['command'] / median['rdf']:.2f} command/floor {median['command'] / median['floor']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
