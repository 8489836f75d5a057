"""What a Dask worker runs: the module's libraries loaded as it joins, then for each chunk the
module's chunk analysis, its result as bytes. This file travels to the workers by value, so they
need the libraries but not this package."""

from __future__ import annotations

import os
import zlib

from distributed import WorkerPlugin


def foreign_library(ROOT, libraries: list[str]) -> str | None:
    """A library of another version of the module that this worker holds under the same name."""
    held = {os.path.basename(lib): lib for lib in str(ROOT.gSystem.GetLibraries()).split()}
    other = [held[os.path.basename(lib)] for lib in libraries if held.get(os.path.basename(lib), lib) != lib]
    return other[0] if other else None


def load(libraries: list[str]):
    """The libraries loaded once per worker process, the framework's messages going straight to
    the error stream as at the prompt (never through Python), and the chunk call made without
    Python's lock, so that the worker's own threads (its heartbeats, its transfers) go on."""
    import ROOT

    if getattr(ROOT, "_fullstats_loaded", None) == libraries:  # a chunk asks no more of the framework
        return ROOT
    other = foreign_library(ROOT, libraries)
    if other:
        raise RuntimeError(f"this worker holds {other}, another version of the module; restart the workers")
    loaded = [ROOT.gSystem.Load(lib) for lib in libraries]  # 1: loaded before
    if any(status < 0 for status in loaded):
        raise RuntimeError(f"cannot load {libraries} on this worker")
    if 0 in loaded:
        ROOT.gROOT.SetBatch(True)
        ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
        ROOT.name_chunks_on_crash()
        ROOT.analyse_chunk_for.__release_gil__ = True
    ROOT._fullstats_loaded = list(libraries)
    return ROOT


class Loader(WorkerPlugin):
    """Loads the libraries on every worker as it joins the cluster, before its first chunk."""

    def __init__(self, libraries: list[str]):
        self.libraries = libraries

    def setup(self, worker):
        try:
            load(self.libraries)
        except RuntimeError:
            pass  # the worker's chunks say why, naming it


def analyse(libraries: list[str], run: str, filename: str, first: int, last: int, part: str = "",
            compression: int = 0) -> bytes:
    """The chunk's result; with a part file named, its entries are written there too (a share of a
    compact copy, on a folder that the client sees as well)."""
    ROOT = load(libraries)
    data = ROOT.analyse_chunk_for(run, filename, first, last, part, compression)
    view = data.data()
    view.reshape((data.size(),))
    # mostly empty bins: a cheap compression makes them small on the wire
    return zlib.compress(bytes(memoryview(view)), 1)
