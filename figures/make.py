"""The figures: efficiency against true energy (TEfficiency, Clopper-Pearson intervals), the two
true-energy spectra, the energy difference with a Gaussian core fit, the opening angle with the
angles that contain 68 % and 95 % of the pairs, and reconstructed against true energy. Each
works on clones: the input histograms stay untouched."""

from __future__ import annotations

import contextlib
import math
import os
import shutil
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from .style import COLOURS, VARIATION_COLOURS, talk_style

RESULTS_NAMES = Path(__file__).resolve().parents[1] / "fullstats" / "engine" / "results_names.h"


def results_header():
    """The command's header of the names that its results hold, read by the interpreter: its
    constants need no library, and its guard makes a second reading (or the module's) a no-op."""
    import ROOT

    ROOT.gInterpreter.Declare(f'#include "{RESULTS_NAMES}"')
    return ROOT.vostrel_impl


def names_of(impl) -> tuple:
    """The drawn histograms and their kinds (TH2 or TH1); the study's maps in one dimension and
    the one in two (TEfficiency); the energy resolution (relative difference against true energy,
    matched pairs) and the opening angle in 1 mrad bins, of results that hold it; and what a
    variation's efficiency is named with before and after the variation's name."""
    booked = [impl.kHistogramBookings[int(k)] for k in (impl.kTruthEAll, impl.kTruthEMatch, impl.kRecoVTruth,
                                                          impl.kRecoMTruth, impl.kDthetaTheta)]
    maps = [impl.kEfficiencyMaps[k] for k in range(int(impl.kEfficiencyMapCount))]
    return (tuple(str(b.name) for b in booked), {str(b.name): "TH2" for b in booked if b.ny},
            tuple(str(m.name) for m in maps if m.y == impl.kNoQuantity),
            next(str(m.name) for m in maps if m.y != impl.kNoQuantity),
            str(impl.kResolutions[int(impl.kResolutionRelative)].name),
            str(impl.kResolutions[int(impl.kResolutionAngle)].name),
            (str(impl.kVariationPrefix), str(impl.kVariationEfficiencySuffix)))


NAMES, KINDS, MAPS, MAP_2D, RESOLUTION, ANGLE, VARIATION_AFFIXES = names_of(results_header())
FIGURES = ("efficiency", "spectra", "energy_difference", "opening_angle", "energy_response")
STUDY_FIGURES = (*(f"map_{m.removeprefix('efficiency_')}" for m in MAPS), "map_e_theta", "energy_resolution")
VARIED = "variations"  # the figure of the systematic variations beside the nominal, when a run had some
EVERY_FIGURE = (*FIGURES, *STUDY_FIGURES, VARIED)
MIN_PER_BIN = 100  # true electrons per efficiency bin, unless the edges are given
MAX_BINS = 20  # efficiency bins at most, however large the sample
SPECTRUM_BINS = 40  # bins at most over the range that holds the spectra
FIT_MIN_BINS = 5  # filled bins that a core fit needs
# where legends go (NDC: x1, y1, x2, y2), the first place that leaves the data clear
SPECTRA_LEGEND = (0.55, 0.78, 0.93, 0.92)
EFFICIENCY_LEGEND = [(0.22, 0.16, 0.93, 0.30), (0.22, 0.79, 0.93, 0.93)]
LEGEND_TEXT = 0.035  # a legend's lines, below the axes' labels
MIN_MAP_CELL = 10  # true electrons that a cell of an efficiency map needs to be drawn
MIN_RESOLUTION_PAIRS = 10  # matched pairs that a bin of true energy needs for a resolution point
CONTAINED = (0.68, 0.95)  # the fractions of pairs whose opening angle the figure gives


class FigureError(Exception):
    """Input that the figures cannot be made from; the message names what is wrong."""


@dataclass
class CoreFit:
    mean: float
    mean_error: float
    sigma: float
    sigma_error: float
    low: float
    high: float


@dataclass
class Figure:
    name: str
    canvas: object
    keep: list = field(default_factory=list)  # what the canvas shows, kept alive with it
    fit: CoreFit | None = None
    contained: list = field(default_factory=list)  # the opening angle's containment


# ---- reading the histograms --------------------------------------------------------------------

def check_histograms(ROOT, found: dict, source: str) -> dict:
    """The five drawn histograms, each of the kind the module books; a clear error otherwise."""
    out = {}
    for name in NAMES:
        h = found.get(name)
        if not h:
            raise FigureError(f"{source}: no histogram {name}")
        kind = KINDS.get(name, "TH1")
        if not h.InheritsFrom(kind) or (kind == "TH1" and h.InheritsFrom("TH2")):
            raise FigureError(f"{source}: {name} is a {h.ClassName()}, not a {kind}")
        out[name] = h
    return out


def from_results(ROOT, path: str) -> dict:
    """The histograms of a results file of the full-statistics command, read by name."""
    f = open_file(ROOT, path)
    found = {}
    for name in NAMES:
        obj = f.Get(name)
        if obj and obj.InheritsFrom("TH1"):
            obj.SetDirectory(ROOT.nullptr)
        found[name] = obj
    f.Close()
    return check_histograms(ROOT, found, path)


