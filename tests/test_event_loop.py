"""The event loop: the road of one event, run counts, entry range and the short-daughters error."""

import math

import numpy as np
import pytest

from eventfile import Collection, Event, Track, changed_layout
from support.cases import NAN
from support.files import write

IN_BOX = (100.0, 0.0, 500.0, 0.0)
TRUTH_P = (0.6, 0.0, 0.8, 1.5)  # |p| = 1, theta_x = acos(0.6)
RECO_P = (0.6, 0.1, 0.8, 1.75)

MATCH_FILLS = ("h_truth_e_match", "h_reco_m_truth", "h_reco_v_truth", "h_dtheta_theta")
ALL_FILLS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_truth_e_all") + MATCH_FILLS


def electron(start=IN_BOX, momentum=TRUTH_P, daughters=()):
    return Track(11, 0, start, momentum, daughters)


def photon(mother=1):
    return Track(22, mother, IN_BOX, (0, 0, 0.1, 0.1))


RECO = electron((100.1, 0.2, 499.7, 3.0), RECO_P)

ROAD = {  # name: (event, truth count, reco count, entries per histogram)
    "outside the box": (Event([electron((10, 0, 500, 0), daughters=(2,)), photon()], [RECO]),
                        0, 0, {"h_ndaughter_truth": 2}),
    "no truth electron": (Event([Track(22, 0, IN_BOX, (0, 0, 1, 1))], [RECO]), 0, 0, {"h_ndaughter_truth": 1}),
    "no reco tracks": (Event([electron()], []), 1, 0, {"h_ndaughter_truth": 1, "h_truth_e_all": 1}),
    "truth energy 0": (Event([electron(momentum=(0.6, 0, 0.8, 0.0))], [RECO, photon(0)]), 0, 1,
                       {"h_ndaughter_truth": 1, "h_ndaughter_reco": 2}),
    # not counted, so not matched either: the matched spectrum stays within the spectrum of all
    "NaN truth energy": (Event([electron(momentum=(0.6, 0, 0.8, NAN))], [RECO]), 0, 1,
                         {"h_ndaughter_truth": 1, "h_ndaughter_reco": 1}),
    "NaN reco energy": (Event([electron()], [electron((100.1, 0.2, 499.7, 3.0), (0.6, 0.1, 0.8, NAN))]), 1, 0,
                        {"h_ndaughter_truth": 1, "h_ndaughter_reco": 1, "h_truth_e_all": 1,
                         **{h: 1 for h in MATCH_FILLS}}),
    "no match": (Event([electron()], [electron((100.1, 3.0, 500, 0), RECO_P)]), 1, 1,
                 {"h_ndaughter_truth": 1, "h_ndaughter_reco": 1, "h_truth_e_all": 1}),
    "match": (Event([electron(daughters=(2,)), photon()], [RECO]), 1, 1,
              {"h_ndaughter_truth": 2, "h_ndaughter_reco": 1, "h_truth_e_all": 1, **{h: 1 for h in MATCH_FILLS}}),
}


@pytest.mark.parametrize("name", list(ROAD))
def test_road_of_one_event(vostrel, tmp_path, name):
    event, n_truth, n_reco, entries = ROAD[name]
    run = vostrel(write(tmp_path / "one.root", [event]))
    assert run.summary() == [f"truth e: {n_truth}; reco e: {n_reco}"]
    assert {h: run.hist(h).GetEntries() for h in ALL_FILLS} == {h: entries.get(h, 0) for h in ALL_FILLS}


def test_nan_reco_energy_goes_into_the_match_fills(vostrel, tmp_path):
    run = vostrel(write(tmp_path / "nan.root", [ROAD["NaN reco energy"][0]]))
    h = run.hist("h_reco_m_truth")
    assert h.GetBinContent(h.GetNbinsX() + 1) == 1, "NaN lands in the overflow"
    assert run.hist("h_truth_e_match").GetBinContent(run.hist("h_truth_e_match").FindBin(1.5)) == 1


def test_matched_fills_by_value(vostrel, tmp_path):
    run = vostrel(write(tmp_path / "match.root", [ROAD["match"][0]]))
    t, r = np.float32(TRUTH_P[3]).item(), np.float32(RECO_P[3]).item()

    def filled_at(h, *xy):
        return h.GetBinContent(h.FindBin(*xy)) == 1 == h.GetEntries()

    assert filled_at(run.hist("h_truth_e_match"), t)
    assert filled_at(run.hist("h_truth_e_all"), t)
    assert filled_at(run.hist("h_reco_m_truth"), r - t)
    assert filled_at(run.hist("h_reco_v_truth"), t, r)
    tv, rv = np.array(TRUTH_P[:3], dtype=np.float32).astype(float), np.array(RECO_P[:3], dtype=np.float32).astype(float)
    opening = math.acos(tv @ rv / np.linalg.norm(tv) / np.linalg.norm(rv))
    assert filled_at(run.hist("h_dtheta_theta"), math.atan2(math.hypot(tv[1], tv[2]), tv[0]), opening)
    assert run.hist("h_ndaughter_truth").GetBinContent(run.hist("h_ndaughter_truth").FindBin(1)) == 1


