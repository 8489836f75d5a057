"""fv_shwr_vtx and match_e, called by name through the interpreter."""

import math

import pytest

from support.cases import NAN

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
    # polar angles exactly the window apart (atan2(tan 0.5, 1) is 0.5 to the last bit): at the edge, matched
    (TRUTH_V, TRUTH_V, (math.tan(0.5), 0, 1, 1), (0, 0, 1, 1), True),
    (TRUTH_V, TRUTH_V, (0, 0, 1, 1), (math.tan(0.5), 0, 1, 1), True),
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


# The rules with other choices, as a systematic variation makes them: the edges move, NaN still
# decides as in the nominal rule.
VARIED_BOX = ((33, 223, -83, 83, 33, 1004), [((30, 0, 500, 0), False), ((33.5, 0, 500, 0), True),
                                            ((100, 88, 500, 0), False), ((100, 0, 1010, 0), False),
                                            ((100, 0, 500, 0), True), ((NAN, 0, 500, 0), False)])
VARIED_WINDOWS = ((0.0, 0.25, 0.5, 0.5, 0.2, 0.2), [
    ((100.25, 0, 500, 0), TRUTH_V, P, P, True), ((100.3, 0, 500, 0), TRUTH_V, P, P, False),
    ((99.7, 0, 500, 0), TRUTH_V, P, P, False),  # no bias added back: a symmetric window
    ((100, 0.6, 500, 0), TRUTH_V, P, P, False),
    (TRUTH_V, TRUTH_V, direction(1.0, 0.5), direction(1.15, 0.5), True),
    (TRUTH_V, TRUTH_V, direction(1.0, 0.5), direction(1.3, 0.5), False),
    ((NAN, 0, 500, 0), TRUTH_V, P, P, True)])


def test_varied_choices_move_the_edges(module):
    impl = module.vostrel_impl
    lv = lambda v: module.TLorentzVector(*map(float, v))  # noqa: E731
    box = impl.FiducialBox(*VARIED_BOX[0])
    assert [impl.in_box(lv(v), box) for v, _ in VARIED_BOX[1]] == [inside for _, inside in VARIED_BOX[1]]
    windows = impl.MatchWindows(*VARIED_WINDOWS[0])
    assert [impl.matches(lv(a), lv(b), lv(c), lv(d), windows) for a, b, c, d, _ in VARIED_WINDOWS[1]] == \
        [m for *_, m in VARIED_WINDOWS[1]]
    # and with the nominal choices, the user's rules themselves
    assert [impl.in_box(lv(v), impl.kNominalBox) for v, _ in FIDUCIAL] == [inside for _, inside in FIDUCIAL]
    assert [impl.matches(lv(a), lv(b), lv(c), lv(d), impl.kNominalWindows) for a, b, c, d, _ in MATCH] == \
        [m for *_, m in MATCH]