def study_from_results(ROOT, path: str) -> dict:
    """The study's maps and resolution of a results file, by name; empty for results without a
    study (an earlier version's), and a clear error for one that holds another class."""
    f = open_file(ROOT, path)
    found = {}
    for name, kind in [*((m, "TEfficiency") for m in (*MAPS, MAP_2D)), (RESOLUTION, "TH2")]:
        obj = f.Get(name)
        if not obj:
            continue
        if not obj.InheritsFrom(kind):
            f.Close()
            raise FigureError(f"{path}: {name} is a {obj.ClassName()}, not a {kind}")
        obj = obj.Clone(f"fig_in_{name}")
        ROOT.SetOwnership(obj, False)
        obj.SetDirectory(ROOT.nullptr)
        found[name] = obj
    angle = f.Get(ANGLE)
    if angle and angle.InheritsFrom("TH1") and not angle.InheritsFrom("TH2"):
        angle.SetDirectory(ROOT.nullptr)
        found[ANGLE] = angle
    found[VARIED] = {}
    prefix, suffix = VARIATION_AFFIXES
    for key in f.GetListOfKeys():
        name = str(key.GetName())
        if name.startswith(prefix) and name.endswith(suffix) and key.GetClassName() == "TEfficiency":
            e = key.ReadObj().Clone(f"fig_in_{name}")
            ROOT.SetOwnership(e, False)
            e.SetDirectory(ROOT.nullptr)
            found[VARIED][name.removeprefix(prefix).removesuffix(suffix)] = e
    f.Close()
    if not found[VARIED]:
        del found[VARIED]
    if len(found) - (VARIED in found) - (ANGLE in found) not in (0, len(MAPS) + 2):
        raise FigureError(f"{path}: holds part of the efficiency study only ({', '.join(sorted(found))})")
    return found


def from_events(ROOT, path: str, module) -> dict:
    """Runs vostrel on an event file (the module loaded by `module()`) and takes its histograms
    from the file's directory, where the call leaves them."""
    module()
    files = ROOT.gROOT.GetListOfFiles()
    before = files.GetSize()
    ROOT.vostrel(str(path))
    if files.GetSize() == before:
        raise FigureError(f"{path}: vostrel did not open the file")
    opened = files.Last()
    found = {n: opened.GetList().FindObject(n) for n in NAMES}
    if not any(found.values()):
        raise FigureError(f"{path}: vostrel refused the file (its message above); no figures")
    return check_histograms(ROOT, found, path)


def open_file(ROOT, path: str):
    if not Path(path).is_file():
        raise FigureError(f"{path}: no such file")
    try:
        with ROOT.TDirectory.TContext():
            f = ROOT.TFile.Open(str(path), "READ")
    except OSError:  # PyROOT's word for a file that does not open
        f = None
    if not f or f.IsZombie():
        raise FigureError(f"{path}: not a ROOT file")
    return f


BUILT = ("out", "build")  # the checkout's folders that make writes and make clean removes


def check_output(output: Path, checkout: Path) -> None:
    """Before any work: the figures' folder is one, or can be made, and is none of the checkout's
    sources (figures beside them would stay after make clean, and be taken for sources)."""
    where, top = output.resolve(), checkout.resolve()
    if (where == top or top in where.parents) and not any(where == top / b or top / b in where.parents for b in BUILT):
        raise FigureError(f"--output {output}: a folder of the sources in {top}; write the figures under "
                          f"{top / 'out'}/, which make clean removes")
    if output.exists() and not output.is_dir():
        raise FigureError(f"--output {output}: not a folder")
    parent = next(p for p in output.absolute().parents if p.exists())
    if not output.exists() and not os.access(parent, os.W_OK | os.X_OK):
        raise FigureError(f"--output {output}: cannot be made in {parent}")


def is_event_file(ROOT, path: str) -> bool:
    f = open_file(ROOT, path)
    key = f.GetKey("qorselection")
    f.Close()
    return bool(key)


# ---- binning -----------------------------------------------------------------------------------

def filled_bins(h):
    """First and last bin with content on the x axis; None when nothing is filled."""
    n = h.GetNbinsX()
    filled = [b for b in range(1, n + 1) if h.GetBinContent(b) != 0]
    return (filled[0], filled[-1]) if filled else None


def count_edges(total, min_per_bin=MIN_PER_BIN, max_bins=MAX_BINS) -> list[float]:
    """Bin edges, on the total's own edges, so that every bin holds at least min_per_bin entries
    (more when there would be more than max_bins); a short last bin joins the one before."""
    ax = total.GetXaxis()
    span = filled_bins(total)
    if span is None:
        return [ax.GetXmin(), ax.GetXmax()]
    first, last = span
    counts = [total.GetBinContent(b) for b in range(first, last + 1)]
    need = max(min_per_bin, math.ceil(sum(counts) / max_bins))
    edges, acc = [ax.GetBinLowEdge(first)], 0.0
    for b, c in zip(range(first, last + 1), counts):
        acc += c
        if acc >= need:
            edges.append(ax.GetBinUpEdge(b))
            acc = 0.0
    if acc > 0:
        if len(edges) > 1:
            edges[-1] = ax.GetBinUpEdge(last)
        else:
            edges.append(ax.GetBinUpEdge(last))
    return edges


