"""A full-statistics run: the module loaded on the client (and on every Dask worker), the inputs
checked, the graph run on all cores or on a cluster, the results written, drawn and summed up."""

from __future__ import annotations

import os
import sys
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from pathlib import Path

from . import graph, inputs

TOP = Path(__file__).resolve().parents[1]
MODULE = TOP / "analysis" / "vostrel.C"
HEADER = Path(__file__).resolve().parent / "graph.h"
CANVASES = ("c0", "c1", "c2", "c3", "c6")


def load_module(library: str, header: str) -> None:
    """Makes the module's functions and the graph's columns known to this process's ROOT. Runs
    on the client and, shipped by value, on every worker before its first task."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    if not ROOT.gInterpreter.IsLoaded(library) and ROOT.gSystem.Load(library) < 0:
        raise RuntimeError(f"cannot load the analysis module {library}")
    if not ROOT.gInterpreter.Declare(f'#include "{header}"'):
        raise RuntimeError(f"cannot declare {header}")


def build_module(ROOT, build_dir: Path) -> str:
    """The module compiled by ACLiC (once; later runs find it up to date); gives its library."""
    ROOT.gSystem.SetBuildDir(str(build_dir), True)
    if ROOT.gSystem.CompileMacro(str(MODULE), "k") != 1:
        raise RuntimeError(f"ACLiC could not build {MODULE}")
    found = sorted(build_dir.rglob("vostrel_C.so"))
    if not found:
        raise RuntimeError(f"no vostrel_C.so under {build_dir}")
    return str(found[0])


@dataclass
class Options:
    files: list
    threads: int = 0  # 0: all cores
    dask_workers: int = 0
    scheduler: str | None = None
    npartitions: int | None = None
    entries: int | None = None
    progress: bool = False
    scratch: str | None = None  # the local cluster's working folder


@dataclass
class Results:
    entries: int
    files: int
    counts: dict  # cut name: entries after it
    histograms: dict  # member: TH1D or TH2D, in memory


@contextmanager
def progress_on_stderr(show: bool):
    """Standard output keeps the cut flow and the summary line: the progress bars that the
    framework and Dask write there go to the error stream while the graph runs, or nowhere
    when the error stream is no terminal."""
    sys.stdout.flush()
    saved = os.dup(1)
    target = os.dup(2) if show else os.open(os.devnull, os.O_WRONLY)
    python_stdout = sys.stdout
    try:
        os.dup2(target, 1)
        sys.stdout = sys.stderr if show else open(os.devnull, "w", encoding="utf-8")
        yield
    finally:
        if sys.stdout is not sys.stderr:
            sys.stdout.close()
        sys.stdout = python_stdout
        os.dup2(saved, 1)
        os.close(saved)
        os.close(target)


@contextmanager
def dask_client(options: Options):
    """A client of the given scheduler, or of a local cluster on 127.0.0.1 that ends with the run."""
    from dask.distributed import Client, LocalCluster

    if options.scheduler:
        with Client(options.scheduler) as client:
            yield client
        return
    scratch = options.scratch or str(TOP / "build" / "fullstats" / "dask")
    os.makedirs(scratch, exist_ok=True)
    with LocalCluster(n_workers=options.dask_workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, local_directory=scratch) as cluster, Client(cluster) as client:
        yield client


def dataframe(ROOT, options: Options, files: list, library: str, client):
    names = [f.name for f in files]
    if client is None:
        dataset = ROOT.RDF.Experimental.RDatasetSpec()
        dataset.AddSample(ROOT.RDF.Experimental.RSample("events", inputs.TREE, names))
        if options.entries is not None:
            dataset.WithGlobalRange((0, options.entries))
        df = ROOT.RDataFrame(dataset)
        if options.progress:
            ROOT.RDF.Experimental.AddProgressBar(df)
        return df
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    ROOT.RDF.Distributed.initialize(load_module, library, str(HEADER))
    return ROOT.RDataFrame(inputs.TREE, names, executor=client, npartitions=options.npartitions)


def analyse(ROOT, options: Options, library: str) -> Results:
    files = inputs.check(ROOT, inputs.expand(options.files))
    distributed = bool(options.dask_workers or options.scheduler)
    if distributed and options.entries is not None:
        raise inputs.InputError("--entries: distributed RDataFrame reads whole files; name fewer files instead")
    if not distributed:
        threads = options.threads or len(os.sched_getaffinity(0))
        if threads > 1:
            ROOT.EnableImplicitMT(threads)
        elif ROOT.IsImplicitMTEnabled():
            ROOT.DisableImplicitMT()
    with ExitStack() as stack:
        client = stack.enter_context(dask_client(options)) if distributed else None
        df = dataframe(ROOT, options, files, library, client)
        booked = graph.book(df, files, graph.models(ROOT))
        ROOT.gROOT.cd()
        with progress_on_stderr(options.progress):
            histograms = {k: v.GetValue() for k, v in booked.histograms.items()}  # runs the graph once
            counts = {k: int(v.GetValue()) for k, v in booked.counts.items()}
            entries = int(booked.entries.GetValue())
    for h in histograms.values():
        h.SetDirectory(ROOT.nullptr)
    return Results(entries, len(files), counts, histograms)


def cut_flow(r: Results) -> list[tuple[str, int]]:
    c = r.counts
    return [
        ("entries read", r.entries),
        ("skipped: a track count beyond its arrays", r.entries - c["fit"]),
        ("skipped: fewer truth daughters lists than tracks", c["fit"] - c["truth lists"]),
        ("skipped: fewer reco daughters lists than tracks", c["truth lists"] - c["reco lists"]),
    ] + [(graph.CUTS[cut], c[cut]) for cut in ("in box", "truth e", "reco e", "gate", "matched")]


def draw(ROOT, r: Results):
    """The module's own display, on the double-precision histograms."""
    h = r.histograms
    drawn = ROOT.DrawnHistograms()
    for member in ("truth_e_all", "truth_e_match", "reco_v_truth", "reco_m_truth", "dtheta_theta"):
        setattr(drawn, member, h[member])
    ROOT.gROOT.cd()
    plots = ROOT.draw_results(drawn)
    plots.ratio.SetDirectory(ROOT.nullptr)
    return plots


def save_plots(ROOT, directory: str) -> None:
    os.makedirs(directory, exist_ok=True)
    for name in CANVASES:
        canvas = ROOT.gROOT.GetListOfCanvases().FindObject(name)
        for ext in ("png", "pdf"):
            canvas.SaveAs(os.path.join(directory, f"{name}.{ext}"))


def write_output(ROOT, path: str, r: Results, plots) -> None:
    """Everything in one file, which appears under its name only when complete."""
    part = f"{path}.part"
    out = ROOT.TFile.Open(part, "RECREATE")
    if not out or out.IsZombie():
        raise OSError(f"cannot create {part}")
    try:
        for h in r.histograms.values():
            h.Write()
        plots.ratio.Write()
        plots.efficiency.Write("efficiency")
        flow = cut_flow(r)
        h = ROOT.TH1D("h_cutflow", "cut flow;;entries", len(flow), 0, len(flow))
        h.SetDirectory(ROOT.nullptr)
        for k, (label, n) in enumerate(flow, start=1):
            h.GetXaxis().SetBinLabel(k, label)
            h.SetBinContent(k, n)
        h.SetEntries(r.entries)
        h.Write()
        for name, value in (("truth_e", r.counts["truth e"]), ("reco_e", r.counts["reco e"]),
                            ("entries", r.entries), ("files", r.files)):
            ROOT.TParameter("Long64_t")(name, value).Write()
    finally:
        out.Close()
    os.replace(part, path)
