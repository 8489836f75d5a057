"""Shared fixtures: ROOT in batch mode, the ACLiC-compiled module, the toy-MC sample."""

from __future__ import annotations

import math
import os
import struct
import shutil
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from fullstats.build import load_module

TOP = Path(__file__).resolve().parents[1]
BUILD = TOP / "build" / "tests"
SAMPLE = TOP / "out" / "sample.root"
SAMPLE_SEED = 20261222  # the Makefile's seed for out/sample.root
NAN = math.nan

sys.path.insert(0, str(TOP / "samplegen"))

# The tests interrupt the command with SIGINT. A suite started in the background by a shell
# without job control inherits SIGINT ignored, and the command, as any started with `&`, keeps
# it so: the suite takes it back, so that the commands it starts hear Ctrl-C.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture(scope="session")
def ROOT():
    """The framework, in batch mode, with the working directory in build/ so that anything the
    framework writes there stays out of the sources."""
    work = BUILD / "work"
    work.mkdir(parents=True, exist_ok=True)
    old = os.getcwd()
    os.chdir(work)
    import ROOT as root

    root.gROOT.SetBatch(True)
    if os.environ.get("VOSTREL_SANITIZE") == "address":
        # the framework's signal handlers off: a crash or an abort ends the run with the
        # sanitizer's report, not in the framework's handler
        root.gSystem.ResetSignals()
    # ROOT's own message handler, as at the prompt: PyROOT's would turn warnings into Python ones
    root.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
    yield root
    os.chdir(old)


@pytest.fixture(scope="session")
def module(ROOT):
    """analysis/vostrel.C compiled and loaded by ACLiC, as `.L analysis/vostrel.C+` does. With
    VOSTREL_SANITIZE=address (make asan) it is built with AddressSanitizer instead."""
    build = BUILD / "aclic"
    if os.environ.get("VOSTREL_SANITIZE") == "address":
        build = BUILD / "asan"
        ROOT.gSystem.SetFlagsOpt("-O1 -g -fsanitize=address -fno-omit-frame-pointer")
    load_module(ROOT, build)
    return ROOT


@pytest.fixture(scope="session")
def sample_path(ROOT) -> Path:
    """The 1000-event toy-MC sample that the demo uses, written when absent."""
    if not SAMPLE.exists():
        SAMPLE.parent.mkdir(exist_ok=True)
        make_sample(SAMPLE, 1000, SAMPLE_SEED)
    return SAMPLE


def root_exe() -> Path:
    """root.exe of the wheel in .venv/ or, after make setup ROOT=env, the environment's."""
    found = sorted((TOP / ".venv" / "lib").glob("python3*/site-packages/ROOT/bin/root.exe"))
    if found:
        return found[0]
    which = shutil.which("root.exe")
    assert which, "no root.exe: neither the wheel in .venv/ nor one on PATH"
    return Path(which)


def make_sample(path: Path, events: int, seed: int) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", str(events), "--seed", str(seed),
         "--output", str(path)],
        check=True, capture_output=True, text=True)


SCAN_HELPER = r"""
// Owns the storage of a TrackCollection built from Python, for calling scan_primary_e directly.
struct ScanInput {
   int count = 0;
   std::vector<int> pdg, mother;
   std::vector<float> xyzt, p4;
   std::vector<std::vector<int>> daughters;
   vostrel_impl::TrackCollection view() const
   {
      return {count, pdg.data(), mother.data(), reinterpret_cast<const float(*)[4]>(xyzt.data()),
              reinterpret_cast<const float(*)[4]>(p4.data()), &daughters};
   }
};
"""