def check_edges(total, edges) -> list[float]:
    """Given edges must rise and each lie on an edge of the histogram's own bins."""
    ax = total.GetXaxis()
    own = [ax.GetBinLowEdge(b) for b in range(1, ax.GetNbins() + 2)]
    if len(edges) < 2 or any(b <= a for a, b in zip(edges, edges[1:])):
        raise FigureError(f"bin edges {edges}: at least two, rising")
    tolerance = 1e-6 * (own[-1] - own[0])
    out = []
    for e in edges:
        nearest = min(own, key=lambda o: abs(o - e))
        if abs(nearest - e) > tolerance:
            raise FigureError(f"bin edge {e:g} is not an edge of the histogram's bins (nearest {nearest:g})")
        out.append(nearest)
    return out


def rebinned(ROOT, h, name: str, edges):
    array = ROOT.std.vector("double")(edges)
    out = h.Rebin(len(edges) - 1, name, array.data())
    out.SetDirectory(ROOT.nullptr)
    return out


def grouping(h, most=SPECTRUM_BINS) -> int:
    """The smallest divisor of the bin count that leaves at most `most` bins over the data."""
    span = filled_bins(h)
    n = h.GetNbinsX()
    width = (span[1] - span[0] + 1) if span else n
    return next(k for k in range(1, n + 1) if n % k == 0 and math.ceil(width / k) <= most)


def data_bins(h, margin_bins=1, lowest=-math.inf):
    """First and last bin to show: the filled ones, a bin's margin either side, none wholly below
    `lowest`; the whole axis when nothing is filled."""
    ax = h.GetXaxis()
    span = filled_bins(h)
    if span is None:
        return 1, ax.GetNbins()
    first, last = max(1, span[0] - margin_bins), min(ax.GetNbins(), span[1] + margin_bins)
    while first < last and ax.GetBinUpEdge(first) <= lowest + 1e-9 * ax.GetBinWidth(first):
        first += 1
    return first, last


def data_range(h, margin_bins=1):
    """Low and high edge of data_bins."""
    first, last = data_bins(h, margin_bins)
    return h.GetXaxis().GetBinLowEdge(first), h.GetXaxis().GetBinUpEdge(last)


# ---- fits --------------------------------------------------------------------------------------

def core_fit(ROOT, h, name: str, half_width=2.0, rounds=3) -> CoreFit | None:
    """A Gaussian fitted (Poisson likelihood) within mean ± half_width sigma, the window taken
    again from each fit; None when that window holds fewer than FIT_MIN_BINS filled bins."""
    mean, sigma = h.GetMean(), h.GetStdDev()
    if h.GetEntries() == 0 or not sigma > 0:
        return None
    f = ROOT.TF1(name, "gaus", mean - half_width * sigma, mean + half_width * sigma)
    ROOT.SetOwnership(f, False)
    result = None
    for _ in range(rounds):
        low, high = mean - half_width * sigma, mean + half_width * sigma
        ax = h.GetXaxis()
        filled = sum(1 for b in range(ax.FindFixBin(low), ax.FindFixBin(high) + 1) if h.GetBinContent(b) > 0)
        if filled < FIT_MIN_BINS:
            return None
        f.SetRange(low, high)
        f.SetParameters(h.GetMaximum(), mean, sigma)
        result = h.Fit(f, "QLRS0")
        if int(result) != 0 or not f.GetParameter(2):
            return None
        mean, sigma = f.GetParameter(1), abs(f.GetParameter(2))
    f.SetRange(low, high)
    f.SetLineColor(COLOURS["fit"])
    return CoreFit(mean, f.GetParError(1), sigma, f.GetParError(2), low, high)


def fit_text(ROOT, fit: CoreFit | None, h, unit: str):
    """The fit's mean and width on the figure; without a fit, the distribution's own mean and
    RMS, said to be those."""
    box = ROOT.TPaveText(0.52, 0.74, 0.93, 0.93, "NDC")
    box.SetFillStyle(0)
    box.SetBorderSize(0)
    box.SetTextAlign(12)
    box.SetTextSize(0.04)
    if fit is not None:
        box.AddText("Gaussian core fit")
        box.AddText(f"#mu = {measured(fit.mean, fit.mean_error, unit)}")
        box.AddText(f"#sigma = {measured(fit.sigma, fit.sigma_error, unit)}")
    else:
        width = h.GetXaxis().GetBinWidth(1)
        box.AddText(f"bins of {width:.2g} {unit}: too few for a fit")
        box.AddText(f"mean = {h.GetMean():.3g} {unit}")
        box.AddText(f"RMS = {h.GetStdDev():.3g} {unit}")
    return box


