"""The module against the independent uproot/numpy implementation, bin by bin."""

import sys

import numpy as np
import pytest


from support.cases import NAN
from support.files import make_sample, write
from support.places import TOP
from support.runs import root_counts

sys.path.insert(0, str(TOP / "crosscheck"))
import reference  # noqa: E402


def first_disagreement(name, ours, theirs):
    """The first differing bin and the first entry the reference filled into a differing bin."""
    bins = set(map(tuple, np.argwhere(ours.counts != theirs)))
    entry = next((e for e, b in ours.fills if b in bins), None)
    b = sorted(bins)[0]
    return f"{name}: bin {tuple(map(int, b))} reference {ours.counts[b]} module {theirs[b]}; first entry filling a differing bin: {entry}"


@pytest.fixture(scope="module")
def second_sample(ROOT, tmp_path_factory):
    path = tmp_path_factory.mktemp("crosscheck") / "seed4242.root"
    make_sample(path, 1000, 4242)
    return path


@pytest.mark.parametrize("which", ["sample", "second"])
def test_module_agrees_with_the_reference(vostrel, sample_path, second_sample, which):
    path = sample_path if which == "sample" else second_sample
    run = vostrel(path)
    ref = reference.analyse(str(path))
    assert run.summary() == [f"truth e: {ref.truth_e}; reco e: {ref.reco_e}"]
    problems = []
    for name, ours in ref.histograms.items():
        theirs = root_counts(run.hist(name), ours.y is not None)
        assert theirs.shape == ours.counts.shape, name
        if (theirs != ours.counts).any():
            problems.append(first_disagreement(name, ours, theirs))
    assert not problems, "\n".join(problems)
    assert ref.histograms["h_truth_e_match"].counts.sum() > 300, "the comparison covers real matches"


def test_reference_sees_the_mended_wrap(tmp_path):
    """The reference is no copy of the module's mistakes either: azimuths 3.0 and -3.0 match."""
    t, r = (0.0, 0.0, 0.0, 1.0), (0.0, 0.0, 0.0, 1.0)
    p = lambda phi: (np.cos(phi), np.sin(phi), 0.0, 1.0)  # noqa: E731
    assert reference.matched(r, t, p(3.0), p(-3.0)) and not reference.matched(r, t, p(0.0), p(0.55))


def test_module_and_reference_agree_on_malformed_entries(vostrel, tmp_path):
    """Each in its own words: skipped entries, a NaN truth energy, a count beyond the arrays."""
    from eventfile import Collection, Event, Track

    def e(start=(100, 0, 500, 0), energy=1.0, daughters=(1,)):
        return Track(11, 0, start, (0.0, 0.0, 1.0, energy), daughters)

    events = [Event([e()], [e()]),
              Event(Collection([e(), e()], daughters=[(1,)]), [e()]),  # truth lists short
              Event([e()], Collection([e(), e()], daughters=[()])),  # reco lists short, in the box
              Event([e((5, 0, 500, 0))], Collection([e()], daughters=[])),  # the same, outside: harmless
              Event([e(energy=NAN)], [e()]),
              Event(Collection([e()], count=30001, daughters=[()] * 30001), [e()]),
              Event([e(energy=2.5)], [e(energy=2.4)])]
    path = write(tmp_path / "odd.root", events)
    run, ref = vostrel(path), reference.analyse(str(path))
    assert run.summary() == [f"truth e: {ref.truth_e}; reco e: {ref.reco_e}"] == ["truth e: 2; reco e: 3"]
    assert ref.skipped == [1, 2, 5]
    for name, ours in ref.histograms.items():
        assert (root_counts(run.hist(name), ours.y is not None) == ours.counts).all(), name