def small_layout():
    """Variable-length arrays counted by the track counts: tiny entries, so long trees write fast."""
    return changed_layout(**{f"{p}_{q}": {"rows": f"{p}_Ntrack"} for p in ("truth", "reco")
                             for q in ("pdg", "mother", "startXYZT", "startMomentum")})


@pytest.mark.parametrize("entries,analysed", [(0, 0), (1, 1), (10, 10), (1005, 1000)])
def test_each_entry_analysed_once_up_to_1000(vostrel, tmp_path, entries, analysed):
    event = ROAD["match"][0]
    run = vostrel(write(tmp_path / "n.root", [event] * entries, layout=small_layout()))
    assert run.lines[2:] == ["processing: 0%", f"truth e: {analysed}; reco e: {analysed}"]
    said = "Info in <vostrel>: the first 1000 of 1005 entries are analysed"
    assert (said in run.err) == (entries > 1000)
    assert run.hist("h_truth_e_match").GetEntries() == analysed
    assert run.hist("h_ndaughter_truth").GetEntries() == 2 * analysed


def test_last_entry_is_not_repeated(vostrel, tmp_path):
    events = [Event([electron()], [])] * 9 + [ROAD["match"][0]]
    run = vostrel(write(tmp_path / "ten.root", events))
    assert run.summary() == ["truth e: 10; reco e: 1"]
    assert run.hist("h_truth_e_match").GetEntries() == 1


@pytest.mark.parametrize("count,warning,counted", [
    (40000, "entry 1: truth_Ntrack is 40000, more than the 30000 tracks its arrays hold; entry skipped", 2),
    (-5, "entry 1: truth_Ntrack is -5; taken as no tracks", 2),
])
def test_track_count_outside_the_arrays(vostrel, tmp_path, count, warning, counted):
    odd = Event(Collection([electron()], count=count, daughters=[()]), [RECO])
    run = vostrel(write(tmp_path / "count.root", [ROAD["match"][0], odd, ROAD["match"][0]]))
    assert f"Warning in <vostrel>: {warning}" in run.err
    assert run.summary() == [f"truth e: {counted}; reco e: {counted}"]
    assert run.hist("h_ndaughter_truth").GetEntries() == 4


def test_counts_and_fills_agree_on_the_sample(vostrel, sample_path):
    run = vostrel(sample_path)
    again = vostrel(sample_path)
    assert run.summary() == again.summary()
    n_truth, n_reco = (int(v.split(":")[1]) for v in run.summary()[0].split(";"))
    all_e, match = run.hist("h_truth_e_all"), run.hist("h_truth_e_match")
    assert all_e.GetEntries() == n_truth and 400 < n_truth < 800 and 0.7 * n_truth < n_reco < n_truth
    bins = range(0, all_e.GetNbinsX() + 2)
    assert all(match.GetBinContent(b) <= all_e.GetBinContent(b) for b in bins)
    assert all_e.GetBinContent(0) == all_e.GetBinContent(all_e.GetNbinsX() + 1) == 0

    def efficiency(lo, hi):
        a, b = all_e.FindBin(lo), all_e.FindBin(hi) - 1
        return match.Integral(a, b) / all_e.Integral(a, b)

    assert efficiency(0, 0.3) < 0.6 < 0.8 < efficiency(2, 4)
    # the vertex bias sits inside the x window, so almost every found electron is matched
    assert run.hist("h_truth_e_match").GetEntries() > 0.85 * n_reco
    assert abs(run.hist("h_reco_m_truth").GetMean()) < 0.05
    assert run.hist("h_dtheta_theta").GetMean(2) < 0.1


ANGLES = [  # truth momentum, reco momentum, opening angle (None: NaN), tolerance
    ((1, 2, 3, 4), (1, 2, 3, 4), 0.0, 1e-7),
    ((0.3, -0.7, 0.2, 1), (0.3, -0.7, 0.2, 1), 0.0, 1e-7),
    ((1, 2, 3, 4), (-1, -2, -3, 4), math.pi, 1e-7),
    ((1, 0, 0, 1), (0, 1, 0, 1), math.pi / 2, 0),
    ((0, 0, 0, 1), (1, 0, 0, 1), None, 0),
    ((1, 0, 0, 1), (0, 0, 0, 1), None, 0),
]


