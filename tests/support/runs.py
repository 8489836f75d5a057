"""Running the command, vostrel in a process of its own and the figures, and reading what they
wrote: histograms bin by bin, the summary line, the cut flow."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys

import numpy as np
import pytest

from .places import BUILD, TOP

# the seven histograms that vostrel fills, in its order
HISTOGRAMS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_reco_m_truth", "h_reco_v_truth", "h_truth_e_all",
              "h_truth_e_match", "h_dtheta_theta")
COMMAND = [sys.executable, "-m", "fullstats"]
ENV = {**os.environ, "PYTHONPATH": str(TOP)}


def fullstats(*args, cwd=TOP, check=True):
    out = subprocess.run([*COMMAND, *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=600, env=ENV)
    if check:
        assert out.returncode == 0, out.stderr[-3000:]
    return out


def contents(h):
    """Every bin's content, the flow bins too."""
    return np.array([h.GetBinContent(b) for b in range(h.GetNcells())])


def read_back(ROOT, path):
    f = ROOT.TFile.Open(str(path))
    hists = {}
    for name in HISTOGRAMS:
        h = f.Get(name)
        h.SetDirectory(ROOT.nullptr)
        hists[name] = h
    counts = {n: f.Get(n).GetVal() for n in ("truth_e", "reco_e", "entries", "files", "files_skipped")}
    f.Close()
    return hists, counts


def summary_counts(line):
    return [int(x.split(":")[1]) for x in line.split(";")]


def summed_vostrel(vostrel, paths):
    """Bin contents and the summary of vostrel runs over each file, added up."""
    total, truth, reco = {}, 0, 0
    for path in paths:
        run = vostrel(path)
        t, r = summary_counts(run.summary()[0])
        truth, reco = truth + t, reco + r
        for name in HISTOGRAMS:
            total[name] = total.get(name, 0) + contents(run.hist(name))
    return total, f"truth e: {truth}; reco e: {reco}"


def assert_same_bins(hists, expected):
    for name in HISTOGRAMS:
        assert hists[name].ClassName() in ("TH1D", "TH2D"), name
        assert (contents(hists[name]) == expected[name]).all(), name


def cut_flow(done):
    rows = {}
    for line in done.stdout.splitlines():
        label, _, n = line.strip().rpartition(" ")
        if n.isdigit() and label.strip():
            rows[label.strip()] = int(n)
    return rows


def assert_equals_vostrel(ROOT, vostrel, paths, out, done):
    expected, summary = summed_vostrel(vostrel, paths)
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, expected)
    assert done.stdout.splitlines()[-1] == summary
    assert [counts["truth_e"], counts["reco_e"]] == summary_counts(summary)


def same_results(ROOT, out, reference):
    hists, counts = read_back(ROOT, out)
    expected, expected_counts = read_back(ROOT, reference)
    assert_same_bins(hists, {n: contents(h) for n, h in expected.items()})
    for name, h in hists.items():
        assert h.GetMean() == pytest.approx(expected[name].GetMean(), rel=1e-9, abs=1e-12), name
    assert counts == expected_counts


def root_counts(h, two_d):
    """Bin contents with the flow bins, as a 1D or 2D array indexed by bin number."""
    nx = h.GetNbinsX() + 2
    if not two_d:
        return np.array([h.GetBinContent(b) for b in range(nx)])
    ny = h.GetNbinsY() + 2
    return np.array([[h.GetBinContent(bx, by) for by in range(ny)] for bx in range(nx)])


def figures_command(*args, cwd):
    """`python -m figures ARGS` run from `cwd`, with this checkout first on the path."""
    path = os.pathsep.join(filter(None, [str(TOP), os.environ.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "figures", *map(str, args)], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env={**os.environ, "PYTHONPATH": path})


# Runs in a fresh process: the module's library, implicit MT with the given threads, one call per
# file; prints what each call left as JSON.
RUNNER = r"""
import json, os, sys, tempfile
import ROOT
ROOT.gROOT.SetBatch(True)
ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
assert ROOT.gSystem.Load(sys.argv[1]) >= 0
threads = int(sys.argv[2])
if threads > 1:
    ROOT.EnableImplicitMT(threads)
out = []
for path in sys.argv[3:]:
    with tempfile.TemporaryFile() as o, tempfile.TemporaryFile() as e:
        saved = os.dup(1), os.dup(2)
        os.dup2(o.fileno(), 1); os.dup2(e.fileno(), 2)
        try:
            ROOT.vostrel(path)
        finally:
            ROOT.std.cout.flush()
            os.dup2(saved[0], 1); os.dup2(saved[1], 2)
        o.seek(0); e.seek(0)
        lines, err = o.read().decode().splitlines(), e.read().decode()
    d = ROOT.gDirectory
    hists = {}
    for name in %r:
        h = d.Get(name)
        hists[name] = {"bins": [h.GetBinContent(b) for b in range(h.GetNcells())], "entries": h.GetEntries(),
                       "stats": [h.GetMean(1), h.GetMean(2), h.GetStdDev(1), h.GetStdDev(2)]}
    out.append({"lines": lines, "messages": [l for l in err.splitlines() if "<vostrel>" in l],
                "directory": d.GetName(), "hists": hists, "mt": bool(ROOT.IsImplicitMTEnabled())})
print("RESULT " + json.dumps(out))
""" % (HISTOGRAMS + ("h_truth_e_ratio",),)


def run_with_threads(threads, paths, address_space=None):
    """vostrel over each path in a fresh process, under implicit MT when threads > 1; with
    `address_space` (bytes) the process's address space is bounded so."""
    library = BUILD / "aclic" / "vostrel_C.so"
    limit = (lambda: resource.setrlimit(resource.RLIMIT_AS, (address_space, resource.RLIM_INFINITY))) \
        if address_space else None
    done = subprocess.run([sys.executable, "-c", RUNNER, str(library), str(threads), *map(str, paths)],
                          capture_output=True, text=True, timeout=600, preexec_fn=limit)
    line = next((l for l in done.stdout.splitlines() if l.startswith("RESULT ")), None)
    assert done.returncode == 0 and line, done.stderr[-3000:]
    return json.loads(line[7:])