THOUSANDTHS = {"GeV": "MeV", "rad": "mrad"}


def measured(value: float, error: float, unit: str) -> str:
    """`value #pm error unit` as a measurement is quoted: the error to two significant digits and
    the value to the same decimal place, in thousandths of the unit when the error is below a
    tenth of it (0.0 #pm 2.6 MeV, not -1.72e-05 #pm 0.0026 GeV), or with no error a value below 1."""
    if not (math.isfinite(value) and math.isfinite(error) and error > 0):
        if math.isfinite(value) and 0 < abs(value) < 1 and unit in THOUSANDTHS:
            value, unit = 1000 * value, THOUSANDTHS[unit]
        return f"{value:.3g} {unit}"
    if error < 0.1 and unit in THOUSANDTHS:
        value, error, unit = 1000 * value, 1000 * error, THOUSANDTHS[unit]
    places = max(0, 1 - math.floor(math.log10(error)))
    shown = f"{value:.{places}f}"
    if float(shown) == 0:
        shown = shown.lstrip("-")  # no "-0.0"
    return f"{shown} #pm {error:.{places}f} {unit}"


@dataclass
class Contained:
    fraction: float
    angle: float  # below which that fraction of the pairs lies
    error: float  # from the spread of that order statistic, binomially
    beyond: bool = False  # the fraction is not reached within the histogram's axis
    bound: bool = False  # the bins are too coarse to interpolate: the edge of the bin that holds it

    def text(self, width: float) -> str:
        share = f"{100 * self.fraction:.0f}% of pairs within"
        if self.beyond:
            return f"{share} more than {measured(self.angle, 0, 'rad')}"
        if self.bound:
            return f"{share} {measured(self.angle, 0, 'rad')} (bins of {measured(width, 0, 'rad')})"
        return f"{share} {measured(self.angle, self.error, 'rad')}"


COARSE_BINS = 5  # a containment within this many bins is a bin's edge, not interpolated


def quantile(h, rank: float) -> tuple[float, bool]:
    """The value below which `rank` of the histogram's entries lie (its underflow counted, its
    overflow too), linear within the bin; the axis's end and True when the overflow holds it."""
    ax = h.GetXaxis()
    below = h.GetBinContent(0)
    for b in range(1, ax.GetNbins() + 1):
        content = h.GetBinContent(b)
        if below + content >= rank and content > 0:
            return ax.GetBinLowEdge(b) + (rank - below) / content * ax.GetBinWidth(b), False
        below += content
    return ax.GetXmax(), True


def containment(h, fractions=CONTAINED) -> list[Contained]:
    """The angles that contain each fraction of the pairs, with the error of each: the spread of
    the order statistic at that rank, sqrt(N q (1 - q)) entries either side, taken to the axis."""
    n = h.Integral(0, h.GetNbinsX() + 1)
    ax = h.GetXaxis()
    out = []
    for q in fractions:
        if n <= 0:
            continue
        angle, beyond = quantile(h, q * n)
        b = ax.FindFixBin(angle)
        if not beyond and b - ax.FindFixBin(0.0) < COARSE_BINS:
            out.append(Contained(q, ax.GetBinUpEdge(b), 0.0, bound=True))
            continue
        spread = math.sqrt(n * q * (1 - q))
        low, _ = quantile(h, max(0.0, q * n - spread))
        high, _ = quantile(h, min(n, q * n + spread))
        out.append(Contained(q, angle, max(high - low, 0.0) / 2, beyond))
    return out


# ---- legends off the data ----------------------------------------------------------------------

def to_ndc(pad, x_range, y_range, x: float, y: float) -> tuple[float, float]:
    left, right = pad.GetLeftMargin(), 1 - pad.GetRightMargin()
    bottom, top = pad.GetBottomMargin(), 1 - pad.GetTopMargin()
    return (left + (x - x_range[0]) / (x_range[1] - x_range[0]) * (right - left),
            bottom + (y - y_range[0]) / (y_range[1] - y_range[0]) * (top - bottom))


def covers(pad, box, x_range, y_range, spans) -> bool:
    """Whether the box (x1, y1, x2, y2 in NDC) lies over any of the data's `spans` (x low, x high,
    y low, y high each, in the axes' units) as drawn in those ranges, a small gap around it."""
    gap = 0.01
    for x0, x1, y0, y1 in spans:
        (a, c), (b, d) = to_ndc(pad, x_range, y_range, x0, y0), to_ndc(pad, x_range, y_range, x1, y1)
        if a < box[2] + gap and b > box[0] - gap and c < box[3] + gap and d > box[1] - gap:
            return True
    return False


def clear_place(pad, places, x_range, y_range, spans) -> tuple[tuple, float]:
    """The first of `places` where a legend covers none of the data, and the y maximum: the
    given one, or, with the highest of the places, raised until the data lie below it. (Raising
    the axis moves the data down, so only a place at the top can be cleared that way.)"""
    low, high = y_range
    for place in places:
        if not covers(pad, place, x_range, (low, high), spans):
            return place, high
    top = max(places, key=lambda p: p[1])
    while covers(pad, top, x_range, (low, high), spans) and high < 4 * y_range[1]:
        high = low + 1.05 * (high - low)
    return top, high


