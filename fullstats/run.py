"""A full-statistics run: the inputs and destinations checked, the chunks run by an executor and
merged file by file as they arrive, then the results written, drawn and summed up."""

from __future__ import annotations

import os
import shutil
import tempfile
from contextlib import ExitStack, nullcontext
from dataclasses import dataclass, field

from . import RunError, __version__, cuts, executors, inputs, interrupt, lock, say, slim, table
from .build import TOP, version

PLOT_TYPES = ("png", "pdf")


@dataclass
class Options:
    files: list
    threads: int = 0  # 0: all cores this process may use
    serial: bool = False  # every chunk on the command's own thread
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
    checkpoint: str | None = None  # the folder of each file's result, kept as soon as the file is whole
    vary: list = field(default_factory=list)  # systematic variations, "NAME=KEY:VALUE,..." each
    command_line: str = ""  # as the user gave it, for the results
    wait_workers: float = executors.WAIT_WORKERS_S  # for Dask workers while there are none


@dataclass
class Outcome:
    total: object  # ChunkResult: the merged histograms and cut flow
    files: list  # every file that counts
    skipped: dict = field(default_factory=dict)  # file name: why nothing of it counts
    rows: list = field(default_factory=list)  # table.InputRow of every input, in the order given
    taken: int = 0  # files whose result came from the checkpoint
    command_line: str = ""
    module_version: str = ""
    record: object = None  # of a merge: the ResultsRecord that it read; of a run, made from the above


def temporary(path: str) -> str:
    """Where a results file is written before it is renamed into place."""
    import ROOT

    return str(ROOT.vostrel_impl.temporary_results_path(path))


def plot_files(ROOT, plots: str) -> list[str]:
    canvases = [str(ROOT.vostrel_impl.canvas_name(k)) for k in range(int(ROOT.vostrel_impl.kCanvasCount))]
    return [os.path.join(plots, f"{c}.{t}") for c in canvases for t in PLOT_TYPES]


def destinations(ROOT, options: Options, merging: bool = False):
    """What the run writes besides its inputs, for destinations.h."""
    d = ROOT.vostrel_impl.Destinations()
    d.output, d.merging, d.force = options.output or "", merging, options.force
    d.output_lock = lock.path_of(options.output) if options.output else ""
    d.plots, d.slim, d.checkpoint = options.plots or "", options.slim or "", options.checkpoint or ""
    return d


def check_destinations(ROOT, options: Options, names: list[str], resumable: frozenset = frozenset(),
                       merging: bool = False) -> dict[str, str]:
    """Before anything runs (destinations.h): gives the copy of each input (none without --slim);
    an existing copy that is `resumable` is no obstacle. With `merging`, `names` are the results
    files that a --merge into `options.output` adds up."""
    plots = plot_files(ROOT, options.plots) if options.plots else []
    copies = checked(ROOT, ROOT.vostrel_impl.check_destinations, destinations(ROOT, options, merging),
                     strings(ROOT, names), strings(ROOT, plots), strings(ROOT, resumable))
    return dict(zip(names, map(str, copies)))


def refuse(problems: list[str]) -> None:
    """Every problem said, a line each; the last one ends the run."""
    if problems:
        for problem in problems[:-1]:
            say(problem)
        raise RunError(problems[-1])


def inspect_all(ROOT, names: list[str], skip_bad: bool, threads: int, problems: list[str]) -> tuple[list, dict, dict]:
    """The files that pass the check; those left out, with the line said and with their row. The
    run stops on `problems` (of the names) and on every refused file but those left out, all of
    them said at once."""
    impl = ROOT.vostrel_impl
    impl.inspect_all.__release_gil__ = True  # C++ alone: Ctrl-C is heard meanwhile
    found = impl.inspect_all(ROOT.std.vector("std::string")(names), threads)
    skipped, left_out, refused = {}, {}, list(problems)
    for name, f in zip(names, found):
        said = str(f.refused)
        if not said:
            continue
        if skip_bad:
            # the results say why in the words kept in its row, which a merge of them reads back
            skipped[name] = str(f.error) or said
            left_out[name] = table.InputRow(name, str(f.uuid), status=table.LEFT_OUT, reason=skipped[name])
            if not problems:
                say(f"{name}: skipped: {said}")
        else:
            refused.append(f"{name}: {said}")
    refuse(refused)
    return impl.usable(found), skipped, left_out


def start_checkpoint(ROOT, options: Options, names: list[str], copies: dict[str, str]) -> None:
    checked(ROOT, ROOT.vostrel_impl.start_checkpoint_folder, destinations(ROOT, options), strings(ROOT, names),
            strings(ROOT, copies.values()))


