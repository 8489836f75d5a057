"""The account of every input in a results file: the TTree "inputs", one entry per input in the
order given, with its name, UUID, entries read, entries skipped by reason, and whether it was
read, taken from the checkpoint or left out (and why). A tree of plain branches, so that
`TFile::Open`, uproot and `hadd` all read it."""

from __future__ import annotations

import array
from dataclasses import dataclass

TREE = "inputs"
READ, CHECKPOINT, LEFT_OUT = "read", "checkpoint", "left out"
# each skip row of the cut flow is a branch "skipped_KEY", titled with the row's label
SKIPPED = "skipped_"
TEXT_BRANCHES = ("name", "uuid", "status", "reason")


@dataclass
class InputRow:
    name: str
    uuid: str = ""
    entries: int = 0  # entries read (and counted)
    skipped: tuple = ()  # entries skipped, per skip row of the cut flow (none given: none skipped)
    status: str = READ
    reason: str = ""  # why a file left out is, in the words of whoever refused it


def write(ROOT, rows: list[InputRow], flow) -> None:
    """Into the current directory (the open results file), which then owns the tree; `flow` is
    the module's cut flow (cuts.CutFlow)."""
    tree = ROOT.TTree(TREE, "the inputs of the run: read, taken from the checkpoint, or left out")
    ROOT.SetOwnership(tree, False)
    texts = {b: ROOT.std.string() for b in TEXT_BRANCHES}
    skips = [(SKIPPED + flow.keys[k], flow.labels[k]) for k in flow.skips]
    numbers = {b: array.array("q", [0]) for b in ["entries", *(b for b, _ in skips)]}
    for name in ("name", "uuid"):
        tree.Branch(name, texts[name])
    tree.Branch("entries", numbers["entries"], "entries/L").SetTitle("entries read")
    for branch, label in skips:
        tree.Branch(branch, numbers[branch], f"{branch}/L").SetTitle(label)
    for name in ("status", "reason"):
        tree.Branch(name, texts[name])
    for row in rows:
        for name in TEXT_BRANCHES:
            texts[name].assign(getattr(row, name))
        numbers["entries"][0] = row.entries
        for k, (branch, _) in enumerate(skips):
            numbers[branch][0] = row.skipped[k] if k < len(row.skipped) else 0
        tree.Fill()
    tree.Write()
    tree.ResetBranchAddresses()  # the buffers above go with this function


def read(ROOT, results) -> tuple[list[InputRow], list[str]] | None:
    """The rows of an open results file and the skip rows' labels (the branches' titles); None
    when it has no such table."""
    key = results.GetKey(TREE)
    if not key or key.GetClassName() != "TTree":
        return None
    tree = results.Get(TREE)
    if not tree or any(not tree.GetBranch(b) for b in ["entries", *TEXT_BRANCHES]):
        return None
    skips = [b.GetName() for b in tree.GetListOfBranches() if str(b.GetName()).startswith(SKIPPED)]
    reasons = [str(tree.GetBranch(b).GetTitle()).removeprefix("skipped: ") for b in skips]
    rows = []
    for entry in tree:
        rows.append(InputRow(str(entry.name), str(entry.uuid), int(entry.entries),
                             tuple(int(getattr(entry, str(b))) for b in skips), str(entry.status),
                             str(entry.reason)))
    return rows, reasons


def formatted(rows: list[InputRow], reasons: list[str]) -> list[str]:
    """The table as text: a line per input, and under it what was skipped or why it was left out."""
    counts = {s: sum(r.status == s for r in rows) for s in (READ, CHECKPOINT, LEFT_OUT)}
    lines = [f"inputs: {len(rows)} ({counts[READ]} read, {counts[CHECKPOINT]} from the checkpoint, "
             f"{counts[LEFT_OUT]} left out)"]
    head = ("name", "uuid", "entries", "skipped", "status")
    cells = [(r.name, r.uuid or "-", str(r.entries), str(sum(r.skipped)), r.status) for r in rows]
    widths = [max(len(c[k]) for c in [head, *cells]) for k in range(len(head))]
    pad = " " * (widths[0] + widths[1] + 6)

    def line(c):
        return (f"  {c[0]:<{widths[0]}}  {c[1]:<{widths[1]}}  {c[2]:>{widths[2]}}  {c[3]:>{widths[3]}}  "
                f"{c[4]}").rstrip()

    lines.append(line(head))
    for row, c in zip(rows, cells):
        lines.append(line(c))
        if any(row.skipped):
            lines.append(pad + "skipped: " + "; ".join(f"{why} {n}" for why, n in zip(reasons, row.skipped) if n))
        if row.reason:
            lines.append(pad + "why: " + row.reason)
    return lines
