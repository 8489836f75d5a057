"""Files damaged at the byte level: a stored length beyond what the basket holds, a basket key that
claims too few bytes. The damaged entries are reported and skipped whole, the run ends as if they
were not in the file, single-threaded and under implicit MT alike; no read allocates gigabytes and
the process never aborts. What still crashes inside the framework's own reader is the framework's."""

from __future__ import annotations

import contextlib
import os
import re
import resource
import subprocess
import sys

import pytest

from support.cases import DAMAGED, EVENTS, write_damaged
from support.files import header_field, write
from support.places import BUILD
from support.runs import HISTOGRAMS, run_with_threads

ASAN = os.environ.get("VOSTREL_SANITIZE") == "address"


@contextlib.contextmanager
def address_space(extra=3 << 30):
    """A read that tried to allocate gigabytes fails here instead of taking the machine's memory. The
    sanitizer reserves its shadow memory up front and bounds allocations itself (make asan)."""
    if ASAN:
        yield
        return
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    saved = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, saved[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)


def messages(err):
    return [line for line in err.splitlines() if "<vostrel>" in line]


def contents(h):
    return [h.GetBinContent(b) for b in range(h.GetNcells())]


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_entry_is_skipped_whole(vostrel, tmp_path, name):
    path, without, lost = write_damaged(tmp_path, name)
    with address_space():
        run = vostrel(path)
    message = DAMAGED[name][3]
    expected = [f"Error in <vostrel>: {message.replace('entry 2', f'entry {k}')}" for k in sorted(lost)]
    # the exact lines: refused from the basket's own records, before the framework read anything
    assert messages(run.err) == expected, run.err
    clean = vostrel(without)
    assert run.summary() == clean.summary()
    for h in HISTOGRAMS:
        assert contents(run.hist(h)) == contents(clean.hist(h)), h


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
def test_damaged_files_under_implicit_mt_as_on_one_thread(module, tmp_path):
    paths = []
    for k, name in enumerate(DAMAGED):
        (tmp_path / str(k)).mkdir()
        paths.append(write_damaged(tmp_path / str(k), name)[0])
    single = run_with_threads(1, paths, address_space=6 << 30)
    for name, run in zip(DAMAGED, single):
        assert f"Error in <vostrel>: {DAMAGED[name][3]}" in run["messages"], name
    for threads in (2, 4):
        for name, one, many in zip(DAMAGED, single, run_with_threads(threads, paths, address_space=6 << 30)):
            assert many["mt"]
            assert (many["lines"][2:], many["messages"], many["hists"]) == (
                one["lines"][2:], one["messages"], one["hists"]), f"{name}, {threads} threads"


CALL = r"""
import sys, ROOT
ROOT.gROOT.SetBatch(True)
assert ROOT.gSystem.Load(sys.argv[1]) >= 0
if int(sys.argv[2]) > 1:
    ROOT.EnableImplicitMT(int(sys.argv[2]))
ROOT.vostrel(sys.argv[3])
print("returned")
"""


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("size", [0, 1, 8])
def test_tiny_streamer_info_size_crashes_inside_the_framework_only(module, tmp_path, threads, size):
    """ROOT 6.40 hashes a streamer-info record shorter than its key's fixed part (under 29 bytes)
    with a negative length and crashes inside TFile::Open: the module hands it the caller's name
    and nothing else."""
    path = header_field(write(tmp_path / "header.root", EVENTS), "nbytes_info", size)
    done = subprocess.run([sys.executable, "-c", CALL, str(BUILD / "aclic" / "vostrel_C.so"), str(threads),
                           str(path)], capture_output=True, text=True, timeout=300)
    if "returned" in done.stdout:  # a framework that reads such a header refuses or reads the file
        assert "truth e:" in done.stdout or "cannot open input file" in done.stderr
        return
    frames = re.findall(r"^#\d+ +0x[0-9a-f]+ in (\S+?)\(.*? from (\S+)$", done.stderr, re.M)
    crashed = [i for i, (function, _) in enumerate(frames) if function == "TFile::GetStreamerInfoListImpl"]
    assert crashed, done.stderr[-3000:]
    above = frames[crashed[0]:]
    first_module = next(i for i, (_, library) in enumerate(above) if library.endswith("vostrel_C.so"))
    assert above[first_module - 1][0] == "TFile::Open" and above[first_module][0] == "vostrel_impl::open_event_tree", above
