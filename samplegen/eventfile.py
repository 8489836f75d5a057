"""Writer for event files in the layout the analysis reads.

The file holds the directory "qorselection" with the tree "T_PFDump", one entry per event, and
per collection ("truth_", "reco_") six branches: the track count, the particle codes, the mothers,
the start points (x, y, z, t), the start momenta (px, py, pz, E) as fixed-capacity arrays, and one
daughters list per track as vector<vector<int> >.

The layout is a table of BranchSpec rows so that test fixtures can write a deliberately wrong
file (another leaf type, more rows, variable-length arrays, a missing branch) with the same code.
"""

from __future__ import annotations

import dataclasses
import os
from dataclasses import dataclass, field
from typing import Iterable, Sequence

import numpy as np

CAPACITY = 30000
VARIABLE_ROWS = 2 * CAPACITY
COLLECTIONS = ("truth", "reco")
DIRECTORY = "qorselection"
TREE = "T_PFDump"

_NUMPY_TYPE = {"I": np.int32, "F": np.float32, "D": np.float64}


@dataclass(frozen=True)
class Track:
    pdg: int
    mother: int = 0
    start: Sequence[float] = (0.0, 0.0, 0.0, 0.0)  # x, y, z, t
    momentum: Sequence[float] = (0.0, 0.0, 0.0, 0.0)  # px, py, pz, E
    daughters: Sequence[int] = ()  # track numbers of the daughters (1-based, as mothers are)


@dataclass
class Collection:
    tracks: list[Track] = field(default_factory=list)
    count: int | None = None  # the track count written; the number of tracks unless set
    daughters: list[Sequence[int]] | None = None  # the inner lists written; one per track unless set

    def written_count(self) -> int:
        return len(self.tracks) if self.count is None else self.count

    def written_daughters(self) -> list[Sequence[int]]:
        if self.daughters is not None:
            return self.daughters
        return [t.daughters for t in self.tracks]


@dataclass
class Event:
    truth: Collection | list[Track] = field(default_factory=Collection)
    reco: Collection | list[Track] = field(default_factory=Collection)

    def collection(self, prefix: str) -> Collection:
        c = getattr(self, prefix)
        return c if isinstance(c, Collection) else Collection(list(c))


@dataclass(frozen=True)
class BranchSpec:
    """One branch: kind is "count", "column" (one value per track), "rows4" (four per track) or
    "daughters". rows is the fixed number of rows, or the name of the count leaf of a
    variable-length array. leaf is the leaf type code (I, F, D) or, for daughters, the class."""

    name: str
    kind: str
    leaf: str
    rows: int | str = CAPACITY


def default_layout(capacity: int = CAPACITY) -> list[BranchSpec]:
    specs = []
    for prefix in COLLECTIONS:
        specs += [
            BranchSpec(f"{prefix}_Ntrack", "count", "I", 1),
            BranchSpec(f"{prefix}_pdg", "column", "I", capacity),
            BranchSpec(f"{prefix}_mother", "column", "I", capacity),
            BranchSpec(f"{prefix}_startXYZT", "rows4", "F", capacity),
            BranchSpec(f"{prefix}_startMomentum", "rows4", "F", capacity),
            BranchSpec(f"{prefix}_daughters", "daughters", "vector<vector<int> >"),
        ]
    return specs


def changed_layout(**changes: dict) -> list[BranchSpec]:
    """The default layout with some branches altered, e.g. changed_layout(truth_pdg={"leaf": "D"});
    a value of None drops the branch."""
    out = []
    for branch in default_layout():
        if branch.name not in changes:
            out.append(branch)
        elif changes[branch.name] is not None:
            out.append(dataclasses.replace(branch, **changes[branch.name]))
    return out


