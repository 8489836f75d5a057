"""The module against the independent uproot/numpy implementation, bin by bin."""

import sys

import numpy as np
import pytest

from conftest import TOP, make_sample

sys.path.insert(0, str(TOP / "crosscheck"))
import reference  # noqa: E402


def root_counts(h, two_d):
    nx = h.GetNbinsX() + 2
    if not two_d:
        return np.array([h.GetBinContent(b) for b in range(nx)])
    ny = h.GetNbinsY() + 2
    return np.array([[h.GetBinContent(bx, by) for by in range(ny)] for bx in range(nx)])


def first_disagreement(name, ours, theirs):
    """The first differing bin and the first entry the reference filled into a differing bin."""
    bins = set(map(tuple, np.argwhere(ours.counts != theirs)))
    entry = next((e for e, b in ours.fills if b in bins), None)
    b = sorted(bins)[0]
    return f"{name}: bin {tuple(map(int, b))} reference {ours.counts[b]} module {theirs[b]}; first entry filling a differing bin: {entry}"


def edge_rounding_at_most(diff):
    """Equal, or one entry moved to a neighbouring bin: a value on a bin edge rounded otherwise."""
    moved = np.argwhere(diff != 0)
    if len(moved) == 0:
        return True
    return (len(moved) == 2 and diff.sum() == 0 and abs(diff[tuple(moved[0])]) == 1
            and np.abs(moved[0] - moved[1]).sum() == 1)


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
        if not edge_rounding_at_most(theirs - ours.counts):
            problems.append(first_disagreement(name, ours, theirs))
    assert not problems, "\n".join(problems)
    assert ref.histograms["h_truth_e_match"].counts.sum() > 300, "the comparison covers real matches"


def test_reference_sees_the_mended_wrap(tmp_path):
    """The reference is no copy of the module's mistakes either: azimuths 3.0 and -3.0 match."""
    t, r = (0.0, 0.0, 0.0, 1.0), (0.0, 0.0, 0.0, 1.0)
    p = lambda phi: (np.cos(phi), np.sin(phi), 0.0, 1.0)  # noqa: E731
    assert reference.matched(r, t, p(3.0), p(-3.0)) and not reference.matched(r, t, p(0.0), p(0.55))
