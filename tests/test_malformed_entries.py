"""A malformed or unreadable entry in the middle of a good file counts whole or not at all: the run
goes on to its summary and canvases, and ends exactly as if the entry were not in the file."""

import os
import subprocess

import pytest

from eventfile import Collection, Event
from support.cases import BAD, GOOD, OUTSIDE, RECO, electron, photon, write_bad
from support.files import write
from support.places import BUILD, TOP, root_exe
from support.runs import HISTOGRAMS


def contents(h):
    return [h.GetBinContent(b) for b in range(h.GetNcells())]


def outcome(run):
    return run.summary(), {n: (run.hist(n).GetEntries(), contents(run.hist(n))) for n in HISTOGRAMS}


@pytest.mark.parametrize("name", list(BAD))
def test_skipped_entry_adds_nothing_and_the_run_finishes(module, vostrel, tmp_path, name):
    _, layout, _, message, _ = BAD[name]
    with_bad = write_bad(tmp_path / "with.root", name)
    without = write(tmp_path / "without.root", GOOD, **({"layout": layout} if layout else {}))
    module.gROOT.GetListOfCanvases().Delete()
    run = vostrel(with_bad)
    assert message in run.err
    assert outcome(run) == outcome(vostrel(without))
    assert run.summary() == ["truth e: 4; reco e: 4"]
    assert module.gROOT.GetListOfCanvases().GetSize() == 5
    assert all(not b.GetAddress() for b in run.tree().GetListOfBranches()), "buffers released"


def test_short_reco_daughters_outside_the_box_are_never_looked_at(vostrel, tmp_path):
    """The reco collection of an event outside the box is not scanned, so nothing is wrong with it."""
    odd = Event([electron(OUTSIDE)], Collection([RECO], daughters=[]))
    run = vostrel(write(tmp_path / "odd.root", GOOD[:2] + [odd] + GOOD[2:]))
    assert "Error in <vostrel>" not in run.err
    assert run.summary() == ["truth e: 4; reco e: 4"]
    assert run.hist("h_ndaughter_truth").GetEntries() == 2 * len(GOOD) + 1


@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "address", reason="needs the sanitizer runtime")
@pytest.mark.parametrize("form", ["macro argument", "-e line"])
def test_batch_forms_finish_the_run(module, tmp_path, form):
    """Outside the prompt nothing would catch an exception: the run must end normally."""
    bad = Event(Collection([electron(), photon()], daughters=[()]), [RECO])
    path = write(tmp_path / "short.root", GOOD[:2] + [bad] + GOOD[2:])
    exe = root_exe()
    library = BUILD / "aclic" / "vostrel_C.so"
    call = [f'vostrel("{path}")'] if form == "-e line" else [f'{TOP / "analysis" / "vostrel.C"}+("{path}")']
    load = ["-e", f'gSystem->Load("{library}")'] if form == "-e line" else [
        "-e", f'gSystem->SetBuildDir("{tmp_path / "aclic"}", true)']
    cmd = [str(exe), "-l", "-b", "-q", *load, *(["-e"] if form == "-e line" else []), *call]
    out = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    assert "truth e: 4; reco e: 4" in out.stdout
    assert "entry 2: the truth collection has 2 tracks but 1 daughters lists; entry skipped" in out.stderr
