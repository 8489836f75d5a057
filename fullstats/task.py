"""What a Dask worker runs for one chunk: the module's chunk analysis, its result as bytes. This
file travels to the workers by value, so they need the libraries but not this package."""

from __future__ import annotations

import os
import zlib


def analyse(libraries: list[str], filename: str, first: int, last: int, part: str = "", compression: int = 0) -> bytes:
    """The chunk's result; with a part file named, its entries are written there too (a share of a
    compact copy, on a folder that the client sees as well)."""
    import ROOT

    # a worker kept from a run of other sources would run their code under these names
    held = {os.path.basename(lib): lib for lib in str(ROOT.gSystem.GetLibraries()).split()}
    other = [held[os.path.basename(lib)] for lib in libraries if held.get(os.path.basename(lib), lib) != lib]
    if other:
        raise RuntimeError(f"this worker holds {other[0]}, another version of the module; restart the workers")
    loaded = [ROOT.gSystem.Load(lib) for lib in libraries]  # 1: loaded by an earlier task
    if any(status < 0 for status in loaded):
        raise RuntimeError(f"cannot load {libraries} on this worker")
    if 0 in loaded:
        ROOT.gROOT.SetBatch(True)
        # the framework's messages go straight to the error stream, as at the prompt
        ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
        ROOT.name_chunks_on_crash()
    ROOT.note_chunk(filename, first, last)
    result = ROOT.ChunkResult()
    if part:
        ROOT.slim_chunk(filename, first, last, part, compression, result)
    else:
        ROOT.analyse_chunk(filename, first, last, result)
    ROOT.note_chunk("", 0, 0)
    data = ROOT.chunk_to_bytes(result)
    view = data.data()
    view.reshape((data.size(),))
    # mostly empty bins: a cheap compression makes them small on the wire
    return zlib.compress(bytes(memoryview(view)), 1)
