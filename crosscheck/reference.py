"""Independent reference implementation of the electron-efficiency analysis, for cross-checks.

It shares no code with the ROOT module: the file is read with uproot in bounded chunks, the
selection is written again from its rules in numpy, and the histograms are plain arrays binned
the way ROOT's fixed-width axes bin. The rules are the module's, mended faults included:
- at most the first 1000 entries, each analysed once; a negative count is no tracks;
- an entry is skipped whole, adding to no histogram, when a track count is beyond what its arrays
  hold (the capacity, or a count leaf's recorded maximum) or when a collection that the event
  needs has fewer daughters lists than tracks;
- selection energies compared as 32-bit floats, everything else in double precision;
- the match azimuth difference wrapped into [-pi, pi) before its tolerance; NaN passes a test;
- only an event whose truth electron was counted (energy above 0) can be matched;
- the opening angle's cosine clamped to [-1, 1] by strict comparisons;
- values binned as ROOT's fixed-width axes bin them: the computed bin corrected against the
  bin edges low + (k - 1) * width.

    reference.py events.root      # prints the summary line and the histogram integrals
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field

import awkward as ak
import numpy as np
import uproot

MAX_ENTRIES = 1000
CAPACITY = 30000
CHUNK = 50  # entries per read: about 60 MB of fixed-size arrays
PI = math.pi

# name: x (bins, low, high), y (bins, low, high) or None
BINNING = {
    "h_ndaughter_truth": ((100, -0.5, 99.5), None),
    "h_ndaughter_reco": ((100, -0.5, 99.5), None),
    "h_reco_m_truth": ((200, -3.0, 3.0), None),
    "h_reco_v_truth": ((200, 0.0, 4.0), (200, 0.0, 4.0)),
    "h_truth_e_all": ((200, 0.0, 4.0), None),
    "h_truth_e_match": ((200, 0.0, 4.0), None),
    "h_dtheta_theta": ((100, 0.0, PI), (100, -PI, PI)),
}
QUANTITIES = ("Ntrack", "pdg", "mother", "startXYZT", "startMomentum", "daughters")
# The efficiency study of full-statistics runs: each map's histograms of the counted truth
# electrons (NAME_total) and of the matched ones (NAME_passed) against a property of the true
# electron; the resolutions of the matched pairs. name: x (quantity, bins), y or None
MAPS = {
    "efficiency_e": (("energy", (40, 0.0, 4.0)), None),
    "efficiency_theta": (("theta", (36, 0.0, PI)), None),
    "efficiency_theta_x": (("theta_x", (36, 0.0, PI)), None),
    "efficiency_phi": (("phi", (36, -PI, PI)), None),
    "efficiency_x": (("x", (42, 23.0, 233.0)), None),
    "efficiency_y": (("y", (31, -93.0, 93.0)), None),
    "efficiency_z": (("z", (40, 23.0, 1014.0)), None),
    "efficiency_e_theta": (("energy", (20, 0.0, 4.0)), ("theta", (18, 0.0, PI))),
}
RESOLUTIONS = {"resolution_angle": ((100, 0.0, 0.1), None), "resolution_de_e": ((20, 0.0, 4.0), (200, -1.0, 1.0)),
               "resolution_de_over_e": ((20, 0.0, 4.0), (200, -0.5, 0.5))}


def axis_bin(x: float, bins: int, low: float, high: float) -> int:
    """Bin of x on a fixed-width axis, 0 underflow and bins+1 overflow (NaN included). The bin
    from the scaled position is moved by one where rounding put x on the wrong side of an edge."""
    if x < low:
        return 0
    if not x < high:
        return bins + 1
    width = (high - low) / bins
    b = min(1 + int(bins * (x - low) / (high - low)), bins)
    if b > 1 and x < low + (b - 1) * width:
        b -= 1
    elif b < bins and not x < low + b * width:
        b += 1
    return b


@dataclass
class Histogram:
    x: tuple
    y: tuple | None
    counts: np.ndarray = None
    fills: list = field(default_factory=list)  # (entry, bin) in filling order

    def __post_init__(self):
        shape = (self.x[0] + 2,) if self.y is None else (self.x[0] + 2, self.y[0] + 2)
        self.counts = np.zeros(shape)

    def fill(self, entry: int, x: float, y: float | None = None) -> None:
        b = (axis_bin(x, *self.x),) if self.y is None else (axis_bin(x, *self.x), axis_bin(y, *self.y))
        self.counts[b] += 1
        self.fills.append((entry, b))


def atan2(y: float, x: float) -> float:
    """ROOT's TMath::ATan2, which differs from the C library's only where x is 0 or NaN."""
    if x != 0:
        return math.atan2(y, x)
    if y == 0:
        return 0.0
    return PI / 2 if y > 0 else -PI / 2


def polar(x: float, y: float, z: float) -> float:
    return 0.0 if x == 0 and y == 0 and z == 0 else atan2(math.sqrt(x * x + y * y), z)


def azimuth(x: float, y: float) -> float:
    return 0.0 if x == 0 and y == 0 else atan2(y, x)


def wrapped(d: float) -> float:
    while d >= PI:
        d -= 2 * PI
    while d < -PI:
        d += 2 * PI
    return d


# the analysis's choices: the fiducial box (x, y, z low and high) and the match windows
BOX = {"x_low": 23.0, "x_high": 233.0, "y_low": -93.0, "y_high": 93.0, "z_low": 23.0, "z_high": 1014.0}
WINDOWS = {"x_bias": 0.1, "x": 0.5, "y": 1.0, "z": 1.0, "theta": 0.5, "phi": 0.5}


def inside_box(v, box=BOX) -> bool:
    x, y, z = v[0], v[1], v[2]
    return (x > box["x_low"] and x < box["x_high"] and y > box["y_low"] and y < box["y_high"] and z > box["z_low"]
            and z < box["z_high"])


def matched(rv, tv, rp, tp, w=WINDOWS) -> bool:
    if abs(rv[0] - tv[0] + w["x_bias"]) > w["x"] or abs(rv[1] - tv[1]) > w["y"] or abs(rv[2] - tv[2]) > w["z"]:
        return False
    if abs(polar(*rp[:3]) - polar(*tp[:3])) > w["theta"]:
        return False
    d = azimuth(rp[0], rp[1]) - azimuth(tp[0], tp[1])
    return d != d or abs(wrapped(d)) <= w["phi"]


def acos_clamped(c: float) -> float:
    if c < -1:
        return PI
    if c > 1:
        return 0.0
    return math.acos(c) if c == c else c


def angle_between(t, r) -> float:
    with np.errstate(all="ignore"):
        t, r = np.asarray(t[:3], dtype=np.float64), np.asarray(r[:3], dtype=np.float64)
        dot = (t[0] * r[0] + t[1] * r[1]) + t[2] * r[2]
        mt = np.sqrt((t[0] * t[0] + t[1] * t[1]) + t[2] * t[2])
        mr = np.sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2])
        return acos_clamped(float((dot / mt) / mr))


def angle_to_x(p) -> float:
    return polar(p[1], p[2], p[0])


def truth_quantity(name: str, vertex, momentum) -> float:
    px, py, pz, e = momentum
    return {"energy": lambda: e, "theta": lambda: polar(px, py, pz), "theta_x": lambda: angle_to_x(momentum),
            "phi": lambda: azimuth(px, py), "x": lambda: vertex[0], "y": lambda: vertex[1],
            "z": lambda: vertex[2]}[name]()


def fill_study(study: dict, entry: int, vertex, momentum, passed: bool) -> None:
    for name, (x, y) in MAPS.items():
        at = [truth_quantity(q, vertex, momentum) for q, _ in filter(None, (x, y))]
        for which in ("total", "passed") if passed else ("total",):
            study[f"{name}_{which}"].fill(entry, *at)


def fill_daughters(count, lengths, h, entry) -> None:
    for n in lengths[:max(count, 0)]:
        h.fill(entry, float(n))


def select(count, pdg, mother, xyzt, p4, lengths):
    """Most energetic primary electron: (energy as float32, vertex, momentum) in doubles."""
    energy, vertex, momentum = np.float32(0), (0.0,) * 4, (0.0,) * 4
    if count <= 0:
        return energy, vertex, momentum
    for k in np.flatnonzero((mother[:count] == 0) & (pdg[:count] == 11)):
        e = p4[k, 3]  # float32: the comparison is a float comparison
        if energy > e:
            continue
        energy, vertex, momentum = e, tuple(float(v) for v in xyzt[k]), tuple(float(v) for v in p4[k])
    return energy, vertex, momentum


def row_limit(tree, prefix: str) -> int:
    """Tracks that every array of the collection holds: the capacity, or less where an array is
    counted by a leaf whose recorded maximum is lower (rows past it are never read)."""
    limit = CAPACITY
    for q in QUANTITIES[1:5]:
        counter = tree[f"{prefix}_{q}"].member("fLeaves")[0].member("fLeafCount")
        if counter is not None:
            limit = min(limit, int(counter.member("fMaximum")))
    return limit


def complete(col) -> bool:
    """A daughters list for every track."""
    return col[0] <= 0 or len(col[5]) >= col[0]


@dataclass
class Result:
    truth_e: int
    reco_e: int
    histograms: dict
    skipped: list
    study: dict  # the efficiency study's histograms, by name
    varied: dict = field(default_factory=dict)  # variation name: its counts


def analyse(path: str, variations: dict | None = None) -> Result:
    """`variations`: name: {key: value} of other choices (BOX's and WINDOWS' keys), each counted
    in Result.varied as [in box, truth e, reco e, gate open, matched]."""
    variations = variations or {}
    varied = {name: [0] * 5 for name in variations}
    tree = uproot.open(path)["qorselection/T_PFDump"]
    h = {name: Histogram(*axes) for name, axes in BINNING.items()}
    study = {f"{name}_{which}": Histogram(x[1], y[1] if y else None) for name, (x, y) in MAPS.items()
             for which in ("total", "passed")}
    study.update({name: Histogram(*axes) for name, axes in RESOLUTIONS.items()})
    truth_e = reco_e = 0
    skipped = []
    stop = min(tree.num_entries, MAX_ENTRIES)
    names = [f"{p}_{q}" for p in ("truth", "reco") for q in QUANTITIES]
    limits = {p: row_limit(tree, p) for p in ("truth", "reco")}
    for start, chunk in zip(range(0, stop, CHUNK), tree.iterate(names, step_size=CHUNK, entry_stop=stop, library="ak")):
        arrays = {n: ak.to_numpy(chunk[n]) for n in names if not n.endswith("daughters")}
        lengths = {p: ak.to_list(ak.num(chunk[f"{p}_daughters"], axis=2)) for p in ("truth", "reco")}
        for i in range(len(chunk)):
            entry = start + i
            col = {p: [arrays[f"{p}_{q}"][i] for q in QUANTITIES[:5]] + [lengths[p][i]] for p in ("truth", "reco")}
            if any(col[p][0] > limits[p] for p in col) or not complete(col["truth"]):
                skipped.append(entry)
                continue
            t_energy, t_vertex, t_mom = select(*col["truth"])
            boxed = inside_box(t_vertex)
            if boxed and not complete(col["reco"]):  # the reco collection is needed, and broken
                skipped.append(entry)
                continue
            fill_daughters(col["truth"][0], col["truth"][5], h["h_ndaughter_truth"], entry)
            if not boxed:
                continue
            if t_energy > 0:
                truth_e += 1
            fill_daughters(col["reco"][0], col["reco"][5], h["h_ndaughter_reco"], entry)
            r_energy, r_vertex, r_mom = select(*col["reco"])
            if r_energy > 0:
                reco_e += 1
            t_e, r_e = t_mom[3], r_mom[3]
            for name, choices in variations.items():
                box, windows = {**BOX, **choices}, {**WINDOWS, **choices}
                if not inside_box(t_vertex, {k: box[k] for k in BOX}):
                    continue
                gate = t_energy > 0 and r_energy != 0
                for row, yes in enumerate((True, t_energy > 0, r_energy > 0, gate,
                                           gate and matched(r_vertex, t_vertex, r_mom, t_mom, windows))):
                    varied[name][row] += yes
            if t_energy > 0:
                h["h_truth_e_all"].fill(entry, t_e)
            pair = t_energy > 0 and r_energy != 0 and matched(r_vertex, t_vertex, r_mom, t_mom)
            if t_energy > 0:
                fill_study(study, entry, t_vertex, t_mom, pair)
            if not pair:
                continue
            study["resolution_angle"].fill(entry, angle_between(t_mom, r_mom))
            study["resolution_de_e"].fill(entry, t_e, r_e - t_e)
            study["resolution_de_over_e"].fill(entry, t_e, (r_e - t_e) / t_e)
            h["h_truth_e_match"].fill(entry, t_e)
            h["h_reco_m_truth"].fill(entry, r_e - t_e)
            h["h_reco_v_truth"].fill(entry, t_e, r_e)
            h["h_dtheta_theta"].fill(entry, angle_to_x(t_mom), angle_between(t_mom, r_mom))
    return Result(truth_e, reco_e, h, skipped, study, varied)


def main(argv) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    r = analyse(argv[1])
    print(f"truth e: {r.truth_e}; reco e: {r.reco_e}")
    for name, hist in r.histograms.items():
        print(f"{name}: {int(hist.counts.sum())} entries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
