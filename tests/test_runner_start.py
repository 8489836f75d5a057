"""The runner starts as a compiled program does: the framework's libraries and its own compiled
code, no helper process, none of the module's ACLiC libraries (whose dictionaries the framework's
interpreter would process at start); and a run's memory follows what it reads, not how many
files it is given."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys

import pytest

from support.files import make_sample
from support.memory import run_with_peak
from support.runs import COMMAND, ENV, fullstats
from support.places import TOP

# what each run is asked, beside its input (R: a results file it writes first)
RUNS = {
    "pool": ["--threads", "3"],
    "serial": ["--serial"],
    "results and plots": ["--output", "{tmp}/out.root", "--plots", "{tmp}/plots"],
    "describe": ["--describe", "{tmp}/r.root"],
    "merge": ["--merge", "{tmp}/m.root", "{tmp}/r.root"],
}


def traced(args, where):
    """The programs that the command ran (every successful exec, its own included) and the files
    that they opened, each process traced into a file of its own."""
    done = subprocess.run(["strace", "-ff", "-qq", "-z", "-e", "trace=execve,open,openat", "-e", "signal=none",
                           "-o", str(where / "trace"), *COMMAND, *args],
                          cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    programs, opened = [], []
    for trace in where.glob("trace.*"):
        text = trace.read_text(errors="replace")
        programs += re.findall(r'^execve\("([^"]+)"', text, re.M)
        opened += re.findall(r'^open(?:at)?\((?:AT_FDCWD, )?"([^"]+)"', text, re.M)
    return programs, opened


@pytest.mark.parametrize("kind", RUNS)
def test_the_runner_starts_no_helper_and_none_of_the_aclic_libraries(kind, sample_path, tmp_path):
    """The framework asked the loader and the compiler for their search paths (LD_DEBUG=libs ls,
    c++ -E -v) and listed the program's libraries with ldd at every start: a shell and a dozen
    processes per run, one of which wrote 'Broken pipe' after an interrupted run's last line. The
    runner also linked the module's ACLiC libraries, whose dictionaries the interpreter processed."""
    if not shutil.which("strace"):
        pytest.skip("no strace here: Debian's package strace (.ci/run installs it)")
    fullstats(sample_path, "--entries", 20, "--output", tmp_path / "r.root")  # built first, and the results to read
    args = [a.format(tmp=tmp_path) for a in RUNS[kind]]
    if kind not in ("describe", "merge"):
        args.insert(0, str(sample_path))
    (tmp_path / "strace").mkdir()
    programs, opened = traced(args, tmp_path / "strace")
    runner = [p for p in programs if p.endswith("/runner")]
    assert len(runner) == 1, programs
    assert [p for p in programs if p not in (sys.executable, runner[0])] == [], programs
    ours = [p for p in opened if re.search(r"_C\.so$|_ACLiC_dict", p)]
    assert ours == [], ours


def test_memory_with_entries_follows_the_work_not_the_files(tmp_path):
    """With --entries, every file left unread had its empty histograms booked at once, before the
    command took the first result: 1.45 GB for --entries 1 over 2000 files. Ten times the files
    for the same one entry now costs about what the check keeps of them."""
    sample = tmp_path / "sample.root"
    make_sample(sample, 20, 7)
    fullstats(sample, "--entries", 1)  # built first, outside what is measured
    peaks = {}
    for count in (40, 400):
        folder = tmp_path / str(count)
        folder.mkdir()
        for k in range(count):
            shutil.copyfile(sample, folder / f"copy-{k:03d}.root")
        status, out, err, peaks[count] = run_with_peak([*COMMAND, str(folder / "*.root"), "--entries", "1",
                                                        "--threads", "2"], cwd=TOP, env=ENV)
        assert status == 0, err[-3000:]
        assert re.search(r"^\s*entries read\s+1\s*$", out, re.M), out
    assert peaks[400] - peaks[40] < 60, peaks
