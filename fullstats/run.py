"""A full-statistics run: the inputs and destinations checked, the chunks run by an executor and
merged file by file as they arrive, then the results written, drawn and summed up."""

from __future__ import annotations

import os
import sys
from collections import Counter
from contextlib import ExitStack
from dataclasses import dataclass, field

from . import __version__, executors, inputs, slim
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
    chunk_entries: int | None = None  # None: chunks sized by what they cost to read
    entries: int | None = None
    skip_bad_files: bool = False
    output: str | None = None
    plots: str | None = None
    force: bool = False
    progress: bool = False
    slim_compression: int = slim.compression_setting(slim.DEFAULT_COMPRESSION)
    slim: str | None = None  # the folder of the compact copies (after the line above, which needs the module)


@dataclass
class Outcome:
    total: object  # ChunkResult: the merged histograms and cut flow
    files: list  # InputFile of every file that counts
    skipped: dict = field(default_factory=dict)  # file name: why nothing of it counts

    def cut(self, row: int) -> int:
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


def check_destinations(ROOT, options: Options, names: list[str]) -> dict[str, str]:
    """Before anything runs: the output, the plots and the copies may replace neither an input
    nor each other, nor a file that is no results file of this command (unless forced), and their
    folders must take the files. Gives the copy of each input (none without --slim)."""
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
    if not options.slim:
        return {}
    taken = {p: f"the plot {p}" for p in plots}
    if options.output:
        taken[os.path.realpath(options.output)] = f"--output {options.output}"
    try:
        return slim.destinations(options.slim, names, options.force, taken)
    except slim.SlimError as exc:
        raise RunError(str(exc)) from None


def inspect_all(ROOT, names: list[str], skip_bad: bool, threads: int) -> tuple[list, dict]:
    files, skipped = [], {}
    for name, found in zip(names, inputs.inspect_all(ROOT, names, threads)):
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


def executor(ROOT, options: Options, libraries: list[str], client, stack: ExitStack):
    if client is None and (options.dask_workers or options.scheduler):
        scratch = options.scratch or str(TOP / "build" / "fullstats" / "dask")
        client = stack.enter_context(executors.dask_client(options.dask_workers, options.scheduler, scratch))
    return executors.Dask(client, libraries) if client is not None else executors.Pool(threads_of(options))


def plan(files: list, options: Options, workers: int) -> list:
    if options.chunk_entries:
        return inputs.chunks(files, options.chunk_entries, options.entries)
    return inputs.chunks_by_cost(files, workers, options.entries)


def chunk_run(ROOT, files: list, chunks: list, copies: dict, parts: list | None, compression: int, inherited: dict):
    """The run's C++ side: its files, each with its copy's place and inherited notes, and chunks."""
    run = ROOT.ChunkRun()
    run.compression = compression
    for k, f in enumerate(files):
        ROOT.add_run_file(run, f.name, f.entries, copies.get(f.name, ""))
        for entry, note in inherited[k]:
            ROOT.add_inherited_note(run, k, entry, note)
    for k, c in enumerate(chunks):
        ROOT.add_run_chunk(run, c.file, c.first, c.last, parts[k] if parts else "")
    return run