def bin_spans(h) -> list[tuple]:
    """Each shown bin of a histogram, from 0 to its content."""
    ax = h.GetXaxis()
    return [(ax.GetBinLowEdge(b), ax.GetBinUpEdge(b), 0.0, h.GetBinContent(b))
            for b in range(ax.GetFirst(), ax.GetLast() + 1) if h.GetBinContent(b) > 0]


def point_spans(e) -> list[tuple]:
    """Each point of an efficiency with its interval, over its bin."""
    total = e.GetTotalHistogram()
    ax = total.GetXaxis()
    return [(ax.GetBinLowEdge(b), ax.GetBinUpEdge(b), e.GetEfficiency(b) - e.GetEfficiencyErrorLow(b),
             e.GetEfficiency(b) + e.GetEfficiencyErrorUp(b))
            for b in range(1, ax.GetNbins() + 1) if total.GetBinContent(b) > 0]


def shown_x(h) -> tuple[float, float]:
    ax = h.GetXaxis()
    return ax.GetBinLowEdge(ax.GetFirst()), ax.GetBinUpEdge(ax.GetLast())


# ---- the figures -------------------------------------------------------------------------------

def canvas(ROOT, name: str):
    """A new canvas; a name that another is using is not taken, since the framework would delete
    that canvas (a figure made earlier in the session, still shown)."""
    taken = {c.GetName() for c in ROOT.gROOT.GetListOfCanvases()}
    unique = next(n for n in (f"fig_{name}" + (f"_{k}" if k else "") for k in range(len(taken) + 1)) if n not in taken)
    c = ROOT.TCanvas(unique, name, 800, 600)
    ROOT.SetOwnership(c, False)
    return c


def styled_clone(ROOT, h, name: str):
    out = h.Clone(name)
    out.SetDirectory(ROOT.nullptr)
    out.UseCurrentStyle()
    out.SetStats(False)
    out.SetTitle("")
    return out


def efficiency_figure(ROOT, h, edges=None) -> Figure:
    total_fine, passed_fine = h["h_truth_e_all"], h["h_truth_e_match"]
    edges = check_edges(total_fine, edges) if edges else count_edges(total_fine)
    total = rebinned(ROOT, total_fine, "fig_eff_total", edges)
    passed = rebinned(ROOT, passed_fine, "fig_eff_passed", edges)
    if not ROOT.TEfficiency.CheckConsistency(passed, total):
        raise FigureError("matched and all true-energy spectra are not consistent (matched above all)")
    c = canvas(ROOT, "efficiency")
    c.SetGrid()
    eff = ROOT.TEfficiency(passed, total)
    ROOT.SetOwnership(eff, False)
    eff.SetName("fig_efficiency")
    eff.SetStatisticOption(ROOT.TEfficiency.kFCP)  # Clopper-Pearson, the exact binomial interval
    eff.SetConfidenceLevel(0.683)
    eff.SetTitle(";E^{truth} [GeV];matching efficiency")
    eff.SetMarkerStyle(20)
    eff.SetMarkerColor(COLOURS["matched"])
    eff.SetLineColor(COLOURS["matched"])
    eff.SetLineWidth(2)
    eff.Draw("AP")
    c.Update()
    graph = eff.GetPaintedGraph()
    graph.GetXaxis().SetLimits(edges[0], edges[-1])
    place, top = clear_place(c, EFFICIENCY_LEGEND, (edges[0], edges[-1]), (0, 1.1), point_spans(eff))
    graph.SetMinimum(0)
    graph.SetMaximum(top)
    graph.GetXaxis().UseCurrentStyle()
    graph.GetYaxis().UseCurrentStyle()
    legend = ROOT.TLegend(*place)
    legend.SetMargin(0.15)
    legend.SetTextSize(LEGEND_TEXT)
    legend.AddEntry(eff, "matched / all true electrons", "lep")
    legend.AddEntry(ROOT.nullptr, f"{len(edges) - 1} bins, 68.3% Clopper-Pearson intervals", "")
    legend.Draw()
    return Figure("efficiency", c, [eff, total, passed, legend])


