"""What a Dask worker runs for one chunk: the module's chunk analysis, its result as bytes. This
file travels to the workers by value, so they need the libraries but not this package."""

from __future__ import annotations

import zlib


def analyse(libraries: list[str], filename: str, first: int, last: int, part: str = "", compression: int = 0) -> bytes:
    """The chunk's result; with a part file named, its entries are written there too (a share of a
    compact copy, on a folder that the client sees as well)."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    for lib in libraries:
        if ROOT.gSystem.Load(lib) < 0:
            raise RuntimeError(f"cannot load {lib} on this worker")
    # the worker's own event loop (its heartbeats, the next task, this result) runs while the
    # chunk is read
    ROOT.analyse_chunk.__release_gil__ = True
    ROOT.slim_chunk.__release_gil__ = True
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