class _Buffer:
    """The storage that one branch is filled from, and how one event is copied into it."""

    def __init__(self, branch: BranchSpec, tree, rt):
        self.branch = branch
        self.prefix, _, self.quantity = branch.name.partition("_")
        if branch.kind == "daughters":
            self._make_vector(branch, tree, rt)
            return
        # a variable-length array's buffer has room for counts beyond the capacity (bad-input fixtures)
        rows = VARIABLE_ROWS if isinstance(branch.rows, str) else branch.rows
        shape = {"count": (1,), "column": (rows,), "rows4": (rows, 4)}[branch.kind]
        self.data = np.zeros(shape, dtype=_NUMPY_TYPE[branch.leaf])
        dims = "" if branch.kind == "count" else f"[{branch.rows}]" + ("[4]" if branch.kind == "rows4" else "")
        tree.Branch(branch.name, self.data, f"{branch.name}{dims}/{branch.leaf}")
        self.used = 0

    def _make_vector(self, branch, tree, rt):
        cls = branch.leaf.replace(" ", "")
        # vector<int> holds one number per track (its daughter count): a wrong-type fixture
        self.flat = cls == "vector<int>"
        self.inner = rt.std.vector("int")
        if cls == "vector<vector<int>>":
            self.data = rt.std.vector(rt.std.vector("int"))()
        elif self.flat:
            self.data = rt.std.vector("int")()
        else:
            raise ValueError(f"{branch.name}: no writer for class {branch.leaf}")
        tree.Branch(branch.name, self.data)

    def load(self, event: Event) -> None:
        coll = event.collection(self.prefix)
        if self.branch.kind == "daughters":
            self.data.clear()
            for inner in coll.written_daughters():
                if self.flat:
                    self.data.push_back(len(inner))
                else:
                    self.data.push_back(self.inner([int(d) for d in inner]))
            return
        if self.branch.kind == "count":
            self.data[0] = coll.written_count()
            return
        if isinstance(self.branch.rows, str) and not 0 <= coll.written_count() <= len(self.data):
            raise ValueError(f"{self.branch.name}: a count of {coll.written_count()} does not fit the writer's buffer")
        self.data[: self.used] = 0
        tracks = coll.tracks[: len(self.data)]
        for n, t in enumerate(tracks):
            if self.quantity == "pdg":
                self.data[n] = t.pdg
            elif self.quantity == "mother":
                self.data[n] = t.mother
            elif self.quantity == "startXYZT":
                self.data[n] = t.start
            else:
                self.data[n] = t.momentum
        self.used = len(tracks)


def write_events(path: str, events: Iterable[Event], layout: list[BranchSpec] | None = None,
                 directory: str = DIRECTORY, tree_name: str = TREE, cluster_entries: int | None = None,
                 compression: int | None = None) -> int:
    """Write the events to path and return how many were written. The file appears under its
    name only when complete, so an interrupted run never leaves a half-written file behind.
    cluster_entries sets the tree's clusters (the units that parallel readers share out);
    by default the framework's own choice. compression is the framework's compression setting
    (0: baskets stored as they are read, which byte-level fixtures patch); by default its own."""
    import ROOT

    layout = default_layout() if layout is None else layout
    tmp = f"{path}.part"
    out = ROOT.TFile.Open(tmp, "RECREATE") if compression is None else ROOT.TFile.Open(tmp, "RECREATE", "",
                                                                                        compression)
    if not out or out.IsZombie():
        raise OSError(f"cannot create {tmp}")
    whole = False
    try:
        out.mkdir(directory).cd()
        tree = ROOT.TTree(tree_name, tree_name)
        if cluster_entries:
            tree.SetAutoFlush(cluster_entries)
        buffers = [_Buffer(branch, tree, ROOT) for branch in layout]
        n = 0
        for event in events:
            for b in buffers:
                b.load(event)
            tree.Fill()
            n += 1
        # over the tree's autosaves (every 300 MB of a big one): one cycle, as one writing would
        tree.Write("", ROOT.TObject.kOverwrite)
        whole = True
    finally:
        out.Close()
        if not whole and os.path.exists(tmp):  # an error or Ctrl-C leaves nothing behind
            os.remove(tmp)
    os.replace(tmp, path)
    return n
