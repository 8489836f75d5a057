"""Shared fixtures: ROOT in batch mode, the ACLiC-compiled module, the toy-MC sample."""

from __future__ import annotations

import os
import signal
import sys
from pathlib import Path

import pytest

from fullstats.build import load_module, locked
from support.files import make_sample
from support.places import BUILD, SAMPLE, SAMPLE_SEED, SANITIZE_FLAGS
from support.xrootd import xrootd, xrootd_shim  # noqa: F401 - fixtures for every module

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


@pytest.fixture(autouse=True)
def files_closed_after_each_test():
    """The framework's files that a test opened in this process are closed after it: each call of
    vostrel leaves its input open, as at the prompt, and a worker of the suite kept them all (a
    hundred megabytes a test of test_slim.py, 1.4 GB by its end)."""
    def opened():
        root = sys.modules.get("ROOT")
        return {root.addressof(f): f for f in root.gROOT.GetListOfFiles()} if root and hasattr(root, "gROOT") else {}

    before = opened()
    yield
    for address, f in opened().items():
        if address not in before:
            f.Close()


@pytest.fixture(scope="session")
def module(ROOT):
    """analysis/vostrel.C compiled and loaded by ACLiC, as `.L analysis/vostrel.C+` does. With
    VOSTREL_SANITIZE=address (make asan) it is built with AddressSanitizer instead."""
    build = BUILD / "aclic"
    if os.environ.get("VOSTREL_SANITIZE") == "address":
        build = BUILD / "asan"
        ROOT.gSystem.SetFlagsOpt(SANITIZE_FLAGS)
    with locked(build.with_suffix(".lock")):  # the suite's other workers build the same library
        load_module(ROOT, build)
    return ROOT


@pytest.fixture(scope="session")
def sample_path(ROOT) -> Path:
    """The 1000-event toy-MC sample that the demo uses, written when absent."""
    with locked(SAMPLE.with_suffix(".lock")):
        if not SAMPLE.exists():
            make_sample(SAMPLE, 1000, SAMPLE_SEED)
    return SAMPLE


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


BASKET_READER_GIVES_UP = "file probably overwritten: stopping reporting error messages"


class Run:
    """What one vostrel call left: its console lines and the input file it opened, if any."""

    def __init__(self, ROOT, out, err, files_before):
        self.ROOT = ROOT
        # the framework's basket reader says this once per process, at its tenth failed read: when
        # is a matter of what the suite's process read before, not of the call
        self.lines = [line for line in out.splitlines() if line.strip() != BASKET_READER_GIVES_UP]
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
