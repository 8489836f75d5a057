"""The efficiency study of a full-statistics run: the matching efficiency against the true
electron's energy, direction and vertex, and the resolutions of the matched pairs. Filled from the
module's own decisions, so they agree bin for bin with the independent implementation, and merged
exactly whatever the chunks and the executor."""

import sys

import numpy as np
import pytest


from support.cases import NAN
from support.files import make_sample, write
from support.places import TOP
from support.runs import HISTOGRAMS, figures_command, fullstats, root_counts

sys.path.insert(0, str(TOP / "crosscheck"))
import reference  # noqa: E402

STUDY = [*(f"{name}_{which}" for name in reference.MAPS for which in ("total", "passed")), *reference.RESOLUTIONS]
VARIATIONS = {"tight": {"x": 0.25, "y": 0.5, "z": 0.5},
              "small-box": {"x_low": 40.0, "y_low": -60.0, "y_high": 80.0, "z_high": 900.0},
              "no-bias": {"x_bias": 0.0}, "narrow-angles": {"theta": 0.05, "phi": 0.05}}
VARY = [a for name, c in VARIATIONS.items() for a in ("--vary", f"{name}=" + ",".join(f"{k}:{v}" for k, v in c.items()))]
VARIED = [f"variation_{name}_{what}" for name in VARIATIONS for what in ("counts", "e_total", "e_passed")]


def study_of(ROOT, path, names=STUDY) -> dict:
    f = ROOT.TFile.Open(str(path))
    found = {}
    for name in names:
        h = f.Get(name)
        assert h, f"{path}: no {name}"
        found[name] = root_counts(h, h.InheritsFrom("TH2"))
    maps = {name: f.Get(name) for name in reference.MAPS if f"{name}_total" in found}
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


@pytest.fixture(scope="module")
def two_references(two_samples):
    """The independent implementation's study and variations of each sample, added up here: what
    any merge of the two must give, whatever the engine's own merge does."""
    refs = [reference.analyse(str(path), VARIATIONS) for path in two_samples]
    study = {name: sum(r.study[name].counts for r in refs) for name in STUDY}
    varied = {name: [sum(c) for c in zip(*(r.varied[name] for r in refs))] for name in VARIATIONS}
    return study, varied


def assert_the_sum_of_references(ROOT, path, references):
    study, varied = references
    found = study_of(ROOT, path, STUDY + VARIED)
    assert [name for name in STUDY if not np.array_equal(found[name], study[name])] == []
    assert {name: [int(n) for n in found[f"variation_{name}_counts"][1:-1]] for name in VARIATIONS} == varied
    assert {name: [int(found[f"variation_{name}_e_{which}"].sum()) for which in ("total", "passed")]
            for name in VARIATIONS} == {name: [c[1], c[4]] for name, c in varied.items()}


@pytest.mark.parametrize("executor", [
    ["--threads", 3, "--chunk-entries", 37],
    ["--threads", 2],
    ["--dask-workers", 2, "--chunk-entries", 150],
], ids=["small-chunks", "by-cost", "dask"])
def test_the_study_merges_exactly(ROOT, two_samples, two_references, tmp_path, executor):
    fullstats(*two_samples, *VARY, "--threads", 1, "--chunk-entries", 5000, "--output", tmp_path / "one.root")
    fullstats(*two_samples, *VARY, *executor, "--dask-scratch", tmp_path / "scratch", "--output", tmp_path / "many.root")
    one, many = (study_of(ROOT, tmp_path / f"{run}.root", STUDY + VARIED) for run in ("one", "many"))
    assert [name for name in STUDY + VARIED if not np.array_equal(one[name], many[name])] == []
    assert_the_sum_of_references(ROOT, tmp_path / "many.root", two_references)