def spectra_figure(ROOT, h) -> Figure:
    k = grouping(h["h_truth_e_all"])
    all_e = styled_clone(ROOT, h["h_truth_e_all"], "fig_spectrum_all")
    matched = styled_clone(ROOT, h["h_truth_e_match"], "fig_spectrum_matched")
    if k > 1:
        all_e.Rebin(k)
        matched.Rebin(k)
    width_mev = 1000 * all_e.GetXaxis().GetBinWidth(1)
    all_e.SetTitle(f";E^{{truth}} [GeV];electrons / {width_mev:.0f} MeV")
    for hist, colour in ((all_e, COLOURS["all"]), (matched, COLOURS["matched"])):
        hist.SetLineColor(colour)
        hist.SetLineWidth(2)
    all_e.GetXaxis().SetRange(*data_bins(all_e))
    c = canvas(ROOT, "spectra")
    place, top = clear_place(c, [SPECTRA_LEGEND], shown_x(all_e), (0, 1.05 * max(all_e.GetMaximum(), 1)),
                             bin_spans(all_e) + bin_spans(matched))
    all_e.SetMinimum(0)
    all_e.SetMaximum(top)
    all_e.Draw("hist")
    matched.Draw("hist same")
    legend = ROOT.TLegend(*place)
    legend.AddEntry(all_e, f"all true electrons ({all_e.GetEntries():.0f})", "l")
    legend.AddEntry(matched, f"matched ({matched.GetEntries():.0f})", "l")
    legend.Draw()
    return Figure("spectra", c, [all_e, matched, legend])


def fitted_figure(ROOT, name: str, source, title: str, unit: str, lowest=-math.inf) -> Figure:
    hist = styled_clone(ROOT, source, f"fig_{name}")
    hist.SetTitle(title)
    hist.SetLineColor(COLOURS["all"])
    hist.SetMarkerStyle(20)
    hist.SetMinimum(0)
    hist.SetMaximum(1.6 * max(hist.GetMaximum(), 1))
    fit = core_fit(ROOT, hist, f"fig_{name}_fit")
    hist.GetXaxis().SetRange(*data_bins(hist, lowest=lowest))
    c = canvas(ROOT, name)
    hist.Draw("e")
    if fit is not None:
        hist.GetFunction(f"fig_{name}_fit").ResetBit(ROOT.TF1.kNotDraw)
    box = fit_text(ROOT, fit, hist, unit)
    box.Draw()
    return Figure(name, c, [hist, box], fit)


def energy_difference_figure(ROOT, h) -> Figure:
    width = 1000 * h["h_reco_m_truth"].GetXaxis().GetBinWidth(1)
    return fitted_figure(ROOT, "energy_difference", h["h_reco_m_truth"],
                         f";E^{{reco}} - E^{{truth}} [GeV];matched electrons / {width:.0f} MeV", "GeV")


def opening_angle_figure(ROOT, h, fine=None) -> Figure:
    """The angle between the two momenta, which is never negative: what contains 68 % and 95 % of
    the pairs, marked on the distribution, rather than a Gaussian that misses its peak and its
    shape near 0. `fine` (resolution_angle, 1 mrad bins) when the results hold it, else the
    deviation axis of the module's h_dtheta_theta (63 mrad bins), all true angles."""
    if fine is not None:
        projection = fine
    else:
        projection = h["h_dtheta_theta"].ProjectionY("fig_opening_angle_all", 0, -1)
        projection.SetDirectory(ROOT.nullptr)
    width = 1000 * projection.GetXaxis().GetBinWidth(1)
    hist = styled_clone(ROOT, projection, "fig_opening_angle")
    hist.SetTitle(f";#delta#theta between true and reco momentum [rad];matched electrons / {width:.0f} mrad")
    hist.SetLineColor(COLOURS["all"])
    hist.SetMarkerStyle(20)
    hist.SetMinimum(0)
    hist.SetMaximum(1.6 * max(hist.GetMaximum(), 1))
    contained = containment(projection)
    first, last = data_bins(hist, lowest=0.0)
    for c in contained:  # the marks within the axis shown
        if not c.beyond:
            last = max(last, hist.GetXaxis().FindFixBin(c.angle))
    hist.GetXaxis().SetRange(first, last)
    c = canvas(ROOT, "opening_angle")
    hist.Draw("e")
    keep = [hist]
    box = ROOT.TPaveText(0.40, 0.78, 0.93, 0.93, "NDC")
    box.SetFillStyle(0)
    box.SetBorderSize(0)
    box.SetTextAlign(12)
    box.SetTextSize(0.04)
    for k, q in enumerate(contained):
        box.AddText(q.text(projection.GetXaxis().GetBinWidth(1)))
        if q.beyond:
            continue
        line = ROOT.TLine(q.angle, 0, q.angle, hist.GetBinContent(hist.FindFixBin(q.angle)))
        ROOT.SetOwnership(line, False)
        line.SetLineColor(COLOURS["fit"])
        line.SetLineStyle(2 if k else 1)
        line.SetLineWidth(2)
        line.Draw()
        keep.append(line)
    if not contained:
        box.AddText("no matched pairs")
    box.Draw()
    keep.append(box)
    return Figure("opening_angle", c, keep, None, contained)


