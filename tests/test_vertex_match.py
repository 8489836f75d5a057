"""fv_shwr_vtx and match_e, called by name through the interpreter."""

import math

import pytest

from conftest import NAN

FIDUCIAL = [  # (x, y, z, t), inside?
    ((23, 0, 500, 0), False),
    ((23.5, 0, 500, 0), True),
    ((232.5, 92.5, 1000, 0), True),
    ((23.5, -92.5, 23.5, 0), True),
    ((233, 0, 500, 0), False),
    ((100, 93, 500, 0), False),
    ((100, -93, 500, 0), False),
    ((100, 0, 23, 0), False),
    ((100, 0, 1014, 0), False),
    ((NAN, 0, 500, 0), False),
    ((100, NAN, 500, 0), False),
    ((100, 0, NAN, 0), False),
    ((math.inf, 0, 500, 0), False),
    ((100, 0, 500, NAN), True),
    ((100, 0, 500, -1e30), True),
    ((0, 0, 0, 0), False),
]


@pytest.mark.parametrize("vertex,inside", FIDUCIAL)
def test_fiducial_box(module, vertex, inside):
    assert module.fv_shwr_vtx(module.TLorentzVector(*map(float, vertex))) is inside


def test_callable_by_name_at_the_prompt(module):
    assert module.gROOT.ProcessLine("fv_shwr_vtx(TLorentzVector(100, 0, 500, 0))") == 1
    assert module.gROOT.ProcessLine("match_e(TLorentzVector(1, 0, 0, 0), TLorentzVector(1, 0, 0, 0),"
                                    " TLorentzVector(0, 0, 1, 1), TLorentzVector(0, 0, 1, 1))") == 1


def direction(theta, phi, energy=1.0):
    return (math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta), energy)


TRUTH_V = (100, 0, 500, 0)
P = direction(1.0, 0.5)
MATCH = [  # reco vertex, truth vertex, reco momentum, truth momentum, matched?
    # the asymmetric x window, from 0.6 below to 0.4 above
    ((100.375, 0, 500, 0), TRUTH_V, P, P, True),
    ((100.5, 0, 500, 0), TRUTH_V, P, P, False),
    ((99.5, 0, 500, 0), TRUTH_V, P, P, True),
    ((99.375, 0, 500, 0), TRUTH_V, P, P, False),
    ((0.4, 0, 500, 0), (0, 0, 500, 0), P, P, True),  # 0.4 + 0.1 is exactly 0.5
    ((100.5, 0, 500, 0), (100, 0, 500, 0), P, P, False),
    ((100, 0, 500, 0), (100.5, 0, 500, 0), P, P, True),  # the same two, swapped
    ((100, 1, 500, 0), TRUTH_V, P, P, True),
    ((100, -1.125, 500, 0), TRUTH_V, P, P, False),
    ((100, 0, 499, 0), TRUTH_V, P, P, True),
    ((100, 0, 501.125, 0), TRUTH_V, P, P, False),
    # directions
    (TRUTH_V, TRUTH_V, direction(1.0, 0.5), direction(1.4, 0.5), True),
    (TRUTH_V, TRUTH_V, direction(1.0, 0.5), direction(1.6, 0.5), False),
    (TRUTH_V, TRUTH_V, direction(math.pi / 2, 0.0), direction(math.pi / 2, 0.45), True),
    (TRUTH_V, TRUTH_V, direction(math.pi / 2, 0.0), direction(math.pi / 2, 0.55), False),
    # azimuths either side of +-pi are close, not 2 pi apart
    (TRUTH_V, TRUTH_V, direction(math.pi / 2, 3.0), direction(math.pi / 2, -3.0), True),
    (TRUTH_V, TRUTH_V, direction(math.pi / 2, -3.0), direction(math.pi / 2, 3.0), True),
    (TRUTH_V, TRUTH_V, direction(math.pi / 2, math.pi - 0.1), direction(math.pi / 2, -math.pi + 0.5), False),
    # NaN passes its test; times and energies play no part
    ((NAN, 0, 500, 0), TRUTH_V, P, P, True),
    (TRUTH_V, (100, NAN, 500, 0), P, P, True),
    ((100, 0, NAN, 0), TRUTH_V, P, P, True),
    ((100, 0, 500, 7), (100, 0, 500, -3), direction(1.0, 0.5, 0.1), direction(1.0, 0.5, 9.0), True),
    (TRUTH_V, TRUTH_V, (NAN, NAN, NAN, 1), P, True),
]


@pytest.mark.parametrize("a,b,c,d,matched", MATCH)
def test_match(module, a, b, c, d, matched):
    lv = lambda v: module.TLorentzVector(*map(float, v))  # noqa: E731
    assert module.match_e(lv(a), lv(b), lv(c), lv(d)) is matched


def test_nan_azimuth_raises_no_framework_complaint(module, capfd):
    nan = module.TLorentzVector(NAN, NAN, NAN, 1.0)
    assert module.match_e(nan, nan, nan, nan)
    assert "NaN" not in capfd.readouterr().err