def test_figures_of_the_study(ROOT, two_samples, tmp_path):
    """The maps and the energy resolution drawn from a run's results; the resolution found is the
    toy generator's smearing, 10 % / sqrt(E), within the fits' errors."""
    from figures import make

    fullstats(*two_samples, *VARY, "--threads", 2, "--output", tmp_path / "r.root")
    done = figures_command(tmp_path / "r.root", "--output", tmp_path / "figs", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    made = {p.name for p in (tmp_path / "figs").iterdir()}
    assert {f"{n}.{e}" for n in (*make.FIGURES, *make.STUDY_FIGURES, make.VARIED) for e in ("png", "pdf")} == made
    study = make.study_from_results(ROOT, str(tmp_path / "r.root"))
    assert list(study[make.VARIED]) == list(VARIATIONS), "every variation, drawn over the nominal"
    figure = make.resolution_figure(ROOT, study[make.RESOLUTION])
    graph = figure.keep[0]
    points = [(graph.GetPointX(k), graph.GetPointY(k), graph.GetErrorY(k)) for k in range(graph.GetN())]
    figure.canvas.Close()  # the session's canvases are the module's again, for the tests that count them
    above = [(e, s, err) for e, s, err in points if e > 0.5]
    assert len(above) >= 15
    assert [(e, s) for e, s, err in above if abs(s - 0.1 / e ** 0.5) > 3 * err + 0.005] == []


@pytest.mark.parametrize("which", ["sample", "odd"])
def test_variations_agree_with_the_reference(ROOT, sample_path, odd_file, tmp_path, which):
    """Each variation's counts as the independent implementation finds them with its constants."""
    path = sample_path if which == "sample" else odd_file
    done = fullstats(path, *VARY, "--threads", 2, "--output", tmp_path / "r.root")
    ref = reference.analyse(str(path), VARIATIONS)
    said = [line for line in done.stdout.splitlines() if line.startswith("variation ")]
    assert said == [f"variation {name}: truth e: {c[1]}; reco e: {c[2]}; matched: {c[4]}" for name, c in ref.varied.items()]
    counts = study_of(ROOT, tmp_path / "r.root", VARIED)
    assert {name: [int(n) for n in counts[f"variation_{name}_counts"][1:-1]] for name in VARIATIONS} == ref.varied
    # its efficiency counts the same truth electrons, and passes the matched ones alone
    assert {name: [int(counts[f"variation_{name}_e_{which}"].sum()) for which in ("total", "passed")]
            for name in VARIATIONS} == {name: [c[1], c[4]] for name, c in ref.varied.items()}
    if which == "sample":
        assert ref.varied["tight"][4] < ref.varied["no-bias"][4] < 476, "the variations move the answer"


def test_the_nominal_is_the_same_whatever_varies_beside_it(ROOT, sample_path, tmp_path):
    plain = fullstats(sample_path, "--threads", 2, "--output", tmp_path / "plain.root")
    varied = fullstats(sample_path, *VARY, "--threads", 2, "--output", tmp_path / "varied.root")
    assert [line for line in varied.stdout.splitlines() if not line.startswith("variation ")] == plain.stdout.splitlines()
    names = [*HISTOGRAMS, "h_cutflow", *STUDY]
    one, other = study_of(ROOT, tmp_path / "plain.root", names), study_of(ROOT, tmp_path / "varied.root", names)
    assert [name for name in names if not np.array_equal(one[name], other[name])] == []


@pytest.mark.parametrize("text,why", [
    ("x:0.25", "NAME=KEY:VALUE"), ("a b=x:1", "NAME=KEY:VALUE"), ("nominal=x:1", "not nominal"),
    ("a=w:1", "no KEY:VALUE"), ("a=x:wide", "no KEY:VALUE"), ("a=x:nan", "finite"), ("a=x:", "no KEY:VALUE"),
    # every edge of the box beyond the nominal one's, each alone
    ("a=x_low:10", "within the nominal"), ("a=x_high:240", "within the nominal"), ("a=y_low:-100", "within the nominal"),
    ("a=y_high:93.5", "within the nominal"), ("a=z_low:22", "within the nominal"),
    ("a=z_high:1100", "within the nominal"), ("a=z_low:500,z_high:400", "within the nominal"),
    ("a=theta:-0.1", "must not be negative"),
])
def test_a_bad_variation_is_refused_before_anything_runs(sample_path, tmp_path, text, why):
    done = fullstats(sample_path, "--vary", text, "--threads", 2, "--output", tmp_path / "r.root", check=False)
    said = done.stderr.splitlines()
    assert done.returncode == 2 and said[-1].startswith(f"fullstats: --vary {text}: ") and why in said[-1], said
    assert said[-1].endswith("; nothing written") and not (tmp_path / "r.root").exists()


def test_a_variation_named_twice_is_refused(sample_path, tmp_path):
    done = fullstats(sample_path, "--vary", "a=x:1", "--vary", "a=y:2", "--output", tmp_path / "r.root", check=False)
    assert done.returncode == 2 and "--vary a: named twice; nothing written" in done.stderr


def test_merged_halves_keep_the_study_and_the_variations(ROOT, two_samples, two_references, tmp_path):
    whole, first, second, merged = (tmp_path / f"{n}.root" for n in ("whole", "first", "second", "merged"))
    ran = fullstats(*two_samples, *VARY, "--threads", 2, "--output", whole)
    fullstats(two_samples[0], *VARY, "--threads", 2, "--output", first)
    fullstats(two_samples[1], *VARY, "--threads", 2, "--output", second)
    done = fullstats("--merge", merged, first, second)
    said = [[line for line in out.stdout.splitlines() if line.startswith("variation ")] for out in (done, ran)]
    assert said[0] == said[1] and len(said[0]) == len(VARIATIONS)
    one, other = study_of(ROOT, whole, STUDY + VARIED), study_of(ROOT, merged, STUDY + VARIED)
    assert [name for name in STUDY + VARIED if not np.array_equal(one[name], other[name])] == []
    for path in (whole, merged):
        assert_the_sum_of_references(ROOT, path, two_references)
    fullstats(two_samples[1], "--vary", "other=x:0.1", "--threads", 2, "--output", second)
    refused = fullstats("--merge", tmp_path / "m2.root", first, second, check=False)
    assert refused.returncode == 1 and "made with other variations" in refused.stderr
    # results without variations and results with them, either first
    fullstats(two_samples[1], "--threads", 2, "--output", second)
    for pair in ((second, first), (first, second)):
        refused = fullstats("--merge", tmp_path / "m3.root", *pair, check=False)
        assert refused.returncode == 1 and "made with other variations" in refused.stderr, (pair, refused.stderr)
        assert not (tmp_path / "m3.root").exists()