def resumable_copies(ROOT, options: Options, names: list[str]) -> frozenset:
    """The compact copies that this checkpoint's runs made and that a rerun of a --slim run may
    find in place (checkpoint.h decides which)."""
    if not (options.checkpoint and options.slim and os.path.isdir(options.checkpoint)):
        return frozenset()
    return frozenset(str(ROOT.vostrel_impl.resumable_copies(options.checkpoint, strings(ROOT, names))).splitlines())


def strings(ROOT, items):
    return ROOT.std.vector("std::string")([str(i) for i in items])


def numbers(ROOT, items):
    return ROOT.std.vector("Long64_t")([int(i) for i in items])


def checked(ROOT, call, *args):
    """A C++ call whose refusal stops the run with its bare message."""
    try:
        return call(*args)
    except ROOT.vostrel_impl.RunError as exc:
        raise RunError(exc.what()) from None


def mark_copies(ROOT, folder: str, copies: dict[str, str]) -> None:
    checked(ROOT, ROOT.vostrel_impl.mark_copies, folder, strings(ROOT, copies), strings(ROOT, copies.values()))


def checkpoint_keys(ROOT, plan, files: list, chunks: list) -> None:
    """What each file's result depends on, kept in the plan's checkpoint (checkpoint.h)."""
    ROOT.vostrel_impl.set_checkpoint_keys(
        plan.checkpoint, plan.module, plan.variation_lines, strings(ROOT, (f.name for f in files)),
        strings(ROOT, (f.uuid for f in files)), numbers(ROOT, (f.entries for f in files)),
        strings(ROOT, (plan.copies.get(f.name, "") for f in files)), numbers(ROOT, (c.file for c in chunks)),
        numbers(ROOT, (c.first for c in chunks)), numbers(ROOT, (c.last for c in chunks)))


def keep(ROOT, plan, k: int, result, copy: str | None) -> None:
    """A file's result stored as soon as it is whole, unless the file changed meanwhile."""
    checked(ROOT, ROOT.vostrel_impl.keep_result, plan.checkpoint, k, result, copy or "")


def warm_up(ROOT, plan) -> None:
    """The calls that merge_file makes while the pool runs, made once before it (see
    executors.warm_up): a file's recorded skips, the name of a copy's notes, and the checkpoint's
    keep, refused here."""
    ROOT.vostrel_impl.add_recorded_skips(plan.total, "", numbers(ROOT, []), strings(ROOT, []), 0)
    str(ROOT.vostrel_impl.kCopyNotes)
    try:
        ROOT.vostrel_impl.keep_result(ROOT.vostrel_impl.Checkpoint(), 0, plan.total, "")
    except ROOT.vostrel_impl.RunError:
        pass


def threads_of(options: Options) -> int:
    return options.threads or len(os.sched_getaffinity(0))


def executor(ROOT, options: Options, libraries: list[str], client, stack: ExitStack, ctrl_c) -> executors.Executor:
    stop = ctrl_c.check if ctrl_c else lambda: None
    if client is None and (options.dask_workers or options.scheduler):
        scratch = options.scratch or str(TOP / "build" / "fullstats" / "dask")
        client = stack.enter_context(executors.dask_client(options.dask_workers, options.scheduler, scratch, ctrl_c))
        stop()
    if client is None:
        return executors.Serial() if options.serial else executors.Pool(threads_of(options))
    wait = executors.WorkerWait(client.scheduler.address, options.wait_workers, local=not options.scheduler,
                                between=stop, checkpoint=options.checkpoint)
    return executors.Dask(client, libraries, wait)


def plan_chunks(ROOT, files, options: Options, workers: int):
    return ROOT.vostrel_impl.plan_chunks(files, options.chunk_entries or 0,
                                         -1 if options.entries is None else options.entries, workers)


def chunk_run(ROOT, files, chunks, copies: dict, parts: list | None, compression: int, variations=None):
    """The run's C++ side: its files, each with its copy's place, and the plan's chunks."""
    run = ROOT.vostrel_impl.ChunkRun()
    run.compression = compression
    if variations is not None:
        ROOT.vostrel_impl.set_run_variations(run, variations)
    strings = ROOT.std.vector("std::string")
    ROOT.vostrel_impl.add_run_plan(run, files, chunks, strings([copies.get(f.name, "") for f in files]),
                                   strings(parts or []))
    return run


