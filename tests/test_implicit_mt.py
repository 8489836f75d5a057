"""vostrel under the framework's implicit multi-threading: the same console lines, messages, counts,
bins and statistics as on one thread, on the sample and on a file with malformed entries."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from conftest import BUILD, corrupt_basket, write
from eventfile import Collection, Event, Track

HISTOGRAMS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_reco_m_truth", "h_reco_v_truth", "h_truth_e_all",
              "h_truth_e_match", "h_dtheta_theta", "h_truth_e_ratio")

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
""" % (HISTOGRAMS,)


def run_with_threads(threads, paths):
    library = BUILD / "aclic" / "vostrel_C.so"
    done = subprocess.run([sys.executable, "-c", RUNNER, str(library), str(threads), *map(str, paths)],
                          capture_output=True, text=True, timeout=600)
    line = next((l for l in done.stdout.splitlines() if l.startswith("RESULT ")), None)
    assert done.returncode == 0 and line, done.stderr[-3000:]
    return json.loads(line[7:])


def e(start=(100, 0, 500, 0), energy=1.0, daughters=(1,)):
    return Track(11, 0, start, (0.3, 0.1, 1.0, energy), daughters)


@pytest.fixture(scope="module")
def malformed(tmp_path_factory):
    """Good events around every kind of malformed entry, spread so that several tasks meet one."""
    good = [Event([e(energy=0.2 + 0.1 * k), Track(22, 1, daughters=(2, 3))], [e(energy=0.25 + 0.1 * k)])
            for k in range(30)]
    bad = [Event(Collection([e(), e()], daughters=[()]), [e()]),
           Event([e()], Collection([e(), e()], daughters=[()])),
           Event(Collection([e()], count=40000, daughters=[()]), [e()]),
           Event(Collection([e()], count=-3, daughters=[]), [e()]),
           Event([e(energy=float("nan"))], [e()]),
           good[0]]  # its reco arrays are made unreadable below
    events = []
    for k, g in enumerate(good):
        events.append(g)
        if k % 5 == 4:
            events.append(bad[k // 5])
    path = write(tmp_path_factory.mktemp("imt") / "malformed.root", events)
    corrupt_basket(path, "reco_startXYZT", len(events) - 1)
    return path


@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "address", reason="needs the sanitizer runtime")
def test_implicit_mt_gives_the_single_threaded_run(module, sample_path, malformed):
    single = run_with_threads(1, [sample_path, malformed])
    assert not any(r["mt"] for r in single)
    assert any("entry skipped" in m for m in single[1]["messages"]), "the malformed file has skipped entries"
    assert single[0]["lines"][2:] == ["processing: 0%", "truth e: 600; reco e: 547"]
    for threads in (2, 4):
        for one, many in zip(single, run_with_threads(threads, [sample_path, malformed])):
            assert many["mt"]
            assert many["lines"][0] == "0" and many["lines"][2:] == one["lines"][2:]
            assert many["messages"] == one["messages"]
            assert many["directory"] == one["directory"], "the display's objects stay with the input file"
            assert many["hists"] == one["hists"], f"{threads} threads"