@pytest.mark.parametrize("t,r,angle,tol", ANGLES)
def test_opening_angle(module, t, r, angle, tol):
    got = module.vostrel_impl.opening_angle(module.TLorentzVector(*map(float, t)), module.TLorentzVector(*map(float, r)))
    if angle is None:
        assert math.isnan(got)
    else:
        assert 0 <= got <= math.pi and abs(got - angle) <= tol


def cosine(t, r, divisions=2):
    """The cosine as the module forms it: the dot product divided by one magnitude, then the other
    (divisions=1: once, by their product)."""
    dot = (t[0] * r[0] + t[1] * r[1]) + t[2] * r[2]
    mt, mr = math.sqrt((t[0] ** 2 + t[1] ** 2) + t[2] ** 2), math.sqrt((r[0] ** 2 + r[1] ** 2) + r[2] ** 2)
    return (dot / mt) / mr if divisions == 2 else dot / (mt * mr)


def random_momenta(n, seed):
    """Momenta as the module sees them: float32 components widened to double."""
    rng = np.random.default_rng(seed)
    return rng.normal(0, 1, (n, 3)).astype(np.float32).astype(float) * rng.uniform(0.01, 4, (n, 1)).astype(np.float32)


@pytest.mark.parametrize("sign,expected", [(1, 0.0), (-1, math.pi)])
def test_parallel_and_opposite_momenta_never_nan(module, sign, expected):
    """Rounding puts the cosine of (anti)parallel momenta on either side of +-1: clamped, never NaN."""
    momenta = random_momenta(400, 11)
    beyond = sum(abs(cosine(p, sign * p)) > 1 for p in momenta)
    assert beyond > 40, "the table exercises cosines beyond +-1"
    for p in momenta:
        got = module.vostrel_impl.opening_angle(module.TLorentzVector(*p, 1.0), module.TLorentzVector(*(sign * p), 1.0))
        assert abs(got - expected) < 1e-7, (p, got)


def test_opening_angle_divides_by_each_magnitude_in_turn(module):
    """d / |t| / |r| and d / (|t| |r|) differ in the last bit, which moves angles across bin edges."""
    pairs = list(zip(random_momenta(300, 5), random_momenta(300, 6)))
    differing = [(t, r) for t, r in pairs if math.acos(cosine(t, r)) != math.acos(cosine(t, r, divisions=1))]
    assert len(differing) > 20
    for t, r in differing:
        got = module.vostrel_impl.opening_angle(module.TLorentzVector(*t, 1.0), module.TLorentzVector(*r, 1.0))
        assert got == math.acos(cosine(t, r))


# truth and reco energies whose difference in double precision lies in another bin of
# h_reco_m_truth (0.03 wide) than the same difference taken in single precision
T_EDGE, R_EDGE = 0.1000175029039383, 1.2700175046920776


def test_energy_difference_in_double_precision(vostrel, tmp_path):
    truth = electron(momentum=TRUTH_P[:3] + (T_EDGE,))
    reco = electron((100.1, 0.2, 499.7, 3.0), RECO_P[:3] + (R_EDGE,))
    run = vostrel(write(tmp_path / "edge.root", [Event([truth], [reco])]))
    h = run.hist("h_reco_m_truth")
    double, single = R_EDGE - T_EDGE, float(np.float32(R_EDGE) - np.float32(T_EDGE))
    assert h.FindBin(double) != h.FindBin(single), "the case straddles a bin edge"
    assert h.GetBinContent(h.FindBin(double)) == 1 == h.GetEntries()


@pytest.mark.parametrize("p,theta", [
    ((1, 0, 0), 0.0), ((-1, 0, 0), math.pi), ((0, 1, 0), math.pi / 2), ((0, -1, 0), math.pi / 2),
    ((0, 0, 1), math.pi / 2), ((0, 0, -1), math.pi / 2), ((0, 0, 0), 0.0), ((1, 1, 0), math.pi / 4),
])
def test_theta_x_on_the_axes(module, p, theta):
    assert module.vostrel_impl.theta_x(module.TLorentzVector(*map(float, p), 5.0)) == pytest.approx(theta, abs=1e-15)


def test_theta_x_depends_only_on_distance_from_x_and_sign_of_px(module):
    lv = lambda *c: module.TLorentzVector(*map(float, c))  # noqa: E731
    ref = module.vostrel_impl.theta_x(lv(0.3, 0.4, -1.2, 2))
    assert ref == module.vostrel_impl.theta_x(lv(0.3, -0.4, -1.2, 2)) == module.vostrel_impl.theta_x(lv(0.3, 0.4, 1.2, 7))
    assert module.vostrel_impl.theta_x(lv(-0.3, 0.4, -1.2, 2)) == pytest.approx(math.pi - ref)
