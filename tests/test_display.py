"""The five canvases: order, grids, primitives and options, titles, styles, ratio and TEfficiency."""

import pytest

from eventfile import Event, Track
from support.cases import NAN
from support.files import write

CANVASES = ["c0", "c1", "c2", "c3", "c6"]
PRIMITIVES = {  # canvas: [(class, name or None, draw option)]
    "c0": [("TH1F", "h_truth_e_all", ""), ("TH1F", "h_truth_e_match", "same")],
    "c1": [("TH1F", "h_truth_e_ratio", ""), ("TEfficiency", None, "p,same")],
    "c2": [("TH2F", "h_reco_v_truth", "colz")],
    "c3": [("TH1F", "h_reco_m_truth", "")],
    "c6": [("TH2F", "h_dtheta_theta", "")],
}
TITLES = {  # histogram: (title, x-axis title, y-axis title)
    "h_truth_e_all": ("", "E^{truth} [GeV]", ""),
    "h_truth_e_match": ("h_truth_e_match", "", ""),
    "h_truth_e_ratio": ("", "E^{truth} [GeV]", "Efficiency"),
    "h_reco_v_truth": ("", "E^{truth} [GeV]", "E^{reco} [GeV]"),
    "h_reco_m_truth": ("", "E^{reco}-E^{truth} [GeV]", ""),
    "h_dtheta_theta": ("", " #theta", " #delta #theta"),
}
LINES = {"h_truth_e_all": (1, 2), "h_truth_e_match": (632, 2), "h_truth_e_ratio": (632, 2)}


def canvases(ROOT):
    return [c for c in ROOT.gROOT.GetListOfCanvases()]


def primitives(canvas):
    out, link = [], canvas.GetListOfPrimitives().FirstLink()
    while link:
        out.append((link.GetObject(), link.GetOption()))
        link = link.Next()
    return out


def shown(ROOT, name):
    return {c.GetName(): primitives(c) for c in canvases(ROOT)}[name]


def efficiency(ROOT):
    return shown(ROOT, "c1")[1][0]


@pytest.fixture(scope="module")
def sample_run(module, sample_path):
    module.vostrel(str(sample_path))
    files = module.gROOT.GetListOfFiles()
    return module, files.Last()


def test_five_canvases_in_order_with_grids(sample_run):
    ROOT, _ = sample_run
    got = canvases(ROOT)
    assert [c.GetName() for c in got] == CANVASES
    assert [c.GetTitle() for c in got] == CANVASES
    assert [(c.GetGridx(), c.GetGridy()) for c in got] == [(False, False)] + [(True, True)] * 4


def test_primitives_in_drawing_order_with_options(sample_run):
    ROOT, _ = sample_run
    for name, expected in PRIMITIVES.items():
        got = [(o.ClassName(), o.GetName() if n else None, opt) for (o, opt), (_, n, _) in zip(shown(ROOT, name), expected)]
        assert len(shown(ROOT, name)) == len(expected), name
        assert got == expected, name
    assert not any(o.GetName().startswith("h_ndaughter") for c in canvases(ROOT) for o, _ in primitives(c))


def test_titles_styles_and_statistics_boxes(sample_run):
    ROOT, f = sample_run
    for name, (title, xt, yt) in TITLES.items():
        h = f.GetList().FindObject(name)
        assert (h.GetTitle(), h.GetXaxis().GetTitle(), h.GetYaxis().GetTitle()) == (title, xt, yt), name
        assert h.TestBit(ROOT.TH1.kNoStats) == (name == "h_truth_e_ratio"), name
    for name, (colour, width) in LINES.items():
        h = f.GetList().FindObject(name)
        assert (h.GetLineColor(), h.GetLineWidth()) == (colour, width), name
    eff = efficiency(ROOT)
    assert eff.GetMarkerStyle() == 20
    assert (eff.GetTotalHistogram().GetXaxis().GetTitle(), eff.GetTotalHistogram().GetYaxis().GetTitle()) == (
        "E^{truth} [GeV]", "Efficiency")


def contents(h):
    return [h.GetBinContent(b) for b in range(h.GetNbinsX() + 2)]


def test_ratio_and_efficiency_from_matched_over_all(sample_run):
    ROOT, f = sample_run
    all_e, match, ratio = (f.GetList().FindObject(n) for n in ("h_truth_e_all", "h_truth_e_match", "h_truth_e_ratio"))
    assert ratio != match and ratio.ClassName() == "TH1F"
    assert contents(ratio) == pytest.approx([m / a if a else 0.0 for m, a in zip(contents(match), contents(all_e))])
    assert max(contents(match)) > 1, "the source of the ratio keeps its counts"
    assert sum(contents(match)) == match.GetEntries()
    eff = efficiency(ROOT)
    assert contents(eff.GetTotalHistogram()) == contents(all_e)
    assert contents(eff.GetPassedHistogram()) == contents(match)


OUTSIDE = Event([Track(11, 0, (5, 0, 500, 0), (0, 0, 1, 1))], [Track(11, 0, (5, 0, 500, 0), (0, 0, 1, 1))])
UNMATCHED = Event([Track(11, 0, (100, 0, 500, 0), (0, 0, 1, 1))], [Track(11, 0, (100, 9, 500, 0), (0, 0, 1, 1))])


@pytest.mark.parametrize("event,summary", [(OUTSIDE, "truth e: 0; reco e: 0"), (UNMATCHED, "truth e: 3; reco e: 3")])
def test_everything_drawn_without_matches(module, vostrel, tmp_path, event, summary):
    run = vostrel(write(tmp_path / "empty.root", [event] * 3))
    assert run.summary() == [summary]
    assert [c.GetName() for c in canvases(module)] == CANVASES
    for name, expected in PRIMITIVES.items():
        assert [(o.ClassName(), opt) for o, opt in shown(module, name)] == [(c, opt) for c, _, opt in expected]
    assert run.hist("h_truth_e_match").GetEntries() == 0 and run.hist("h_truth_e_ratio")


def test_two_calls_in_a_row_replace_the_canvases(module, vostrel, tmp_path):
    path = write(tmp_path / "two.root", [UNMATCHED])
    first, second = vostrel(path), vostrel(path)
    assert [c.GetName() for c in canvases(module)] == CANVASES
    assert shown(module, "c0")[0][0] == second.hist("h_truth_e_all") != first.hist("h_truth_e_all")


def test_efficiency_keeps_its_points_with_a_nan_truth_energy(module, vostrel, tmp_path):
    """A NaN truth energy is not counted, so it is not matched either: passed never exceeds total."""
    def event(energy):
        return Event([Track(11, 0, (100, 0, 500, 0), (0, 0, 1, energy))], [Track(11, 0, (100, 0, 500, 0), (0, 0, 1, 1))])

    run = vostrel(write(tmp_path / "nan.root", [event(1.0), event(NAN), event(1.0), event(2.0)]))
    assert "not consistent" not in run.err
    eff = efficiency(module)
    assert contents(eff.GetPassedHistogram()) == contents(run.hist("h_truth_e_match"))
    assert eff.GetTotalHistogram().GetEntries() == 3
    assert [eff.GetEfficiency(eff.FindFixBin(e)) for e in (1.0, 2.0)] == [1.0, 1.0]