def parsed_variations(ROOT, texts: list[str]):
    """The --vary variations, read by the module; a bad one stops the run before anything runs."""
    found, why = ROOT.std.vector("vostrel_impl::Variation")(), ROOT.std.string()
    if not ROOT.vostrel_impl.parse_variations("\n".join(texts), found, why):
        raise RunError(f"--vary {why}")
    return found


@dataclass
class Plan:
    """What a run is, decided before any event is read: its inputs (those that passed the check,
    those left out), their copies, and the total that the files' results are added to."""
    names: list
    copies: dict  # input name: its compact copy
    checkpoint: object  # vostrel_impl.Checkpoint: each input as it was before the check, and their keys
    files: object  # the engine's InputFile of those that passed the check
    skipped: dict
    left_out: dict  # name: table.InputRow
    module: str
    variation_lines: str
    total: object  # ChunkResult
    flow: cuts.CutFlow
    counted: dict = field(default_factory=dict)  # name: table.InputRow


@dataclass
class Reading:
    """The files that this run reads (not taken from the checkpoint), their chunks, and what goes
    with each: by the file's place in the run."""
    files: object  # the engine's InputFile and Chunk
    chunks: object
    keys: list  # with --checkpoint: each file's place among the checkpoint's keys
    ends: dict  # file: the end of its last chunk
    copies: dict
    taken: set  # the files' indices in Plan.files that came from the checkpoint


def plan_run(ROOT, options: Options, stop) -> Plan:
    variations = parsed_variations(ROOT, options.vary)  # the options before any input is read
    names, problems = inputs.named(ROOT, options.files)
    copies = check_destinations(ROOT, options, names, resumable_copies(ROOT, options, names))
    made = bool(options.checkpoint) and not os.path.lexists(options.checkpoint)
    if options.checkpoint:
        start_checkpoint(ROOT, options, names, copies)
        mark_copies(ROOT, options.checkpoint, copies)
    # before the check: a file changed after this is never taken for the one stored
    stored = ROOT.vostrel_impl.Checkpoint()
    ROOT.vostrel_impl.start_checkpoint_keys(stored, options.checkpoint or "", strings(ROOT, names))
    try:
        files, skipped, left_out = inspect_all(ROOT, names, options.skip_bad_files, threads_of(options), problems)
    except RunError:
        if made:  # a folder made by this run, which holds nothing but its notes: nothing is written
            shutil.rmtree(options.checkpoint, ignore_errors=True)
        raise
    stop()
    total = ROOT.vostrel_impl.ChunkResult()
    ROOT.vostrel_impl.start_chunk_result(total, variations)
    return Plan(names, copies, stored, files, skipped, left_out, version(),
                "\n".join(str(ROOT.vostrel_impl.variation_text(v)) for v in variations), total,
                cuts.flow(ROOT))  # the cut flow looked up before the pool runs


def plan_reading(ROOT, options: Options, plan: Plan, workers: int) -> Reading:
    """The chunks for `workers`, the files whose stored results hold added to the total, and the
    rest, which the run reads."""
    impl = ROOT.vostrel_impl
    files, chunks = plan.files, plan_chunks(ROOT, plan.files, options, workers)
    spans = impl.read_spans(len(files), chunks)
    # entries that a copy records as skipped when it was made count as skipped again
    ends = {k: int(s.second) for k, s in enumerate(spans) if s.second > 0}
    if options.checkpoint:
        checkpoint_keys(ROOT, plan, files, chunks)
    keys = list(range(len(files))) if options.checkpoint else []
    taken = take_stored(ROOT, options, plan, keys, ends)
    fresh = [k for k in range(len(files)) if k not in taken]
    kept = ROOT.std.vector("std::size_t")(fresh)
    chunks, files = impl.chunks_kept(chunks, kept), impl.files_kept(files, kept)
    copies = {str(f.name): plan.copies[f.name] for f in files if f.name in plan.copies}
    return Reading(files, chunks, [keys[k] for k in fresh] if keys else [],
                   {j: int(spans[k].second) for j, k in enumerate(fresh) if spans[k].second > 0}, copies, taken)


