"""scan_primary_e on small in-memory collections."""

import math

import numpy as np
import pytest

from eventfile import Collection, Track
from support.cases import NAN


def e(energy, mother=0, pdg=11, start=None, daughters=()):
    """A track whose start point tells it apart: x carries its energy."""
    x = 0.0 if energy != energy else energy
    return Track(pdg, mother, start or (x, 1.0, 2.0, 3.0), (0.1, 0.2, 0.3, energy), tuple(daughters))


def picked(result):
    return result.energy, (result.vertex.X(), result.vertex.Y(), result.vertex.Z(), result.vertex.T())


SELECTION = [  # tracks, expected energy, expected vertex x (None: nothing selected)
    ([e(0.25), e(1.5), e(0.75)], 1.5, 1.5),
    ([e(2.0, mother=3), e(0.5)], 0.5, 0.5),
    ([e(3.0, pdg=-11), e(0.5)], 0.5, 0.5),
    ([e(3.0, pdg=-11)], 0.0, None),
    ([e(0.0)], 0.0, 0.0),
    ([e(-1.0), e(-0.5)], 0.0, None),
    ([Track(22, 0, (9, 9, 9, 9), (1, 1, 1, 5.0))], 0.0, None),
]


@pytest.mark.parametrize("tracks,energy,x", SELECTION)
def test_most_energetic_primary_electron(scan, tracks, energy, x):
    result, _ = scan(Collection(tracks))
    assert result.energy == pytest.approx(energy)
    if x is None:
        assert picked(result) == (0.0, (0.0, 0.0, 0.0, 0.0))
        assert result.momentum.Vect().Mag() == 0 and result.momentum.E() == 0
    else:
        assert result.vertex.X() == pytest.approx(x)
        assert (result.vertex.Y(), result.vertex.Z(), result.vertex.T()) == (1.0, 2.0, 3.0)
        assert result.momentum.E() == result.energy


def test_tie_goes_to_the_later_track(scan):
    result, _ = scan(Collection([e(0.5, start=(30, 0, 0, 0)), e(0.5, start=(40, 0, 0, 0))]))
    assert result.vertex.X() == 40


def test_nan_energy_is_replaced_by_any_later_electron(scan):
    result, _ = scan(Collection([e(0.8), e(NAN), e(-1.0, start=(77, 0, 0, 0))]))
    assert result.energy == -1.0 and result.vertex.X() == 77
    alone, _ = scan(Collection([e(0.8), e(NAN)]))
    assert math.isnan(alone.energy) and math.isnan(alone.momentum.E())


def test_fields_widened_exactly_from_float(scan):
    t = Track(11, 0, (100.1, -20.2, 300.3, 4.4), (0.011, -0.022, 0.033, 1.1))
    result, _ = scan(Collection([t]))
    assert picked(result) == (pytest.approx(1.1), tuple(np.float32(t.start).tolist()))
    m = result.momentum
    assert (m.Px(), m.Py(), m.Pz(), m.E()) == tuple(np.float32(t.momentum).tolist())
    assert result.energy == m.E()


def test_every_track_fills_its_daughter_count(scan):
    tracks = [Track(22, 0, daughters=()), Track(2212, 0, daughters=(1, 3)), e(1.0, daughters=(1, 2, 3, 4, 5)),
              Track(2212, 0, daughters=tuple(range(100)))]
    _, h = scan(Collection(tracks))
    assert h.GetEntries() == 4
    assert [h.GetBinContent(h.FindBin(v)) for v in (0, 2, 5)] == [1, 1, 1]
    assert h.GetBinContent(h.GetNbinsX() + 1) == 1, "100 daughters lie beyond the last bin"


@pytest.mark.parametrize("count", [0, -1, -30000])
def test_no_tracks_no_entries_and_daughters_not_consulted(scan, count):
    result, h = scan(Collection([e(1.0)], count=count, daughters=[]))
    assert h.GetEntries() == 0 and picked(result) == (0.0, (0.0, 0.0, 0.0, 0.0))


def test_extra_daughters_lists_are_ignored(scan):
    _, h = scan(Collection([e(1.0)], daughters=[(), (1, 2), (1, 2, 3)]))
    assert h.GetEntries() == 1 and h.GetBinContent(h.FindBin(0)) == 1


@pytest.mark.parametrize("lists,filled", [(2, 2), (0, 0)])
def test_short_daughters_list_raises_after_the_earlier_tracks(module, scan, lists, filled):
    tracks = [e(0.3), e(0.6), e(0.9), e(1.2)]
    with pytest.raises(module.std.out_of_range, match="4 tracks but only %d daughters lists" % lists):
        scan(Collection(tracks, daughters=[()] * lists))
    assert scan.last_hist.GetEntries() == filled


def test_count_beyond_capacity_is_refused_before_reading(module, scan):
    with pytest.raises(module.std.length_error):
        scan(Collection([e(1.0)], count=30001, daughters=[()]))
    assert scan.last_hist.GetEntries() == 0