def energy_response_figure(ROOT, h) -> Figure:
    hist = styled_clone(ROOT, h["h_reco_v_truth"], "fig_energy_response")
    hist.SetTitle(";E^{truth} [GeV];E^{reco} [GeV];matched electrons")
    x = data_range(hist.ProjectionX("fig_response_x", 0, -1))
    y = data_range(hist.ProjectionY("fig_response_y", 0, -1))
    low, high = min(x[0], y[0]), max(x[1], y[1])
    hist.GetXaxis().SetRangeUser(low, high)
    hist.GetYaxis().SetRangeUser(low, high)
    c = canvas(ROOT, "energy_response")
    c.SetRightMargin(0.17)  # room for the colour scale and its title
    hist.Draw("colz")
    c.Update()
    palette = hist.GetListOfFunctions().FindObject("palette")
    if palette:
        palette.SetX1NDC(0.84)
        palette.SetX2NDC(0.88)
    return Figure("energy_response", c, [hist])


def drawn_map(ROOT, c, e, name: str, colour: int, marker: int, first: bool):
    """A clone of map `e` drawn on `c` with its 68.3 % Clopper-Pearson intervals; the first one
    drawn sets the axes: the map's own range, efficiency 0 to 1.1."""
    e = e.Clone(name)
    ROOT.SetOwnership(e, False)
    e.SetStatisticOption(ROOT.TEfficiency.kFCP)
    e.SetConfidenceLevel(0.683)
    e.SetTitle(";" + str(e.GetTotalHistogram().GetXaxis().GetTitle()) + ";matching efficiency")
    e.SetMarkerStyle(marker)
    e.SetMarkerColor(colour)
    e.SetLineColor(colour)
    e.Draw("AP" if first else "P same")
    if first:
        c.Update()
        graph = e.GetPaintedGraph()
        axis = e.GetTotalHistogram().GetXaxis()
        graph.GetXaxis().SetLimits(axis.GetXmin(), axis.GetXmax())
        graph.SetMinimum(0)
        graph.SetMaximum(1.1)
    return e


def map_figure(ROOT, name: str, e) -> Figure:
    """A map in one dimension: its points with their intervals."""
    c = canvas(ROOT, name)
    c.SetGrid()
    return Figure(name, c, [drawn_map(ROOT, c, e, f"fig_{name}", COLOURS["matched"], 20, True)])


def map_2d_figure(ROOT, name: str, e) -> Figure:
    """A map in two dimensions as a colour map, its scale titled."""
    hist = e.CreateHistogram()
    ROOT.SetOwnership(hist, False)
    hist.SetName(f"fig_{name}")
    hist.SetDirectory(ROOT.nullptr)
    total = e.GetTotalHistogram()
    hist.SetTitle(f";{total.GetXaxis().GetTitle()};{total.GetYaxis().GetTitle()};matching efficiency")
    hist.SetStats(False)
    hist.SetMinimum(0)
    hist.SetMaximum(1)
    # a cell of one or two electrons reads 0 or 1 and would look like a measurement: it is left
    # blank (colz draws no empty cell), and a cell that measured 0 is drawn at the scale's foot
    for cell in range(hist.GetNcells()):
        enough = total.GetBinContent(cell) >= MIN_MAP_CELL
        hist.SetBinContent(cell, max(hist.GetBinContent(cell), 1e-9) if enough else 0)
    c = canvas(ROOT, name)
    c.SetRightMargin(0.17)
    hist.Draw("colz")
    note = ROOT.TLatex(0.14, 0.965, f"blank: fewer than {MIN_MAP_CELL} true electrons")
    ROOT.SetOwnership(note, False)
    note.SetNDC()
    note.SetTextSize(0.03)
    note.Draw()
    return Figure(name, c, [hist, note])


def resolution_figure(ROOT, h2) -> Figure:
    """sigma(dE)/E against true energy: a Gaussian core fitted to the relative difference in each
    bin of true energy that holds enough pairs for one, with the fit's error."""
    graph = ROOT.TGraphErrors()
    ROOT.SetOwnership(graph, False)
    graph.SetName("fig_energy_resolution")
    ax = h2.GetXaxis()
    for b in range(1, ax.GetNbins() + 1):
        slice_ = h2.ProjectionY(f"fig_resolution_bin_{b}", b, b)
        slice_.SetDirectory(ROOT.nullptr)
        fit = core_fit(ROOT, slice_, f"fig_resolution_fit_{b}") if slice_.GetEntries() >= MIN_RESOLUTION_PAIRS else None
        if fit is None or not fit.sigma_error < fit.sigma / 2:
            continue  # a fit that hardly constrains the width is no point to show
        k = graph.GetN()
        graph.SetPoint(k, ax.GetBinCenter(b), fit.sigma)
        graph.SetPointError(k, ax.GetBinWidth(b) / 2, fit.sigma_error)
    graph.SetTitle(";E^{truth} [GeV];#sigma(#DeltaE)/E (Gaussian core)")
    graph.SetMarkerStyle(20)
    graph.SetMarkerColor(COLOURS["matched"])
    graph.SetLineColor(COLOURS["matched"])
    c = canvas(ROOT, "energy_resolution")
    c.SetGrid()
    if graph.GetN():
        graph.Draw("AP")
        graph.GetXaxis().SetLimits(ax.GetXmin(), ax.GetXmax())
        graph.SetMinimum(0)
        graph.SetMaximum(1.25 * max(graph.GetPointY(k) + graph.GetErrorY(k) for k in range(graph.GetN())))
        return Figure("energy_resolution", c, [graph])
    frame = c.DrawFrame(ax.GetXmin(), 0, ax.GetXmax(), 1, str(graph.GetTitle()))
    note = ROOT.TLatex(0.5, 0.5, f"fewer than {MIN_RESOLUTION_PAIRS} matched pairs in each bin of true energy")
    ROOT.SetOwnership(note, False)
    note.SetNDC()
    note.SetTextAlign(22)
    note.SetTextSize(0.035)
    note.Draw()
    return Figure("energy_resolution", c, [graph, frame, note])


