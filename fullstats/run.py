"""A full-statistics run: the inputs and destinations checked, the chunks run by an executor and
merged file by file as they arrive, then the results written, drawn and summed up."""

from __future__ import annotations

import os
import sys
from collections import Counter
from contextlib import ExitStack
from dataclasses import dataclass, field

from . import __version__, executors, inputs
from .build import TOP

CANVASES = ("c0", "c1", "c2", "c3", "c6")
PLOT_TYPES = ("png", "pdf")
MARKER = "fullstats"  # the key that tells a results file of this command


class RunError(Exception):
    """The run cannot go on; the message says why, naming the file."""


@dataclass
class Options:
    files: list
    threads: int = 0  # 0: all cores this process may use
    dask_workers: int = 0
    scheduler: str | None = None
    scratch: str | None = None  # the local cluster's working folder
    chunk_entries: int = 100
    entries: int | None = None
    skip_bad_files: bool = False
    output: str | None = None
    plots: str | None = None
    force: bool = False
    progress: bool = False


@dataclass
class Outcome:
    total: object  # ChunkResult: the merged histograms and cut flow
    files: list  # InputFile of every file that counts
    skipped: dict = field(default_factory=dict)  # file name: why nothing of it counts

    def cut(self, ROOT, row: int) -> int:
        return int(self.total.cuts[row])


def say(text: str) -> None:
    print(f"fullstats: {text}", file=sys.stderr, flush=True)


def plot_files(plots: str) -> list[str]:
    return [os.path.join(plots, f"{c}.{t}") for c in CANVASES for t in PLOT_TYPES]


def writable_folder(folder: str, what: str) -> None:
    if not os.path.isdir(folder):
        raise RunError(f"{what}: the folder {folder} does not exist")
    if not os.access(folder, os.W_OK | os.X_OK):
        raise RunError(f"{what}: the folder {folder} is not writable")


def is_results_file(ROOT, path: str) -> bool:
    with open(path, "rb") as f:
        if f.read(4) != b"root":
            return False
    f = ROOT.TFile.Open(path, "READ")
    try:
        key = f.GetKey(MARKER) if f and not f.IsZombie() else None
        return bool(key) and key.GetClassName() == "TNamed"
    finally:
        if f:
            f.Close()


def check_destinations(ROOT, options: Options, names: list[str]) -> None:
    """Before anything runs: the output and the plots may replace neither an input nor each
    other, nor a file that is no results file of this command (unless forced), and their
    folders must take the files."""
    local = {os.path.realpath(n) for n in names if not inputs.is_remote(n)}
    plots = [os.path.realpath(p) for p in plot_files(options.plots)] if options.plots else []
    if options.output:
        out = os.path.realpath(options.output)
        if out in local:
            raise RunError(f"--output {options.output} is one of the inputs")
        if out in plots:
            raise RunError(f"--output {options.output} is one of the plots")
        if os.path.isdir(out):
            raise RunError(f"--output {options.output} is a folder")
        writable_folder(os.path.dirname(out), f"--output {options.output}")
        if os.path.lexists(out) and not options.force and not is_results_file(ROOT, out):
            raise RunError(f"--output {options.output} exists and is no results file of this command; "
                           "--force replaces it")
    if options.plots:
        if local & set(plots):
            raise RunError(f"--plots {options.plots} would replace an input")
        folder = os.path.realpath(options.plots)
        if os.path.exists(folder) and not os.path.isdir(folder):
            raise RunError(f"--plots {options.plots} is not a folder")
        writable_folder(folder if os.path.isdir(folder) else os.path.dirname(folder), f"--plots {options.plots}")


def inspect_all(ROOT, names: list[str], skip_bad: bool) -> tuple[list, dict]:
    files, skipped = [], {}
    for name in names:
        found = inputs.inspect(ROOT, name)
        if isinstance(found, inputs.InputFile):
            files.append(found)
        elif skip_bad:
            skipped[name] = found
            say(f"{name}: skipped: {found}")
        else:
            raise RunError(f"{name}: {found}")
    return files, skipped


def threads_of(options: Options) -> int:
    return options.threads or len(os.sched_getaffinity(0))