def merge_file(ROOT, options: Options, plan: Plan, reading: Reading, k: int, result, slimming) -> None:
    """A file whose chunks are all in: its messages said, then its result kept (--checkpoint) and
    added to the total, or the file left out (--skip-bad-files) or the run stopped."""
    name, f = str(reading.files[k].name), reading.files[k]
    got = executors.taken(ROOT, result)
    for message in got.messages:
        say(f"{name}: {message}")
    if got.failure:
        reason = got.failure
        if not options.skip_bad_files:
            raise RunError(f"{name}: {reason}")
        plan.skipped[name] = reason
        plan.left_out[name] = table.InputRow(name, str(f.uuid), status=table.LEFT_OUT, reason=reason)
        say(f"{name}: skipped: {reason}" + ("; no copy made" if reading.copies else ""))
        return
    if got.copy_error:
        raise RunError(f"{name}: its copy: {got.copy_error}")
    if reading.copies:
        slimming.done.append(got.copy)
        emptied = sum(int(result.result.cuts[r]) for r in plan.flow.skips) if k in reading.ends else 0
        if emptied:
            say(f"{name}: {emptied} skipped entries written as empty events in {got.copy} (listed in "
                f"its {ROOT.vostrel_impl.kCopyNotes})")
    if reading.keys:
        keep(ROOT, plan, reading.keys[k], result.result, got.copy if reading.copies else None)
    count_file(ROOT, plan.total, result.result, f, reading.ends.get(k, 0), plan.flow, table.READ, plan.counted)


def analyse(ROOT, options: Options, libraries: list[str], client=None, slimming=None, ctrl_c=None) -> Outcome:
    """The run: planned, its chunks run by an executor, each file merged as it is whole.
    `client`, when given, is a Dask client to use instead of the options' executor. `slimming` (a
    slim.Slimming, given by the caller to see the copies done even when the run fails) receives
    the copies with --slim. `ctrl_c` (an interrupt.CtrlC) stops it where it can."""
    stop = ctrl_c.check if ctrl_c else lambda: None
    plan = plan_run(ROOT, options, stop)
    with ExitStack() as stack:
        chosen = executor(ROOT, options, libraries, client, stack, ctrl_c)
        reading = plan_reading(ROOT, options, plan, chosen.workers)
        chunks, copies = reading.chunks, reading.copies
        parts = None
        if copies:
            slimming = slimming if slimming is not None else slim.Slimming({}, 0)
            slimming.copies, slimming.compression = copies, options.slim_compression
            stack.callback(slim.clean_up, slimming)  # after the executor has stopped
            if ctrl_c:
                stack.callback(ctrl_c.drop, ctrl_c.on_end(lambda: slim.clean_up(slimming)))
            slim.start(slimming, options.slim)
            parts = slimming.parts(chunks)
        run = chunk_run(ROOT, reading.files, chunks, copies, parts, options.slim_compression, plan.total.variations)
        if copies:
            # a copy renamed into place is whole, even when the run stops before hearing of it
            stack.callback(lambda: slimming.done.extend(c for c in str(ROOT.vostrel_impl.made_copies(run)).splitlines()
                                                        if c not in slimming.done))
        # an interrupted run's workers are ended before what they write is removed
        kill = ctrl_c.kill if ctrl_c else interrupt.kill_children
        stack.push(lambda kind, *_: kind is KeyboardInterrupt and kill())
        progress = progress_of(ROOT, options, stack, run, chunks, copies, slimming, stop)
        warm_up(ROOT, plan)
        for k, result in chosen.files(ROOT, run, progress):
            merge_file(ROOT, options, plan, reading, k, result, slimming)
        progress()
    table_rows = [plan.counted.get(n) or plan.left_out[n] for n in plan.names]
    return Outcome(plan.total, [r.name for r in table_rows if r.status != table.LEFT_OUT], plan.skipped, table_rows,
                   len(reading.taken), options.command_line, plan.module)


def progress_of(ROOT, options: Options, stack: ExitStack, run, chunks: list, copies: dict, slimming, stop):
    """What the executor calls between its waits: Ctrl-C heard, and the bar (a terminal only)."""
    bar = executors.progress_bar(options.progress, sum(c.last - c.first for c in chunks), len(chunks))
    if bar:
        stack.enter_context(bar)
    shown = [0]

    def progress():
        stop()
        if bar:
            now = int(ROOT.vostrel_impl.run_progress(run))
            copied = f", {len(slimming.done)}/{len(copies)} copies" if copies else ""
            bar.set_postfix_str(f"{int(ROOT.vostrel_impl.run_chunks_done(run))}/{len(chunks)} chunks{copied}",
                                refresh=False)
            bar.update(now - shown[0])
            shown[0] = now

    return progress