def variations_figure(ROOT, nominal, varied: dict) -> Figure:
    """Each variation's efficiency against true energy over the nominal one, in the same bins."""
    c = canvas(ROOT, VARIED)
    c.SetGrid()
    shown = []
    for k, (name, e) in enumerate([("nominal", nominal), *varied.items()]):
        colour = COLOURS["all"] if k == 0 else VARIATION_COLOURS[(k - 1) % len(VARIATION_COLOURS)]
        shown.append(drawn_map(ROOT, c, e, f"fig_variation_{name}", colour, 20 if k == 0 else 24 + (k - 1) % 4,
                               k == 0))
    axis = nominal.GetTotalHistogram().GetXaxis()
    height = 0.05 * (len(varied) + 1)
    places = [(0.45, 0.16, 0.93, 0.16 + height), (0.45, 0.93 - height, 0.93, 0.93)]
    place, top = clear_place(c, places, (axis.GetXmin(), axis.GetXmax()), (0, 1.1),
                             [span for e in shown for span in point_spans(e)])
    shown[0].GetPaintedGraph().SetMaximum(top)
    legend = ROOT.TLegend(*place)
    legend.SetMargin(0.15)
    legend.SetTextSize(LEGEND_TEXT)
    for e, name in zip(shown, ["nominal", *varied]):
        legend.AddEntry(e, name, "lep")
    legend.Draw()
    return Figure(VARIED, c, [*shown, legend])


def study_figures(ROOT, study: dict) -> list:
    """The study's figures, when the results hold it (its maps come all or none)."""
    if MAPS[0] not in study:
        return []
    made = [*(lambda m=m: map_figure(ROOT, f"map_{m.removeprefix('efficiency_')}", study[m]) for m in MAPS),
            lambda: map_2d_figure(ROOT, "map_e_theta", study[MAP_2D]),
            lambda: resolution_figure(ROOT, study[RESOLUTION])]
    if study.get(VARIED):
        made.append(lambda: variations_figure(ROOT, study["efficiency_e"], study[VARIED]))
    return made


def make_figures(ROOT, h: dict, output: Path | None = None, edges=None, study: dict | None = None,
                 between=lambda: None) -> dict:
    """All figures in the one style; saved as DIR/<name>.png and .pdf when an output is given.
    `study`: the efficiency study of a results file (study_from_results), drawn too. `between()`
    is called between one figure or file and the next, where what it raises stops them cleanly."""
    ROOT.gROOT.SetBatch(True)
    figures = {}
    with talk_style(ROOT):
        for make in (lambda: efficiency_figure(ROOT, h, edges), lambda: spectra_figure(ROOT, h),
                     lambda: energy_difference_figure(ROOT, h), lambda: opening_angle_figure(ROOT, h, (study or {}).get(ANGLE)),
                     lambda: energy_response_figure(ROOT, h), *study_figures(ROOT, study or {})):
            between()
            fig = make()
            fig.canvas.Modified()
            fig.canvas.Update()
            figures[fig.name] = fig
        if output is not None:
            save(ROOT, figures, output, between)
    return figures


def save(ROOT, figures: dict, output: Path, between=lambda: None) -> None:
    """Every figure written in a scratch folder inside `output`, then all put in place: an error
    or a Ctrl-C on the way leaves none (and no folder that this made). The figures of an earlier
    input that this one does not have go, so that the folder shows one input's."""
    made = [p for p in (output, *output.parents) if not p.exists()]
    output.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix=".figures-", dir=output))
    quiet, ROOT.gErrorIgnoreLevel = ROOT.gErrorIgnoreLevel, ROOT.kWarning
    try:
        for fig in figures.values():
            for ext in ("png", "pdf"):
                between()
                fig.canvas.SaveAs(str(scratch / f"{fig.name}.{ext}"))
        between()  # the last moment to stop: what follows puts them all in place
        for path in sorted(scratch.iterdir()):
            os.replace(path, output / path.name)
        made = []
        for name in set(EVERY_FIGURE) - set(figures):
            for ext in ("png", "pdf"):
                with contextlib.suppress(FileNotFoundError):
                    (output / f"{name}.{ext}").unlink()
    finally:
        ROOT.gErrorIgnoreLevel = quiet
        shutil.rmtree(scratch, ignore_errors=True)
        for folder in made:  # the innermost first
            with contextlib.suppress(OSError):
                folder.rmdir()
