"""A malformed or unreadable entry in the middle of a good file counts whole or not at all: the run
goes on to its summary and canvases, and ends exactly as if the entry were not in the file."""

import os
import subprocess

import pytest

from conftest import BUILD, TOP, corrupt_basket, retouch, root_exe, write
from eventfile import Collection, Event, Track, changed_layout

IN_BOX = (100.0, 0.0, 500.0, 0.0)
OUTSIDE = (5.0, 0.0, 500.0, 0.0)
HISTOGRAMS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_reco_m_truth", "h_reco_v_truth", "h_truth_e_all",
              "h_truth_e_match", "h_dtheta_theta")


def electron(start=IN_BOX, energy=1.5, daughters=(2,)):
    return Track(11, 0, start, (0.6, 0.0, 0.8, energy), daughters)


def photon():
    return Track(22, 1, IN_BOX, (0.0, 0.0, 0.1, 0.1), (3, 4))


RECO = Track(11, 0, (100.1, 0.2, 499.7, 3.0), (0.6, 0.1, 0.8, 1.75), (1,))
GOOD = [Event([electron(energy=0.5 + 0.25 * k), photon()], [RECO, photon()]) for k in range(4)]
GOOD.append(Event([electron(OUTSIDE), photon()], [RECO]))


def variable(*prefixes):
    return changed_layout(**{f"{p}_{q}": {"rows": f"{p}_Ntrack"} for p in prefixes
                             for q in ("pdg", "mother", "startXYZT", "startMomentum")})


BAD = {  # name: (the entry, layout, how the file is damaged after writing, message, its cut-flow row)
    "truth daughters short, in box": (
        Event(Collection([electron(), photon()], daughters=[(2,)]), [RECO]), None, None,
        "entry 2: the truth collection has 2 tracks but 1 daughters lists; entry skipped", "kCutShortTruthLists"),
    "truth daughters short, outside box": (
        Event(Collection([electron(OUTSIDE), photon()], daughters=[]), [RECO]), None, None,
        "entry 2: the truth collection has 2 tracks but 0 daughters lists; entry skipped", "kCutShortTruthLists"),
    "reco daughters short, in box": (
        Event([electron(), photon()], Collection([RECO, photon()], daughters=[(1,)])), None, None,
        "entry 2: the reco collection has 2 tracks but 1 daughters lists; entry skipped", "kCutShortRecoLists"),
    "truth count beyond the arrays": (
        Event(Collection([electron()], count=40000, daughters=[()]), [RECO]), None, None,
        "entry 2: truth_Ntrack is 40000, more than the 30000 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    "reco count beyond the arrays": (
        Event([electron()], Collection([RECO], count=30001, daughters=[()] * 30001)), None, None,
        "entry 2: reco_Ntrack is 30001, more than the 30000 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    # the framework reads no more rows than the count leaf's recorded maximum: the rest would be
    # rows of an earlier entry
    "count above its recorded maximum": (
        Event([electron(), photon(), electron(energy=3.0)], [RECO]), variable("truth"),
        lambda p: retouch(p, "truth_Ntrack", maximum=2),
        "entry 2: truth_Ntrack is 3, more than the 2 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    "truth arrays unreadable": (
        GOOD[1], None, lambda p: corrupt_basket(p, "truth_startMomentum", 2), "entry 2 could not be read; skipped",
        "kCutUnreadable"),
    "reco arrays unreadable, in box": (
        GOOD[1], None, lambda p: corrupt_basket(p, "reco_pdg", 2),
        "entry 2: the reco collection could not be read; entry skipped", "kCutRecoUnreadable"),
    "reco momenta unreadable, in box": (
        GOOD[1], None, lambda p: corrupt_basket(p, "reco_startMomentum", 2),
        "entry 2: the reco collection could not be read; entry skipped", "kCutRecoUnreadable"),
}


def contents(h):
    return [h.GetBinContent(b) for b in range(h.GetNcells())]


def outcome(run):
    return run.summary(), {n: (run.hist(n).GetEntries(), contents(run.hist(n))) for n in HISTOGRAMS}


@pytest.mark.parametrize("name", list(BAD))
def test_skipped_entry_adds_nothing_and_the_run_finishes(module, vostrel, tmp_path, name):
    bad, layout, damage, message, _ = BAD[name]
    kw = {"layout": layout} if layout else {}
    with_bad = write(tmp_path / "with.root", GOOD[:2] + [bad] + GOOD[2:], **kw)
    if damage:
        damage(with_bad)
    without = write(tmp_path / "without.root", GOOD, **kw)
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