def analyse(ROOT, options: Options, libraries: list[str], client=None, slimming=None) -> Outcome:
    """The run; `client`, when given, is a Dask client to use instead of the options' executor.
    `slimming` (a slim.Slimming, given by the caller to see the copies done even when the run
    fails) receives the copies with --slim."""
    names = inputs.expand(options.files)
    copies = check_destinations(ROOT, options, names)
    files, skipped = inspect_all(ROOT, names, options.skip_bad_files, threads_of(options))
    total = ROOT.ChunkResult()
    ROOT.start_chunk_result(total)
    rows = slim.skip_rows(ROOT)
    with ExitStack() as stack:
        chosen = executor(ROOT, options, libraries, client, stack)
        chunks = plan(files, options, chosen.workers)
        # entries that a copy records as skipped when it was made count as skipped again
        ends = {c.file: c.last for c in chunks}
        recorded = {k: [(e, t) for e, t in f.notes if e < ends.get(k, 0)] for k, f in enumerate(files)}
        parts = None
        if copies:
            slimming = slimming if slimming is not None else slim.Slimming({}, 0)
            slimming.copies, slimming.compression = copies, options.slim_compression
            stack.callback(slim.clean_up, slimming)  # after the executor has stopped
            slim.start(slimming, options.slim)
            parts = slimming.parts(chunks)
        run = chunk_run(ROOT, files, chunks, copies, parts, options.slim_compression, recorded)
        if copies:
            # a copy renamed into place is whole, even when the run stops before hearing of it
            stack.callback(lambda: slimming.done.extend(c for c in str(ROOT.made_copies(run)).splitlines()
                                                        if c not in slimming.done))
        bar = executors.progress_bar(options.progress, sum(c.last - c.first for c in chunks), len(chunks))
        if bar:
            stack.enter_context(bar)
        shown = [0]

        def progress():
            if bar:
                now = int(ROOT.run_progress(run))
                copied = f", {len(slimming.done)}/{len(copies)} copies" if copies else ""
                bar.set_postfix_str(f"{int(ROOT.run_chunks_done(run))}/{len(chunks)} chunks{copied}", refresh=False)
                bar.update(now - shown[0])
                shown[0] = now

        jobs = [(files[c.file].name, c.first, c.last, parts[k] if parts else "") for k, c in enumerate(chunks)]
        for k, result in chosen.files(ROOT, run, jobs, progress):
            name = files[k].name
            for message in str(ROOT.message_lines(result.result)).splitlines():
                say(f"{name}: {message}")
            if result.failure:
                reason = str(result.failure)
                if not options.skip_bad_files:
                    raise RunError(f"{name}: {reason}")
                skipped[name] = reason
                say(f"{name}: skipped: {reason}" + ("; no copy made" if copies else ""))
                continue
            if result.copy_error:
                raise RunError(f"{name}: its copy: {result.copy_error}")
            if copies:
                slimming.done.append(str(result.copy))
                emptied = sum(result.result.cuts[r] for r in rows.values()) if k in ends else 0
                if emptied:
                    say(f"{name}: {emptied} skipped entries written as empty events in {result.copy} (listed in "
                        f"its {slim.NOTES})")
            add_recorded_skips(result.result, name, recorded[k], rows)
            ROOT.merge_chunk(total, result.result)
        progress()
    counted = [f for f in files if f.name not in skipped]
    return Outcome(total, counted, skipped)


def add_recorded_skips(result, name: str, notes: list, rows: dict) -> None:
    """A copy's empty events that stand for skipped entries: counted in their rows and named,
    as the run over the original did."""
    for entry, note in notes:
        label, _, message = note.partition("; ")
        if label in rows:
            result.cuts[rows[label]] += 1
            say(f"{name}: {message} (when the copy was made)")


def cut_flow(ROOT, outcome: Outcome) -> list[tuple[str, int]]:
    return [(str(ROOT.chunk_cut_label(k)), outcome.cut(k)) for k in range(ROOT.kCutCount)]


def summary_line(ROOT, outcome: Outcome) -> str:
    return f"truth e: {outcome.cut(ROOT.kCutTruthE)}; reco e: {outcome.cut(ROOT.kCutRecoE)}"


def draw(ROOT, outcome: Outcome, canvases: bool):
    """The module's own display, on the double-precision histograms: the canvases only when they
    are to be saved, the efficiency always."""
    ROOT.gROOT.cd()
    make = ROOT.draw_results if canvases else ROOT.dress_results
    plots = make(ROOT.drawn_histograms(outcome.total))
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
        h.SetEntries(outcome.cut(ROOT.kCutRead))
        h.Write()
        for name, value in (("truth_e", outcome.cut(ROOT.kCutTruthE)),
                            ("reco_e", outcome.cut(ROOT.kCutRecoE)),
                            ("entries", outcome.cut(ROOT.kCutRead)), ("files", len(outcome.files)),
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
    plots = draw(ROOT, outcome, bool(options.plots))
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
