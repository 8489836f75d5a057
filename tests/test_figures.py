"""Figures for a talk: binning, ranges that hold the data, legends, the core fits against the
histograms they fit, the files; from a results file and from a vostrel run; bad input."""

import math
import os
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from support.places import TOP
from support.processes import ctrl_c_of_the_group
from support.runs import ENV, figures_command

MU, SIGMA = 0.05, 0.12  # the energy difference of the results fixture
ANGLE_MU, ANGLE_SIGMA = 1.0, 0.3  # its opening angle, wide enough for the module's 63 mrad bins
NUMBER = r"[-+]?\d*\.?\d+(?:e[-+]?\d+)?"


@pytest.fixture(scope="module")
def make():
    sys.path.insert(0, str(TOP))
    from figures import make as module

    return module


def write_results(ROOT, path, truth_electrons=3000, seed=7):
    """A results file as the full-statistics command writes it (TH1D/TH2D, the module's names and
    binnings), filled from known distributions."""
    rng = np.random.default_rng(seed)
    f = ROOT.TFile.Open(str(path), "RECREATE")
    pi = math.pi
    h = {
        "h_truth_e_all": ROOT.TH1D("h_truth_e_all", "", 200, 0, 4),
        "h_truth_e_match": ROOT.TH1D("h_truth_e_match", "", 200, 0, 4),
        "h_reco_v_truth": ROOT.TH2D("h_reco_v_truth", "", 200, 0, 4, 200, 0, 4),
        "h_reco_m_truth": ROOT.TH1D("h_reco_m_truth", "", 200, -3, 3),
        "h_dtheta_theta": ROOT.TH2D("h_dtheta_theta", "", 100, 0, pi, 100, -pi, pi),
        "h_ndaughter_truth": ROOT.TH1D("h_ndaughter_truth", "", 100, -0.5, 99.5),
    }
    energy = rng.uniform(0.05, 3.9, truth_electrons)
    matched = energy[rng.uniform(size=energy.size) < 0.5 + 0.1 * energy]
    for e in energy:
        h["h_truth_e_all"].Fill(e)
    for e in matched:
        h["h_truth_e_match"].Fill(e)
        h["h_reco_v_truth"].Fill(e, e + rng.normal(MU, SIGMA))
        h["h_dtheta_theta"].Fill(rng.uniform(0, pi), rng.normal(ANGLE_MU, ANGLE_SIGMA))
    for d in np.concatenate([rng.normal(MU, SIGMA, matched.size), rng.uniform(-1, 1, matched.size // 20)]):
        h["h_reco_m_truth"].Fill(d)
    f.Write()
    f.Close()
    return path


@pytest.fixture(scope="module")
def results_path(ROOT, tmp_path_factory):
    return write_results(ROOT, tmp_path_factory.mktemp("results") / "results.root")


def close(ROOT, figures):
    for fig in figures.values():
        fig.canvas.Close()


@pytest.fixture(scope="module")
def from_results(ROOT, make, results_path, tmp_path_factory):
    out = tmp_path_factory.mktemp("figures")
    figures = make.make_figures(ROOT, make.from_results(ROOT, str(results_path)), out)
    yield figures, out, make.from_results(ROOT, str(results_path))
    close(ROOT, figures)


def primitives(canvas):
    return [p for p in canvas.GetListOfPrimitives()]


def legend_labels(canvas):
    legend = next(p for p in primitives(canvas) if p.ClassName() == "TLegend")
    return [e.GetLabel() for e in legend.GetListOfPrimitives()]


def filled_edges(h):
    ax = h.GetXaxis()
    filled = [b for b in range(1, ax.GetNbins() + 1) if h.GetBinContent(b)]
    return ax.GetBinLowEdge(filled[0]), ax.GetBinUpEdge(filled[-1])


def shown_range(h):
    ax = h.GetXaxis()
    return ax.GetBinLowEdge(ax.GetFirst()), ax.GetBinUpEdge(ax.GetLast())


def test_files_in_both_formats(from_results, make):
    _, out, _ = from_results
    for name in make.FIGURES:
        for ext in ("png", "pdf"):
            assert (out / f"{name}.{ext}").stat().st_size > 1000, f"{name}.{ext}"


def test_efficiency_bins_carry_their_counts(ROOT, from_results):
    figures, _, h = from_results
    eff = figures["efficiency"].keep[0]
    total, passed = eff.GetTotalHistogram(), eff.GetPassedHistogram()
    ax, fine = total.GetXaxis(), h["h_truth_e_all"]
    counts = [total.GetBinContent(b) for b in range(1, ax.GetNbins() + 1)]
    assert 3 <= len(counts) <= 20 and min(counts) >= 100
    assert sum(counts) == fine.Integral() and passed.Integral() == h["h_truth_e_match"].Integral()
    fine_edges = {round(fine.GetXaxis().GetBinLowEdge(b), 9) for b in range(1, fine.GetNbinsX() + 2)}
    assert {round(ax.GetBinLowEdge(b), 9) for b in range(1, ax.GetNbins() + 2)} <= fine_edges
    low, high = filled_edges(fine)
    assert ax.GetXmin() <= low and ax.GetXmax() >= high
    assert eff.GetStatisticOption() == ROOT.TEfficiency.kFCP and eff.GetConfidenceLevel() == pytest.approx(0.683)
    for b in range(1, ax.GetNbins() + 1):  # the intervals hold the true efficiency 0.5 + 0.1 E of the fixture
        e = ax.GetBinCenter(b)
        assert eff.GetEfficiency(b) - 3 * eff.GetEfficiencyErrorLow(b) < 0.5 + 0.1 * e < eff.GetEfficiency(b) + 3 * eff.GetEfficiencyErrorUp(b)
    assert legend_labels(figures["efficiency"].canvas) == [
        "matched / all true electrons", f"{len(counts)} bins, 68.3% Clopper-Pearson intervals"]


@pytest.mark.parametrize("edges,error", [
    ([0, 1, 2, 4], None),
    ([0.5, 3.5], None),
    ([0, 1.013, 4], "1.013 is not an edge"),
    ([0, 2, 1], "rising"),
    ([1], "at least two"),
])
def test_given_efficiency_edges(ROOT, make, from_results, edges, error):
    _, _, h = from_results
    if error:
        with pytest.raises(make.FigureError, match=error):
            make.efficiency_figure(ROOT, h, edges)
        return
    fig = make.efficiency_figure(ROOT, h, edges)
    ax = fig.keep[0].GetTotalHistogram().GetXaxis()
    assert [ax.GetBinLowEdge(b) for b in range(1, ax.GetNbins() + 2)] == pytest.approx(edges)
    fig.canvas.Close()


def test_spectra_rebinned_over_the_data_with_a_legend(from_results):
    figures, _, h = from_results
    all_e, matched = figures["spectra"].keep[:2]
    assert all_e.Integral(0, -1) == h["h_truth_e_all"].Integral(0, -1)
    assert matched.Integral(0, -1) == h["h_truth_e_match"].Integral(0, -1)
    low, high = shown_range(all_e)
    assert low <= filled_edges(all_e)[0] and high >= filled_edges(all_e)[1]
    assert all_e.GetXaxis().GetLast() - all_e.GetXaxis().GetFirst() + 1 <= 40
    assert all_e.GetYaxis().GetTitle() == f"electrons / {1000 * all_e.GetXaxis().GetBinWidth(1):.0f} MeV"
    assert legend_labels(figures["spectra"].canvas) == [
        f"all true electrons ({h['h_truth_e_all'].GetEntries():.0f})", f"matched ({h['h_truth_e_match'].GetEntries():.0f})"]
    assert (all_e.GetLineColor(), matched.GetLineColor()) == (1, 632)


def printed_fit(fig):
    box = next(p for p in primitives(fig.canvas) if p.ClassName() == "TPaveText")
    return [line.GetTitle() for line in box.GetListOfLines()]


@pytest.mark.parametrize("name,mu,sigma,unit", [
    ("energy_difference", MU, SIGMA, "GeV"),
])
def test_core_fit_printed_and_true_to_the_histogram(ROOT, make, from_results, name, mu, sigma, unit):
    fig = from_results[0][name]
    hist, fit = fig.keep[0], fig.fit
    assert fit is not None
    assert abs(fit.mean - mu) < 4 * fit.mean_error and abs(fit.sigma - sigma) < 4 * fit.sigma_error
    function = hist.GetFunction(f"fig_{name}_fit")
    assert not function.TestBit(ROOT.TF1.kNotDraw), "the fit is drawn"
    assert (function.GetParameter(1), abs(function.GetParameter(2))) == (fit.mean, fit.sigma)
    # the window is the fitted core, and in it the histogram's own mean is the fit's
    window = hist.Clone("window")
    window.GetXaxis().SetRangeUser(fit.low, fit.high)
    assert window.GetMean() == pytest.approx(fit.mean, abs=0.1 * fit.sigma)
    assert fit.high - fit.low == pytest.approx(4 * fit.sigma, rel=1e-6)
    lines = printed_fit(fig)
    assert lines == ["Gaussian core fit", f"#mu = {make.measured(fit.mean, fit.mean_error, unit)}",
                     f"#sigma = {make.measured(fit.sigma, fit.sigma_error, unit)}"]
    assert f"[{unit}]" in hist.GetXaxis().GetTitle()
    low, high = shown_range(hist)
    data_low, data_high = filled_edges(hist)
    assert low <= data_low and high >= data_high


@pytest.mark.parametrize("value,error,unit,shown", [
    (-1.72e-05, 0.0026, "GeV", "0.0 #pm 2.6 MeV"),  # the energy difference's mean, as a talk quotes it; no "-0.0"
    (-0.00052, 0.0026, "GeV", "-0.5 #pm 2.6 MeV"),
    (0.11834, 0.00201, "GeV", "118.3 #pm 2.0 MeV"),
    (0.063, 0.0, "rad", "63 mrad"),
    (1.04, 0.31, "rad", "1.04 #pm 0.31 rad"),
    (0.0306, 0.00039, "rad", "30.60 #pm 0.39 mrad"),
    (1234.5, 56.0, "GeV", "1234 #pm 56 GeV"),
    (5.0, 0.0, "GeV", "5 GeV"),  # no error to quote
    (math.nan, 0.1, "GeV", "nan GeV"),
])
def test_a_measurement_is_quoted_to_its_error(make, value, error, unit, shown):
    assert make.measured(value, error, unit) == shown


def contained_lines(fig):
    box = next(p for p in primitives(fig.canvas) if p.ClassName() == "TPaveText")
    return [line.GetTitle() for line in box.GetListOfLines()]


def test_the_opening_angle_is_given_by_what_contains_68_and_95_percent(ROOT, make, results_path, tmp_path):
    """An angle that is never negative, peaked near 0: what physicists quote is the angle within
    which a share of the pairs lies, with its error, each marked on the distribution."""
    fine = tmp_path / "fine.root"
    fine.write_bytes(results_path.read_bytes())
    rng = np.random.default_rng(3)
    angles = np.abs(rng.normal(0.0, 0.02, 4000))  # a peak at 0, as a good match gives
    f = ROOT.TFile.Open(str(fine), "UPDATE")
    angle = ROOT.TH1D("resolution_angle", "", 100, 0, 0.1)
    for a in angles:
        angle.Fill(a)
    angle.Write()
    f.Close()
    figures = make.make_figures(ROOT, make.from_results(ROOT, str(fine)), None, None,
                                {"resolution_angle": make.study_from_results(ROOT, str(fine))["resolution_angle"]})
    try:
        fig = figures["opening_angle"]
        shown = fig.keep[0]
        assert shown.GetXaxis().GetBinWidth(1) == pytest.approx(0.001) and shown.GetEntries() == 4000
        assert fig.fit is None and not shown.GetListOfFunctions().GetSize(), "no Gaussian over an angle"
        assert [c.fraction for c in fig.contained] == [0.68, 0.95]
        for c in fig.contained:
            assert c.angle == pytest.approx(np.quantile(angles, c.fraction), abs=0.001)  # within a bin
            # the order statistic's spread: sqrt(q (1 - q) / N) over the density there, within a factor 2
            density = np.mean(np.abs(angles - c.angle) < 0.002) / 0.004
            expected = math.sqrt(c.fraction * (1 - c.fraction) / angles.size) / density
            assert expected / 2 < c.error < 2 * expected
        lines = contained_lines(fig)
        assert lines == [f"{100 * c.fraction:.0f}% of pairs within {make.measured(c.angle, c.error, 'rad')}"
                         for c in fig.contained]
        marks = [p for p in primitives(fig.canvas) if p.ClassName() == "TLine"]
        assert [m.GetX1() for m in marks] == [c.angle for c in fig.contained]
        assert shown_range(shown)[1] >= max(c.angle for c in fig.contained)
    finally:
        close(ROOT, figures)


def test_energy_response_scale_titled_and_clear(ROOT, from_results):
    fig = from_results[0]["energy_response"]
    hist = fig.keep[0]
    assert hist.GetZaxis().GetTitle() == "matched electrons" and hist.TestBit(ROOT.TH1.kNoStats)
    assert not hist.GetListOfFunctions().FindObject("stats")
    palette = hist.GetListOfFunctions().FindObject("palette")
    assert palette and palette.GetX1NDC() >= 1 - fig.canvas.GetRightMargin()
    for axis in (hist.GetXaxis(), hist.GetYaxis()):
        assert "[GeV]" in axis.GetTitle()
    link = fig.canvas.GetListOfPrimitives().FirstLink()
    options = []
    while link:
        options.append(link.GetOption())
        link = link.Next()
    assert "colz" in options


@pytest.fixture
def from_vostrel(ROOT, make, module, sample_path, tmp_path):
    h = make.from_events(ROOT, str(sample_path), lambda: None)
    before = {n: (h[n].GetTitle(), h[n].GetXaxis().GetTitle(), h[n].GetNbinsX(), h[n].GetEntries()) for n in h}
    style = ROOT.gStyle.GetName()
    figures = make.make_figures(ROOT, h, tmp_path)
    yield h, before, style, figures, tmp_path
    close(ROOT, figures)


def test_from_a_vostrel_run_the_module_keeps_its_own(ROOT, make, from_vostrel):
    h, before, style, figures, tmp_path = from_vostrel
    assert {n: (h[n].GetTitle(), h[n].GetXaxis().GetTitle(), h[n].GetNbinsX(), h[n].GetEntries()) for n in h} == before
    assert ROOT.gStyle.GetName() == style
    assert [c.GetName() for c in ROOT.gROOT.GetListOfCanvases() if not c.GetName().startswith("fig_")] == [
        "c0", "c1", "c2", "c3", "c6"]
    # the module's 63 mrad bins hold the demo's angles in two bins: the edges of the bins that hold
    # 68 % and 95 % of the pairs, said to be those, nothing interpolated
    angle = figures["opening_angle"]
    projection = angle.keep[0]
    assert angle.fit is None and all(c.bound for c in angle.contained)
    width = projection.GetXaxis().GetBinWidth(1)
    cumulative = np.cumsum([projection.GetBinContent(b) for b in range(projection.GetNbinsX() + 2)])
    edges = [projection.GetXaxis().GetBinUpEdge(int(np.argmax(cumulative >= q * cumulative[-1]))) for q in (0.68, 0.95)]
    assert [c.angle for c in angle.contained] == edges
    assert contained_lines(angle) == [f"{p}% of pairs within {1000 * e:.3g} mrad (bins of {1000 * width:.3g} mrad)"
                                      for p, e in zip((68, 95), edges)]
    assert shown_range(projection)[0] == pytest.approx(0.0, abs=1e-9)
    assert figures["energy_difference"].fit is not None
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(f"{n}.{e}" for n in make.FIGURES for e in ("png", "pdf"))


def test_command_on_a_results_file(results_path, tmp_path):
    out = figures_command(results_path, "--output", tmp_path / "figs", "--edges", "0,1,2,4", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert len(list((tmp_path / "figs").iterdir())) == 10
    fits = re.findall(rf"core fit: mean ({NUMBER}), sigma ({NUMBER})", out.stdout)
    assert len(fits) == 1 and abs(float(fits[0][0]) - MU) < 0.02
    contained = re.findall(rf"opening_angle\.png, \.pdf  68% within ({NUMBER}), 95% within ({NUMBER})", out.stdout)
    assert len(contained) == 1 and float(contained[0][0]) < float(contained[0][1]), out.stdout


def bad_inputs(ROOT, tmp):
    (tmp / "text.root").write_text("not a ROOT file")
    missing = write_results(ROOT, tmp / "missing.root", truth_electrons=10)
    f = ROOT.TFile.Open(str(missing), "UPDATE")
    f.Delete("h_reco_m_truth;*")
    f.Close()
    wrong = write_results(ROOT, tmp / "wrong.root", truth_electrons=10)
    f = ROOT.TFile.Open(str(wrong), "UPDATE")
    f.Delete("h_reco_v_truth;*")
    ROOT.TH1D("h_reco_v_truth", "", 10, 0, 1).Write()
    f.Close()
    return {"nothing.root": "no such file", "text.root": "not a ROOT file",
            "missing.root": "no histogram h_reco_m_truth", "wrong.root": "h_reco_v_truth is a TH1D, not a TH2"}


def test_command_on_bad_input_writes_nothing(ROOT, tmp_path):
    for name, message in bad_inputs(ROOT, tmp_path).items():
        out = figures_command(tmp_path / name, "--output", tmp_path / "figs", cwd=tmp_path)
        assert out.returncode == 1 and message in out.stderr, (name, out.stderr)
        assert not (tmp_path / "figs").exists(), name


def test_an_output_that_is_a_file_is_refused_untouched(results_path, tmp_path):
    taken = tmp_path / "notes.txt"
    taken.write_text("a user's notes")
    out = figures_command(results_path, "--output", taken, cwd=tmp_path)
    assert (out.returncode, out.stderr.splitlines()) == (1, [f"figures: --output {taken}: not a folder"]), out.stderr
    assert taken.read_text() == "a user's notes"


@pytest.mark.parametrize("folder", ["figures", "figures/talk", ".", "analysis/../out/../docs"])
def test_an_output_among_the_sources_is_refused(results_path, folder):
    def there():
        return sorted(p for d in (TOP, TOP / "figures", TOP / "docs") for p in d.iterdir())

    before = there()
    out = figures_command(results_path, "--output", folder, cwd=TOP)
    assert out.returncode == 1 and out.stderr.startswith(f"figures: --output {folder}: a folder of the sources"), \
        out.stderr
    assert there() == before


def test_an_event_file_that_vostrel_refuses(ROOT, make, module, tmp_path):
    f = ROOT.TFile.Open(str(tmp_path / "no_tree.root"), "RECREATE")
    f.mkdir("qorselection")
    f.Close()
    with pytest.raises(make.FigureError, match="vostrel refused the file"):
        make.from_events(ROOT, str(tmp_path / "no_tree.root"), lambda: None)


def crowded_results(ROOT, path):
    """Spectra that peak under the top-right corner, an efficiency that falls to the bottom right."""
    rng = np.random.default_rng(11)
    f = ROOT.TFile.Open(str(path), "RECREATE")
    pi = math.pi
    h = {"h_truth_e_all": ROOT.TH1D("h_truth_e_all", "", 200, 0, 4),
         "h_truth_e_match": ROOT.TH1D("h_truth_e_match", "", 200, 0, 4),
         "h_reco_v_truth": ROOT.TH2D("h_reco_v_truth", "", 200, 0, 4, 200, 0, 4),
         "h_reco_m_truth": ROOT.TH1D("h_reco_m_truth", "", 200, -3, 3),
         "h_dtheta_theta": ROOT.TH2D("h_dtheta_theta", "", 100, 0, pi, 100, -pi, pi)}
    for e in np.concatenate([rng.uniform(0.05, 3.9, 3000), rng.normal(3.2, 0.1, 1500)]):
        h["h_truth_e_all"].Fill(e)
        if rng.uniform() < (0.95 if e < 2 else 0.08):
            h["h_truth_e_match"].Fill(e)
            h["h_reco_v_truth"].Fill(e, e + rng.normal(MU, SIGMA))
            h["h_reco_m_truth"].Fill(rng.normal(MU, SIGMA))
            h["h_dtheta_theta"].Fill(rng.uniform(0, pi), rng.normal(ANGLE_MU, ANGLE_SIGMA))
    f.Write()
    f.Close()
    return path


def drawn_under(canvas, legend, spans) -> list:
    """The data spans (x low, x high, y low, y high) that the painted legend lies over, by the
    pad's own coordinates as drawn."""
    canvas.Update()
    ux, uy = (canvas.GetUxmin(), canvas.GetUxmax()), (canvas.GetUymin(), canvas.GetUymax())
    left, right = canvas.GetLeftMargin(), 1 - canvas.GetRightMargin()
    bottom, top = canvas.GetBottomMargin(), 1 - canvas.GetTopMargin()

    def ndc(v, axis, low, high):
        return low + (min(max(v, axis[0]), axis[1]) - axis[0]) / (axis[1] - axis[0]) * (high - low)

    box = (legend.GetX1NDC(), legend.GetY1NDC(), legend.GetX2NDC(), legend.GetY2NDC())
    return [s for s in spans if ndc(s[0], ux, left, right) < box[2] and ndc(s[1], ux, left, right) > box[0]
            and ndc(s[2], uy, bottom, top) < box[3] and ndc(s[3], uy, bottom, top) > box[1]]


def test_legends_lie_off_the_data(ROOT, make, tmp_path):
    h = make.from_results(ROOT, str(crowded_results(ROOT, tmp_path / "crowded.root")))
    figures = make.make_figures(ROOT, h)
    try:
        spectra = figures["spectra"]
        legend = next(p for p in primitives(spectra.canvas) if p.ClassName() == "TLegend")
        bins = [(s.GetXaxis().GetBinLowEdge(b), s.GetXaxis().GetBinUpEdge(b), 0, s.GetBinContent(b))
                for s in spectra.keep[:2] for b in range(s.GetXaxis().GetFirst(), s.GetXaxis().GetLast() + 1)]
        assert drawn_under(spectra.canvas, legend, bins) == []
        efficiency = figures["efficiency"]
        e = efficiency.keep[0]
        legend = next(p for p in primitives(efficiency.canvas) if p.ClassName() == "TLegend")
        ax = e.GetTotalHistogram().GetXaxis()
        points = [(ax.GetBinLowEdge(b), ax.GetBinUpEdge(b), e.GetEfficiency(b) - e.GetEfficiencyErrorLow(b),
                   e.GetEfficiency(b) + e.GetEfficiencyErrorUp(b)) for b in range(1, ax.GetNbins() + 1)]
        assert drawn_under(efficiency.canvas, legend, points) == []
    finally:
        close(ROOT, figures)


@pytest.mark.parametrize("moment", ["starting", "saving"])
def test_ctrl_c_of_the_figures_says_one_line_and_leaves_nothing(results_path, tmp_path, moment):
    """As a terminal sends it, to the process group: at the framework's start, or with some figures
    saved."""
    out = tmp_path / "talk" / "figs"
    started = time.monotonic()
    code, err = ctrl_c_of_the_group(
        [sys.executable, "-m", "figures", str(results_path), "--output", str(out)], cwd=tmp_path,
        env={**ENV, "PYTHONWARNINGS": "ignore::UserWarning:ROOT"},
        ready=lambda: time.monotonic() - started > 0.5 if moment == "starting" else list(out.glob(".figures-*/*.png")))
    assert (code, err.splitlines()) == (130, ["figures: interrupted; nothing written"]), err
    assert list(tmp_path.iterdir()) == []


SIGNALLED = {signal.SIGINT: (130, "figures: interrupted; nothing written"),
             signal.SIGTERM: (143, "figures: interrupted (SIGTERM); nothing written"),
             signal.SIGHUP: (129, "figures: interrupted (SIGHUP); nothing written")}


def test_signals_at_any_moment_end_the_figures_cleanly(results_path, tmp_path):
    """Thirty runs, six at once, each sent SIGINT, SIGTERM or SIGHUP at a random moment of its first
    2.5 s (the framework's start, the figures, the saving): each ends whole (exit 0), or with its
    signal's status, its one line and nothing left; never a crash. A KeyboardInterrupt raised in
    the middle of one of the framework's calls from Python crashed 6 runs in 60 (exit 129)."""
    rng = np.random.default_rng(5)
    plan = [(k, int(rng.choice(list(SIGNALLED))), float(rng.uniform(0, 2.5))) for k in range(30)]

    def one(case):
        k, number, after = case
        where = tmp_path / str(k)
        where.mkdir()
        proc = subprocess.Popen([sys.executable, "-m", "figures", str(results_path), "--output", str(where / "f")],
                                cwd=where, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        time.sleep(after)
        os.killpg(proc.pid, number)
        _, err = proc.communicate(timeout=300)
        return number, proc.returncode, err, sorted(p.name for p in where.rglob("*"))

    with ThreadPoolExecutor(6) as pool:
        ended = list(pool.map(one, plan))
    for number, code, err, left in ended:
        if code == 0:
            continue  # the signal came once all was in place
        if code == -number:
            assert left == [], "killed before its handlers were set: nothing made yet"
            continue
        assert (code, err.strip().splitlines()[-1:]) == (SIGNALLED[number][0], [SIGNALLED[number][1]]), err[-3000:]
        assert left == [] and "Traceback" not in err, (left, err[-3000:])
    assert sum(code != 0 for _, code, _, _ in ended) >= 10, "most of the signals came while it worked"


def test_a_folder_shows_the_figures_of_one_input(ROOT, make, results_path, tmp_path):
    """Figures of an earlier input with the study (map_x, variations) go when one without it is
    drawn into the same folder; what else the folder holds stays."""
    for name in ("map_x.png", "map_x.pdf", "variations.png", "spectra.png", "notes.txt"):
        (tmp_path / name).write_text("an earlier input's")
    figures = make.make_figures(ROOT, make.from_results(ROOT, str(results_path)), tmp_path)
    close(ROOT, figures)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["notes.txt", *(f"{n}.{e}" for n in make.FIGURES for e in ("png", "pdf"))])
    assert (tmp_path / "notes.txt").read_text() == "an earlier input's"
    assert (tmp_path / "spectra.png").read_bytes()[:4] == b"\x89PNG"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    from support.files import make_samples

    return make_samples(tmp_path_factory.mktemp("samples"), (1, 2), events=1500)


def drawn_extent(fig) -> tuple[float, float]:
    """The lowest and highest y of what a figure draws in one dimension: efficiency points with
    their intervals, histogram bins with their errors over the shown range, graph points."""
    lows, highs = [], []
    for obj in primitives(fig.canvas):
        kind = obj.ClassName()
        if kind == "TEfficiency":
            for _, _, low, high in point_spans_of(obj):
                lows.append(low)
                highs.append(high)
        elif kind.startswith("TH1"):
            ax = obj.GetXaxis()
            for b in range(ax.GetFirst(), ax.GetLast() + 1):
                lows.append(obj.GetBinContent(b) - obj.GetBinError(b))
                highs.append(obj.GetBinContent(b) + obj.GetBinError(b))
        elif kind == "TGraphErrors":
            for k in range(obj.GetN()):
                lows.append(obj.GetPointY(k) - obj.GetErrorY(k))
                highs.append(obj.GetPointY(k) + obj.GetErrorY(k))
    assert lows, f"{fig.name}: nothing drawn in {[p.ClassName() for p in primitives(fig.canvas)]}"
    return min(lows), max(highs)


def point_spans_of(e):
    total = e.GetTotalHistogram()
    ax = total.GetXaxis()
    return [(ax.GetBinLowEdge(b), ax.GetBinUpEdge(b), e.GetEfficiency(b) - e.GetEfficiencyErrorLow(b),
             e.GetEfficiency(b) + e.GetEfficiencyErrorUp(b)) for b in range(1, ax.GetNbins() + 1)
            if total.GetBinContent(b) > 0]


VARIATIONS = {0: [], 1: ["--vary", "tight=x:0.25,y:0.5,z:0.5"],
              3: ["--vary", "tight=x:0.25,y:0.5,z:0.5", "--vary", "small-box=x_low:40,x_high:220,z_high:900",
                  "--vary", "no-bias=x_bias:0"]}


@pytest.mark.parametrize("varied", list(VARIATIONS))
def test_every_figure_holds_its_data_on_its_scale(ROOT, make, samples, tmp_path, varied):
    """Figures of results that the command wrote with 0, 1 and 3 variations: each axis from 0 to
    just above what it draws (a variation figure once ran to 40 with every point along its foot)."""
    from support.runs import fullstats

    out = tmp_path / "results.root"
    fullstats(*samples, "--output", out, *VARIATIONS[varied])
    figures = make.make_figures(ROOT, make.from_results(ROOT, str(out)), None, None,
                                make.study_from_results(ROOT, str(out)))
    try:
        assert (make.VARIED in figures) == bool(varied)
        checked = []
        for name, fig in figures.items():
            if name in ("energy_response", "map_e_theta") or not fig.keep:
                continue  # colour maps: a fixed or the data's own scale
            fig.canvas.Update()
            low, high = drawn_extent(fig)
            ymin, ymax = fig.canvas.GetUymin(), fig.canvas.GetUymax()
            assert ymin == pytest.approx(0, abs=1e-9) and ymin <= low + 1e-9, name
            assert high <= ymax <= 1.7 * high, f"{name}: drawn up to {high:.3g}, the axis to {ymax:.3g}"
            checked.append(name)
        assert len(checked) >= 9 + bool(varied), checked
    finally:
        close(ROOT, figures)