@pytest.fixture(scope="session")
def scan(module):
    """scan_primary_e on an eventfile.Collection: gives (SelectedElectron, daughters histogram)."""
    ROOT = module
    ROOT.gInterpreter.Declare(SCAN_HELPER)
    vint = ROOT.std.vector("int")

    def run(collection, name="h_scan"):
        s = ROOT.ScanInput()
        s.count = collection.written_count()
        tracks = collection.tracks
        s.pdg = vint([t.pdg for t in tracks])
        s.mother = vint([t.mother for t in tracks])
        s.xyzt = ROOT.std.vector("float")([float(v) for t in tracks for v in t.start])
        s.p4 = ROOT.std.vector("float")([float(v) for t in tracks for v in t.momentum])
        for inner in collection.written_daughters():
            s.daughters.push_back(vint(list(inner)))
        h = ROOT.TH1F(name, name, 100, -0.5, 99.5)
        h.SetDirectory(ROOT.nullptr)
        try:
            return ROOT.vostrel_impl.scan_primary_e(s.view(), h), h
        finally:
            run.last_hist = h  # kept for tests that look at it after an exception

    return run


class Run:
    """What one vostrel call left: its console lines and the input file it opened, if any."""

    def __init__(self, ROOT, out, err, files_before):
        self.ROOT = ROOT
        self.lines = out.splitlines()
        self.err = err
        files = ROOT.gROOT.GetListOfFiles()
        self.file = files.Last() if files.GetSize() > files_before else None

    def hist(self, name):
        return self.file.GetList().FindObject(name) if self.file else None

    def names(self):
        return [o.GetName() for o in self.file.GetList()] if self.file else []

    def tree(self):
        return self.file.Get("qorselection/T_PFDump")

    def summary(self):
        return [line for line in self.lines if line.startswith("truth e:")]


@pytest.fixture
def vostrel(module, capfd):
    """Calls vostrel(path) (or, for a str starting with '(' , the interpreter line vostrel<arg>)
    and returns the Run; an exception from the call is raised after the output is collected."""

    def call(arg):
        capfd.readouterr()
        before = module.gROOT.GetListOfFiles().GetSize()
        error = None
        try:
            if isinstance(arg, str) and arg.startswith("("):
                module.gROOT.ProcessLine(f"vostrel{arg};")
            else:
                module.vostrel(str(arg))
        except Exception as exc:  # noqa: BLE001 - handed back to the test below
            error = exc
        out, err = capfd.readouterr()
        run = Run(module, out, err, before)
        if error is not None:
            error.run = run
            raise error
        return run

    return call


def write(path, events, **kw):
    from eventfile import write_events

    write_events(str(path), events, **kw)
    return path


