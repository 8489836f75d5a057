"""The efficiency study of a full-statistics run: the matching efficiency against the true
electron's energy, direction and vertex, and the resolutions of the matched pairs. Filled from the
module's own decisions, so they agree bin for bin with the independent implementation, and merged
exactly whatever the chunks and the executor."""

import sys

import numpy as np
import pytest

from conftest import NAN, TOP, make_sample, write
from test_crosscheck import root_counts
from test_fullstats import fullstats

sys.path.insert(0, str(TOP / "crosscheck"))
import reference  # noqa: E402

STUDY = [*(f"{name}_{which}" for name in reference.MAPS for which in ("total", "passed")), *reference.RESOLUTIONS]


def study_of(ROOT, path) -> dict:
    f = ROOT.TFile.Open(str(path))
    found = {}
    for name in STUDY:
        h = f.Get(name)
        assert h, f"{path}: no {name}"
        found[name] = root_counts(h, h.InheritsFrom("TH2"))
    maps = {name: f.Get(name) for name in reference.MAPS}
    for name, e in maps.items():
        assert e and e.ClassName() == "TEfficiency", name
        for which, h in (("total", e.GetTotalHistogram()), ("passed", e.GetPassedHistogram())):
            assert (root_counts(h, h.InheritsFrom("TH2")) == found[f"{name}_{which}"]).all(), (name, which)
    f.Close()
    return found


@pytest.fixture(scope="module")
def odd_file(tmp_path_factory):
    """Entries the study must see as the module's counts do: skipped ones, NaN and zero truth
    energies in the box, a direction along z, a vertex on the box's edge."""
    from eventfile import Collection, Event, Track

    def e(start=(100, 0, 500, 0), p=(0.0, 0.6, 0.8), energy=1.0, daughters=(1,)):
        return Track(11, 0, start, (*p, energy), daughters)

    events = [Event([e()], [e()]), Event([e(energy=NAN)], [e()]), Event([e(energy=0.0)], [e()]),
              Event([e(p=(0.0, 0.0, 1.0))], [e(p=(0.0, 0.0, 1.0))]), Event([e(start=(23.5, 0, 500, 0))], []),
              Event(Collection([e(), e()], daughters=[(1,)]), [e()]),
              Event([e(energy=2.5)], [e(start=(100.2, 0.5, 500.5, 0), energy=2.3)])]
    return write(tmp_path_factory.mktemp("study") / "odd.root", events)


@pytest.mark.parametrize("which", ["sample", "odd"])
def test_study_agrees_with_the_reference(ROOT, sample_path, odd_file, tmp_path, which):
    path = sample_path if which == "sample" else odd_file
    out = tmp_path / "r.root"
    done = fullstats(path, "--threads", 2, "--output", out)
    ref = reference.analyse(str(path))
    assert done.stdout.splitlines()[-1] == f"truth e: {ref.truth_e}; reco e: {ref.reco_e}"
    ours = study_of(ROOT, out)
    differ = [name for name in STUDY if ours[name].shape != ref.study[name].counts.shape
              or (ours[name] != ref.study[name].counts).any()]
    assert differ == []
    assert ours["efficiency_e_total"].sum() == ref.truth_e, "the maps count the truth electrons of the summary"


def test_the_opening_angle_shows_its_core(ROOT, sample_path, tmp_path):
    fullstats(sample_path, "--threads", 2, "--output", tmp_path / "r.root")
    angle = study_of(ROOT, tmp_path / "r.root")["resolution_angle"]
    assert (angle[1:-1] > 0).sum() >= 20, "tens of filled bins on the demo's sample"


@pytest.fixture(scope="module")
def two_samples(sample_path, tmp_path_factory):
    second = tmp_path_factory.mktemp("study") / "seed77.root"
    make_sample(second, 700, 77)
    return [sample_path, second]


@pytest.mark.parametrize("executor", [
    ["--threads", 3, "--chunk-entries", 37],
    ["--threads", 2],
    ["--dask-workers", 2, "--chunk-entries", 150],
], ids=["small-chunks", "by-cost", "dask"])
def test_the_study_merges_exactly(ROOT, two_samples, tmp_path, executor):
    fullstats(*two_samples, "--threads", 1, "--chunk-entries", 5000, "--output", tmp_path / "one.root")
    fullstats(*two_samples, *executor, "--dask-scratch", tmp_path / "scratch", "--output", tmp_path / "many.root")
    one, many = study_of(ROOT, tmp_path / "one.root"), study_of(ROOT, tmp_path / "many.root")
    assert [name for name in STUDY if not np.array_equal(one[name], many[name])] == []


def test_figures_of_the_study(ROOT, two_samples, tmp_path):
    """The maps and the energy resolution drawn from a run's results; the resolution found is the
    toy generator's smearing, 10 % / sqrt(E), within the fits' errors."""
    from figures import make
    from test_figures import figures_command

    fullstats(*two_samples, "--threads", 2, "--output", tmp_path / "r.root")
    done = figures_command(tmp_path / "r.root", "--output", tmp_path / "figs", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    made = {p.name for p in (tmp_path / "figs").iterdir()}
    assert {f"{n}.{e}" for n in (*make.FIGURES, *make.STUDY_FIGURES) for e in ("png", "pdf")} == made
    study = make.study_from_results(ROOT, str(tmp_path / "r.root"))
    graph = make.resolution_figure(ROOT, study[make.RESOLUTION]).keep[0]
    points = [(graph.GetPointX(k), graph.GetPointY(k), graph.GetErrorY(k)) for k in range(graph.GetN())]
    above = [(e, s, err) for e, s, err in points if e > 0.5]
    assert len(above) >= 15
    assert [(e, s) for e, s, err in above if abs(s - 0.1 / e ** 0.5) > 3 * err + 0.005] == []
