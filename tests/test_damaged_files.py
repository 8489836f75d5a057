"""Files damaged at the byte level: a stored length beyond what the basket holds, a basket key that
claims too few bytes. The damaged entries are reported and skipped whole, the run ends as if they
were not in the file, single-threaded and under implicit MT alike; no read allocates gigabytes and
the process never aborts. What still crashes inside the framework's own reader is the framework's."""

from __future__ import annotations

import contextlib
import json
import os
import re
import resource
import subprocess
import sys

import pytest

from conftest import BUILD, damage_entry, damage_key, header_field, retouch, write
from eventfile import Event, Track
from test_implicit_mt import RUNNER
from test_malformed_entries import variable

ASAN = os.environ.get("VOSTREL_SANITIZE") == "address"
IN_BOX = (100.0, 0.0, 500.0, 0.0)
RECO = Track(11, 0, (100.1, 0.2, 499.7, 3.0), (0.6, 0.1, 0.8, 1.75), (1,))
EVENTS = [Event([Track(11, 0, IN_BOX, (0.6, 0.0, 0.8, 0.5 + 0.25 * k), (2,)), Track(22, 1, IN_BOX, daughters=(3, 4))],
                [RECO, Track(22, 1, IN_BOX)]) for k in range(5)]
HISTOGRAMS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_reco_m_truth", "h_reco_v_truth", "h_truth_e_all",
              "h_truth_e_match", "h_dtheta_theta")
SKIPPED = "entry 2 could not be read; skipped"
RECO_SKIPPED = "entry 2: the reco collection could not be read; entry skipped"

# a file of the test's events as the framework's own writer stores them: baskets uncompressed, which
# byte-level damage patches, and the arrays of a collection counted by its Ntrack
RAW = {"compression": 0}
COUNTED = {p: {**RAW, "layout": variable(p)} for p in ("truth", "reco")}


def raise_count(path, prefix):
    """Entry 2's track count raised from 2 to 3, within the count's recorded maximum: its arrays'
    entries still hold two rows, so the framework would read the third from the next entry."""
    damage_entry(path, f"{prefix}_Ntrack", 2, 0, 3)
    return retouch(path, f"{prefix}_Ntrack", maximum=3)


DAMAGED = {  # name: (how the file is written, damage, the entries it makes unreadable, the message for entry 2)
    # the framework sizes each list from its stored length before reading it: 2^30 lists of
    # vector<int> (24 GB), a list of 2^30 ints (4 GB), or a negative length (std::length_error)
    "daughters claim 2^30 lists": (RAW, lambda p: damage_entry(p, "truth_daughters", 2, 6, 2**30), {2}, SKIPPED),
    "a daughters list claims 2^30 values": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, 2**30), {2}, SKIPPED),
    "a daughters list claims a negative length": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, -2), {2}, SKIPPED),
    # a length within the buffer's size: the framework reads the values past the entry's bytes,
    # past the basket's end when the basket fills its buffer
    "a daughters list claims 1000 values": (RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, 1000), {2}, SKIPPED),
    "daughters claim a negative number of lists": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 6, -1), {2}, SKIPPED),
    "reco daughters claim 2^30 lists": (
        RAW, lambda p: damage_entry(p, "reco_daughters", 2, 6, 2**30), {2}, RECO_SKIPPED),
    # a key claiming fewer bytes than the compressed data makes the framework take the compressed
    # bytes for the data: the read "succeeds" with what the buffer held before
    "array basket key claims 1 byte": ({}, lambda p: damage_key(p, "truth_pdg", 2, 1), {2}, SKIPPED),
    "reco momenta basket key claims 1 byte": (
        {}, lambda p: damage_key(p, "reco_startMomentum", 2, 1), {2}, RECO_SKIPPED),
    # one basket holds every entry's daughters, or every count
    "daughters basket key claims 1 byte": (
        {}, lambda p: damage_key(p, "truth_daughters", 2, 1), set(range(5)), SKIPPED),
    "count basket key claims 1 byte": ({}, lambda p: damage_key(p, "truth_Ntrack", 2, 1), set(range(5)), SKIPPED),
    # the tree's record is input too: a negative entry-offset length makes the framework's
    # allocation for every basket of the branch throw std::bad_array_new_length
    "negative entry-offset length in the tree's record": (
        {}, lambda p: retouch(p, "truth_pdg", entry_offset_len=-1), set(range(5)),
        "entry 2 could not be read; skipped (std::bad_array_new_length)"),
    "reco: negative entry-offset length in the tree's record": (
        {}, lambda p: retouch(p, "reco_startXYZT", entry_offset_len=-1), set(range(5)),
        "entry 2: the reco collection could not be read; entry skipped (std::bad_array_new_length)"),
    # a leaf read is taken only when it gives no more bytes than the entry's own
    "truth count raised past its entry's rows": (COUNTED["truth"], lambda p: raise_count(p, "truth"), {2}, SKIPPED),
    "reco count raised past its entry's rows": (
        COUNTED["reco"], lambda p: raise_count(p, "reco"), {2}, RECO_SKIPPED),
}


def damaged(tmp_path, name):
    """The damaged file, and the file of the same events without the entries it makes unreadable."""
    written, damage, lost, _ = DAMAGED[name]
    path = damage(write(tmp_path / "damaged.root", EVENTS, **written))
    without = write(tmp_path / "without.root", [e for k, e in enumerate(EVENTS) if k not in lost], **written)
    return path, without, lost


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
    path, without, lost = damaged(tmp_path, name)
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


def fresh_runs(paths, threads):
    """vostrel on each path in a fresh process with implicit MT at `threads`, its address space bounded."""
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (6 << 30, resource.RLIM_INFINITY))  # noqa: E731
    done = subprocess.run([sys.executable, "-c", RUNNER, str(BUILD / "aclic" / "vostrel_C.so"), str(threads),
                           *map(str, paths)], capture_output=True, text=True, timeout=600, preexec_fn=limit)
    line = next((l for l in done.stdout.splitlines() if l.startswith("RESULT ")), None)
    assert done.returncode == 0 and line, done.stderr[-3000:]
    return json.loads(line[7:])


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
def test_damaged_files_under_implicit_mt_as_on_one_thread(module, tmp_path):
    paths = []
    for k, name in enumerate(DAMAGED):
        (tmp_path / str(k)).mkdir()
        paths.append(damaged(tmp_path / str(k), name)[0])
    single = fresh_runs(paths, 1)
    for name, run in zip(DAMAGED, single):
        assert f"Error in <vostrel>: {DAMAGED[name][3]}" in run["messages"], name
    for threads in (2, 4):
        for name, one, many in zip(DAMAGED, single, fresh_runs(paths, threads)):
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