def analyse(ROOT, options: Options, libraries: list[str], client=None) -> Outcome:
    """The run; `client`, when given, is a Dask client to use instead of the options' executor."""
    names = inputs.expand(options.files)
    check_destinations(ROOT, options, names)
    files, skipped = inspect_all(ROOT, names, options.skip_bad_files)
    chunks = inputs.chunks(files, options.chunk_entries, options.entries)
    total = ROOT.ChunkResult()
    ROOT.start_chunk_result(total)
    remaining = Counter(c.file for c in chunks)
    partial = {}  # file index: the merged chunks of a file not yet whole
    bar = executors.progress_bar(options.progress, sum(c.last - c.first for c in chunks), len(chunks))
    with ExitStack() as stack:
        if bar:
            stack.enter_context(bar)
        if client is not None:
            results = executors.dask_results(ROOT, client, files, chunks, libraries)
        elif options.dask_workers or options.scheduler:
            scratch = options.scratch or str(TOP / "build" / "fullstats" / "dask")
            client = stack.enter_context(executors.dask_client(options.dask_workers, options.scheduler, scratch))
            results = executors.dask_results(ROOT, client, files, chunks, libraries)
        else:
            results = executors.pool_results(ROOT, files, chunks, threads_of(options))
        stack.callback(getattr(results, "close"))
        done = 0
        for k, result in results:
            chunk = chunks[k]
            name = files[chunk.file].name
            done += 1
            if bar:
                bar.update(chunk.last - chunk.first)
                bar.set_postfix_str(f"{done}/{len(chunks)} chunks", refresh=False)
            if name in skipped:
                continue
            for message in result.messages:
                say(f"{name}: {message.second}")
            if result.failure:
                reason = f"entries {chunk.first} to {chunk.last - 1}: {result.failure}"
                if not options.skip_bad_files:
                    raise RunError(f"{name}: {reason}")
                skipped[name] = reason
                partial.pop(chunk.file, None)
                say(f"{name}: skipped: {reason}")
                continue
            if chunk.file in partial:
                ROOT.merge_chunk(partial[chunk.file], result)
            else:
                partial[chunk.file] = result
            remaining[chunk.file] -= 1
            if remaining[chunk.file] == 0:
                ROOT.merge_chunk(total, partial.pop(chunk.file))
    counted = [f for f in files if f.name not in skipped]
    return Outcome(total, counted, skipped)


def cut_flow(ROOT, outcome: Outcome) -> list[tuple[str, int]]:
    return [(str(ROOT.chunk_cut_label(k)), outcome.cut(ROOT, k)) for k in range(ROOT.kCutCount)]


def summary_line(ROOT, outcome: Outcome) -> str:
    return f"truth e: {outcome.cut(ROOT, ROOT.kCutTruthE)}; reco e: {outcome.cut(ROOT, ROOT.kCutRecoE)}"


def draw(ROOT, outcome: Outcome):
    """The module's own display, on the double-precision histograms."""
    ROOT.gROOT.cd()
    plots = ROOT.draw_results(ROOT.drawn_histograms(outcome.total))
    plots.ratio.SetDirectory(ROOT.nullptr)
    plots.efficiency.SetName("efficiency")
    plots.efficiency.SetTitle("matching efficiency of primary electrons;E^{truth} [GeV];efficiency")
    return plots


def save_plots(ROOT, directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for path in plot_files(directory):
        name = os.path.basename(path).split(".")[0]
        ROOT.gROOT.GetListOfCanvases().FindObject(name).SaveAs(path)


def write_results(ROOT, path: str, outcome: Outcome, plots) -> None:
    """Everything in one file (written under a temporary name; the caller renames it)."""
    out = ROOT.TFile.Open(path, "RECREATE")
    if not out or out.IsZombie():
        raise RunError(f"cannot create {path}")
    try:
        ROOT.TNamed(MARKER, f"results of the full-statistics command, version {__version__}").Write()
        for h in outcome.total.histograms:
            h.Write()
        plots.ratio.Write()
        plots.efficiency.Write("efficiency")
        flow = cut_flow(ROOT, outcome)
        h = ROOT.TH1D("h_cutflow", "cut flow;;entries", len(flow), 0, len(flow))
        h.SetDirectory(ROOT.nullptr)
        for k, (label, n) in enumerate(flow, start=1):
            h.GetXaxis().SetBinLabel(k, label)
            h.SetBinContent(k, n)
        h.SetEntries(outcome.cut(ROOT, ROOT.kCutRead))
        h.Write()
        for name, value in (("truth_e", outcome.cut(ROOT, ROOT.kCutTruthE)),
                            ("reco_e", outcome.cut(ROOT, ROOT.kCutRecoE)),
                            ("entries", outcome.cut(ROOT, ROOT.kCutRead)), ("files", len(outcome.files)),
                            ("files_skipped", len(outcome.skipped))):
            ROOT.TParameter("Long64_t")(name, value).Write()
        skipped = ROOT.TObjArray()
        skipped.SetOwner(True)
        for name, why in outcome.skipped.items():
            entry = ROOT.TNamed(name, why)
            ROOT.SetOwnership(entry, False)  # the array deletes it
            skipped.Add(entry)
        skipped.Write("skipped_files", ROOT.TObject.kSingleKey)
    finally:
        out.Close()


def finish(ROOT, options: Options, outcome: Outcome) -> None:
    """The results file, then the plots; the file appears under its name only when both are done."""
    plots = draw(ROOT, outcome)
    part = f"{options.output}.part" if options.output else None
    try:
        if part:
            write_results(ROOT, part, outcome, plots)
        if options.plots:
            save_plots(ROOT, options.plots)
        if part:
            os.replace(part, options.output)
    finally:
        if part and os.path.exists(part):
            os.remove(part)
