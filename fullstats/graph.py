"""The analysis as an RDataFrame graph. Every rule is the module's: the graph's columns call
scan_primary_e, fv_shwr_vtx, match_e, opening_angle and theta_x (through graph.h), the row limits
come from the module's layout check and the binnings from the module's own booking."""

from __future__ import annotations

from dataclasses import dataclass

from .inputs import TREE, CheckedFile

# The seven histograms, in booking order, as the module's HistogramSet names its members.
HISTOGRAMS = ("ndaughter_truth", "ndaughter_reco", "reco_m_truth", "reco_v_truth", "truth_e_all", "truth_e_match",
              "dtheta_theta")
# Named filters, in the order an event meets them; they make the cut flow.
CUTS = {
    "fit": "track counts within the arrays",
    "truth lists": "a daughters list for every truth track",
    "reco lists": "a daughters list for every reco track of an event in the box",
    "in box": "truth electron in the box",
    "truth e": "truth electron of positive energy",
    "reco e": "reco electron of positive energy",
    "gate": "match gate open",
    "matched": "matched",
}
SCAN = "fullstats::scan({p}_Ntrack, {p}_pdg, {p}_mother, {p}_startXYZT, {p}_startMomentum, {p}_daughters)"


def models(ROOT) -> dict:
    """Double-precision models with the names, titles and binnings that the module books."""
    out = {}
    with ROOT.TDirectory.TContext(ROOT.nullptr):
        booked = ROOT.book_histograms()
        for member in HISTOGRAMS:
            h = getattr(booked, member)
            x, y = h.GetXaxis(), h.GetYaxis()
            if h.GetDimension() == 1:
                out[member] = ROOT.RDF.TH1DModel(h.GetName(), h.GetTitle(), x.GetNbins(), x.GetXmin(), x.GetXmax())
            else:
                out[member] = ROOT.RDF.TH2DModel(h.GetName(), h.GetTitle(), x.GetNbins(), x.GetXmin(), x.GetXmax(),
                                                 y.GetNbins(), y.GetXmin(), y.GetXmax())
            h.Delete()
    return out


def cpp_string(text: str) -> str:
    """A C++ string literal of any text: every byte an octal escape, so no name can end the
    literal or change the code around it."""
    return '"' + "".join(f"\\{b:03o}" for b in text.encode()) + '"'


def rows_expression(files: list[CheckedFile], collection: str) -> str:
    rows = {getattr(f, f"{collection}_rows") for f in files}
    if len(rows) == 1:
        return str(rows.pop())
    table = ", ".join(f"{{{cpp_string(f.name + '/' + TREE)}, {getattr(f, collection + '_rows')}}}" for f in files)
    return f"fullstats::rows_of(rdfsampleinfo_, {{{table}}})"


@dataclass
class Booked:
    entries: object
    counts: dict  # name: RResultPtr of the Count after that cut
    histograms: dict  # member: RResultPtr


def book(df, files: list[CheckedFile], model: dict) -> Booked:
    """Books the whole analysis on df; nothing runs until a result is asked for."""
    fits = (df.DefinePerSample("truth_rows", rows_expression(files, "truth"))
              .DefinePerSample("reco_rows", rows_expression(files, "reco"))
              .Filter("truth_Ntrack <= truth_rows && reco_Ntrack <= reco_rows", CUTS["fit"]))
    covered = fits.Filter("fullstats::lists_cover(truth_Ntrack, truth_daughters)", CUTS["truth lists"])
    # An entry counts whole or not at all: the reco daughters of an event in the box are checked
    # before anything is filled. That reads the (small) reco daughters branch of every entry;
    # the reco arrays are read only for events in the box.
    kept = (covered.Define("truth", SCAN.format(p="truth")).Define("in_box", "fv_shwr_vtx(truth.vertex)")
                   .Filter("!in_box || fullstats::lists_cover(reco_Ntrack, reco_daughters)", CUTS["reco lists"]))
    inside = (kept.Filter("in_box", CUTS["in box"]).Define("reco", SCAN.format(p="reco"))
                  .Define("truth_E", "truth.momentum.E()").Define("reco_E", "reco.momentum.E()"))
    truth_e = inside.Filter("truth.energy > 0", CUTS["truth e"])
    reco_e = inside.Filter("reco.energy > 0", CUTS["reco e"])
    # only a counted truth electron can be matched; a NaN reco energy opens its half of the gate
    gate = truth_e.Filter("reco.energy != 0", CUTS["gate"])
    matched = (gate.Filter("match_e(reco.vertex, truth.vertex, reco.momentum, truth.momentum)", CUTS["matched"])
                   .Define("reco_m_truth", "reco_E - truth_E")
                   .Define("opening", "opening_angle(truth.momentum, reco.momentum)")
                   .Define("theta", "theta_x(truth.momentum)"))
    histograms = {
        "ndaughter_truth": kept.Define("nd", "fullstats::daughter_counts(truth_Ntrack, truth_daughters)")
                               .Histo1D(model["ndaughter_truth"], "nd"),
        "ndaughter_reco": inside.Define("nd", "fullstats::daughter_counts(reco_Ntrack, reco_daughters)")
                                .Histo1D(model["ndaughter_reco"], "nd"),
        "reco_m_truth": matched.Histo1D(model["reco_m_truth"], "reco_m_truth"),
        "reco_v_truth": matched.Histo2D(model["reco_v_truth"], "truth_E", "reco_E"),
        "truth_e_all": truth_e.Histo1D(model["truth_e_all"], "truth_E"),
        "truth_e_match": matched.Histo1D(model["truth_e_match"], "truth_E"),
        "dtheta_theta": matched.Histo2D(model["dtheta_theta"], "theta", "opening"),
    }
    counts = {"fit": fits.Count(), "truth lists": covered.Count(), "reco lists": kept.Count(),
              "in box": inside.Count(), "truth e": truth_e.Count(), "reco e": reco_e.Count(),
              "gate": gate.Count(), "matched": matched.Count()}
    return Booked(df.Count(), counts, histograms)
