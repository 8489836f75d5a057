"""Results files read back: described (`--describe`), and the results of runs over disjoint
inputs added into those of the whole (`--merge`): histograms, cut flow, counts and tables, the
ratio and the efficiency made anew from the summed histograms. `hadd` would add the ratios too,
keep each file's command line beside the others, and never see an input counted twice."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

from . import cuts, run, table


class ResultsError(Exception):
    """A file that cannot be read or merged as results of this command; the message names it."""


@dataclass
class Results:
    path: str
    title: str  # the marker's: which version of the command wrote it
    command_line: str
    module_version: str
    rows: list  # table.InputRow
    reasons: list  # the labels of the skip rows
    variations: list = field(default_factory=list)  # the texts of the variations beside the nominal

def text_of(f, name: str) -> str:
    key = f.GetKey(name)
    return str(f.Get(name).GetTitle()) if key and key.GetClassName() == "TNamed" else ""


def open_results(ROOT, path: str):
    """The open results file, or ResultsError for anything else."""
    try:
        with open(path, "rb") as f:
            root_file = f.read(4) == b"root"
    except OSError as exc:
        raise ResultsError(f"{path}: {'no such file' if isinstance(exc, FileNotFoundError) else exc.strerror}") \
            from None
    f = ROOT.TFile.Open(path, "READ") if root_file else None
    if not f or f.IsZombie():
        raise ResultsError(f"{path}: not a results file of this command (not a ROOT file)")
    key = f.GetKey(run.MARKER)
    why = "damaged (the framework had to recover its records)" if f.TestBit(ROOT.TFile.kRecovered) else \
        f"not a results file of this command (no '{run.MARKER}' record)" if not key or key.GetClassName() != "TNamed" \
        else ""
    if why:  # written whole and renamed into place: one that needed recovering was cut short
        f.Close()
        raise ResultsError(f"{path}: {why}")
    return f


def read(ROOT, path: str, f) -> Results:
    found = table.read(ROOT, f)
    if found is None:
        raise ResultsError(f"{path}: holds no table of its inputs (written by an older version of the command)")
    variations = [str(f.Get(k.GetName()).GetTitle()) for k in f.GetListOfKeys()
                  if str(k.GetName()).startswith("variation_") and k.GetClassName() == "TNamed"]
    return Results(path, text_of(f, run.MARKER), text_of(f, "command_line"), text_of(f, "module_version"), *found,
                   variations)


def describe(ROOT, path: str) -> list[str]:
    f = open_results(ROOT, path)
    try:
        r = read(ROOT, path, f)
    finally:
        f.Close()
    return [f"{path}: {r.title}", f"command line: {r.command_line}", f"module version: {r.module_version}",
            *table.formatted(r.rows, r.reasons)]


def check_disjoint(all_results: list[Results]) -> None:
    """No input may count twice: the same name, or the same file under another name (its UUID)."""
    seen = {}
    for r in all_results:
        for row in r.rows:
            for what, value in (("name", row.name), ("uuid", row.uuid)):
                if not value:
                    continue
                other = seen.setdefault((what, value), (r.path, row.name))
                if other[0] != r.path:
                    same = f"as {other[1]} in" if what == "uuid" else "also in"
                    raise ResultsError(f"{r.path}: its input {row.name} is {same} {other[0]}"
                                       + (f" (the same UUID {value})" if what == "uuid" else "")
                                       + "; the merged results would count it twice")


def add_file(ROOT, total, f, path: str) -> None:
    """A results file's histograms and cut flow added to the total."""
    for h in total.histograms:
        part = f.Get(h.GetName())
        if not part or part.ClassName() != h.ClassName() or part.GetNcells() != h.GetNcells():
            raise ResultsError(f"{path}: no histogram {h.GetName()} of the module's binning")
        h.Add(part)
    flow = f.Get("h_cutflow")
    labels = cuts.flow(ROOT).labels
    if not flow or flow.GetNbinsX() != len(labels):
        raise ResultsError(f"{path}: no cut flow of {len(labels)} rows")
    for k, label in enumerate(labels):
        if str(flow.GetXaxis().GetBinLabel(k + 1)) != label:
            raise ResultsError(f"{path}: its cut flow's row {k + 1} is not '{label}'")
        total.cuts[k] += int(flow.GetBinContent(k + 1))


def merged(ROOT, paths: list[str], command_line: str) -> run.Outcome:
    """The outcome of the runs that wrote `paths`, as one run over all their inputs."""
    seen = {}
    for k, path in enumerate(paths):
        first = seen.setdefault(os.path.realpath(path), k)
        if first != k:
            raise ResultsError(f"{path}: named more than once"
                               + ("" if paths[first] == path else f" (as {paths[first]})"))
    total = ROOT.vostrel_impl.ChunkResult()
    found = []
    for path in paths:
        f = open_results(ROOT, path)
        try:
            found.append(read(ROOT, path, f))
            if found[-1].module_version != found[0].module_version:
                raise ResultsError(f"{path}: made by module version {found[-1].module_version or '(none)'}, "
                                   f"{found[0].path} by {found[0].module_version or '(none)'}; results of "
                                   "different versions of the analysis do not add up")
            if found[-1].variations != found[0].variations:
                raise ResultsError(f"{path}: made with other variations beside the nominal than {found[0].path}; "
                                   "their results do not add up")
            if len(found) == 1:  # the total takes the variations of the results it adds up
                try:
                    variations = run.parsed_variations(ROOT, found[0].variations)
                except run.RunError as exc:
                    raise ResultsError(f"{path}: {exc}") from None
                ROOT.vostrel_impl.start_chunk_result(total, variations)
            check_disjoint(found)
            add_file(ROOT, total, f, path)
        finally:
            f.Close()
    rows = [row for r in found for row in r.rows]
    skipped = {row.name: row.reason for row in rows if row.status == table.LEFT_OUT}
    return run.Outcome(total, [row.name for row in rows if row.status != table.LEFT_OUT], skipped, rows,
                       sum(row.status == table.CHECKPOINT for row in rows), command_line, found[0].module_version,
                       {r.path: r.command_line for r in found})