def count_file(ROOT, total, result, f, end: int, flow: cuts.CutFlow, status: str, counted: dict) -> None:
    """A whole file's result added to the total, with its copy's recorded skips of what is read
    (`end`), and its row."""
    name = str(f.name)
    ROOT.vostrel_impl.add_recorded_skips(result, name, numbers(ROOT, (n.first for n in f.notes)),
                                         strings(ROOT, (n.second for n in f.notes)), end)
    counted[name] = table.InputRow(name, str(f.uuid), int(result.cuts[flow.read]),
                                     tuple(int(result.cuts[r]) for r in flow.skips), status)
    ROOT.vostrel_impl.merge_chunk(total, result)


def take_stored(ROOT, options: Options, plan, keys: list, ends: dict) -> set[int]:
    """The files whose stored results hold (checkpoint.h decides), added to the total as the run
    would add them; gives their indices."""
    if not keys:
        return set()
    taken = set()
    stored = ROOT.vostrel_impl.ChunkResult()
    ROOT.vostrel_impl.start_chunk_result(stored, plan.total.variations)
    for k, f in enumerate(plan.files):
        if ROOT.vostrel_impl.take_stored_result(plan.checkpoint, k, stored):
            count_file(ROOT, plan.total, stored, f, ends.get(k, 0), plan.flow, table.CHECKPOINT, plan.counted)
            taken.add(k)
    say(f"{len(taken)} of {len(plan.files)} files taken from the checkpoint {options.checkpoint}")
    return taken


def results_record(ROOT, outcome: Outcome):
    """What the results file holds beside the histograms, handed to C++ in one call."""
    if outcome.record is not None:
        return outcome.record
    skips = len(cuts.flow(ROOT).skips)
    rows = outcome.rows
    return ROOT.vostrel_impl.results_record(
        [r.name for r in rows], [r.uuid for r in rows], [r.entries for r in rows],
        [n for r in rows for n in (*r.skipped, *(0,) * skips)[:skips]], [r.status for r in rows],
        [r.reason for r in rows], list(outcome.skipped), list(outcome.skipped.values()), outcome.command_line,
        outcome.module_version)


def draw(ROOT, outcome: Outcome, canvases: bool):
    """The module's own display, on the double-precision histograms: the canvases only when they
    are to be saved, the efficiency always."""
    ROOT.gROOT.cd()
    make = ROOT.vostrel_impl.draw_results if canvases else ROOT.vostrel_impl.dress_results
    plots = make(ROOT.vostrel_impl.drawn_histograms(outcome.total))
    plots.ratio.SetDirectory(ROOT.nullptr)
    plots.efficiency.SetName("efficiency")
    plots.efficiency.SetTitle("matching efficiency of primary electrons;E^{truth} [GeV];efficiency")
    return plots


def save_plots(ROOT, scratch: str, between) -> None:
    for path in plot_files(ROOT, scratch):
        between()
        name = os.path.basename(path).split(".")[0]
        ROOT.gROOT.GetListOfCanvases().FindObject(name).SaveAs(path)


def write_results(ROOT, path: str, outcome: Outcome, plots) -> None:
    """Everything in one file (written under a temporary name; the caller renames it)."""
    try:
        ROOT.vostrel_impl.write_results_file(path, outcome.total, plots.ratio, plots.efficiency,
                                             results_record(ROOT, outcome), __version__)
    except ROOT.vostrel_impl.RunError as exc:
        raise RunError(exc.what()) from None


def finish(ROOT, options: Options, outcome: Outcome, ctrl_c=None) -> None:
    """The results file and the plots, written under temporary names and put in place together
    once all are done, and not after a Ctrl-C."""
    stop = ctrl_c.check if ctrl_c else lambda: None
    stop()
    plots = draw(ROOT, outcome, bool(options.plots))
    part = temporary(options.output) if options.output else None
    made = options.plots if options.plots and not os.path.isdir(options.plots) else None
    if options.plots:
        os.makedirs(options.plots, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=".fullstats-plots-", dir=options.plots) if options.plots else None

    def clean_up():
        if part and os.path.exists(part):
            os.remove(part)
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
        if made and not os.listdir(made):
            os.rmdir(made)

    undo = ctrl_c.on_end(clean_up) if ctrl_c else None
    try:
        if part:
            write_results(ROOT, part, outcome, plots)
        if scratch:
            save_plots(ROOT, scratch, stop)
        with ctrl_c.commit() if ctrl_c else nullcontext():
            for path in plot_files(ROOT, options.plots) if scratch else []:
                os.replace(os.path.join(scratch, os.path.basename(path)), path)
            made = None
            if part:
                os.replace(part, options.output)
    finally:
        clean_up()
        if undo is not None:
            ctrl_c.drop(undo)