def corrupt_basket(path, branch, entry, alone=True):
    """Overwrites the middle of the basket that holds this entry (alone, unless told otherwise);
    gives the entries of that basket."""
    import uproot

    b = uproot.open(path)["qorselection/T_PFDump"][branch]
    first = list(b.member("fBasketEntry")[: b.num_baskets + 1])
    k = max(n for n, start in enumerate(first[:-1]) if start <= entry)
    assert not alone or first[k] == entry and first[k + 1] == entry + 1, f"{branch}: entry {entry} shares its basket"
    seek, size = b.member("fBasketSeek")[k], b.member("fBasketBytes")[k]
    with open(path, "r+b") as f:
        f.seek(int(seek) + size // 2)
        f.write(b"\xa5" * 64)
    return range(int(first[k]), int(first[k + 1]))


def basket_of(path, branch, entry):
    """The basket that holds this entry: its seek, its key as uproot reads it, the entry's index in it."""
    import uproot

    b = uproot.open(path)["qorselection/T_PFDump"][branch]
    first = list(b.member("fBasketEntry")[: b.num_baskets + 1])
    k = max(n for n in range(b.num_baskets) if first[n] <= entry)
    return int(b.member("fBasketSeek")[k]), b.basket(k), entry - first[k]


def damage_key(path, branch, entry, objlen):
    """Makes the key of this entry's basket claim another object length (the length of the data
    after the key, uncompressed), the data left as written."""
    seek, _, _ = basket_of(path, branch, entry)
    with open(path, "r+b") as f:
        f.seek(seek + 6)  # after the key's byte count (4) and version (2)
        f.write(struct.pack(">i", objlen))
    return path


def damage_entry(path, branch, entry, at, value):
    """Writes the big-endian 32-bit `value` at byte `at` of this entry's bytes in its basket, which
    must be stored uncompressed (a file written with compression=0). For a daughters entry byte 6
    holds the number of lists and byte 10 the first list's length."""
    seek, basket, n = basket_of(path, branch, entry)
    keylen, objlen = basket.member("fKeylen"), basket.member("fObjlen")
    assert basket.member("fNbytes") == keylen + objlen, f"{branch}: basket of entry {entry} is compressed"
    begin = int(basket.byte_offsets[n]) if basket.byte_offsets is not None else n * basket.member("fNevBufSize")
    with open(path, "r+b") as f:
        f.seek(seek + keylen + begin + at)
        f.write(struct.pack(">i", value))
    return path


def header_field(path, name, value):
    """Rewrites one 32-bit field of the file's header: "nbytes_info", the streamer-info record's length."""
    data = bytearray(path.read_bytes())
    large = struct.unpack(">i", data[4:8])[0] >= 1000000  # 64-bit seeks after the version
    at = {"nbytes_info": 53 if large else 41}[name]
    data[at:at + 4] = struct.pack(">i", value)
    path.write_bytes(bytes(data))
    return path


def retouch(path, branch, **leaf):
    """Rewrites the tree's metadata with the leaf of one branch changed, the data left as written:
    offset, length (static), len_type (bytes per value), maximum (of a count leaf), extra_leaf;
    or the branch's own basket_size (the buffer the framework allocates to read a basket) and
    entry_offset_len (the entry-offset array it allocates with it)."""
    import ROOT

    f = ROOT.TFile.Open(str(path), "UPDATE")
    tree = f.Get("qorselection/T_PFDump")
    target = tree.GetBranch(branch).GetListOfLeaves().At(0)
    if "offset" in leaf:
        target.SetOffset(leaf["offset"])
    if "length" in leaf:
        target.SetLen(leaf["length"])
    if "maximum" in leaf:
        target.SetMaximum(leaf["maximum"])
    if leaf.get("extra_leaf"):
        spare = ROOT.TLeafI(tree.GetBranch(branch), "spare", "spare")
        ROOT.SetOwnership(spare, False)
        tree.GetBranch(branch).GetListOfLeaves().Add(spare)
    # no setters (or a clamping one): written through the class's own record of the member
    for key, cls, obj, member in (("len_type", ROOT.TLeaf, target, "fLenType"),
                                  ("basket_size", ROOT.TBranch, tree.GetBranch(branch), "fBasketSize"),
                                  ("entry_offset_len", ROOT.TBranch, tree.GetBranch(branch), "fEntryOffsetLen")):
        if key in leaf:
            offset = cls.Class().GetDataMemberOffset(member)
            ROOT.gInterpreter.ProcessLine(f"*(Int_t *)((char *){ROOT.addressof(obj)} + {offset}) = {leaf[key]};")
    f.Get("qorselection").cd()
    tree.Write("", ROOT.TObject.kOverwrite)
    f.Close()
    return path


def counted_and_clustered(where):
    """Two files of toy events in unusual layouts: arrays counted by their collection's Ntrack (in
    clusters of 25), and clusters of 20 with an unreadable basket; gives both and that basket's
    entries."""
    from eventfile import write_events
    from make_sample import toy_events
    from test_malformed_entries import variable

    counted = where / "counted.root"
    write_events(str(counted), toy_events(120, 7), layout=variable("truth", "reco"), cluster_entries=25)
    clustered = where / "clustered.root"
    write_events(str(clustered), toy_events(60, 8), cluster_entries=20)
    return counted, clustered, corrupt_basket(clustered, "truth_startXYZT", 33, alone=False)

