"""Executors of a run's chunks: the framework's thread pool, and a Dask cluster (local or at a
scheduler's address). Each yields (chunk index, ChunkResult) as chunks are done; none knows what
a chunk computes. A chunk that could not run at all comes back with its failure set."""

from __future__ import annotations

import os
import sys
import threading
import time
import zlib
from contextlib import contextmanager

from . import task
from .inputs import Chunk, InputFile

# How long the client waits for a lost scheduler to come back before it gives up the run.
SCHEDULER_GRACE_S = 20


class SchedulerLost(Exception):
    """The Dask scheduler went away during the run."""


def failed(ROOT, why: str):
    r = ROOT.ChunkResult()
    ROOT.start_chunk_result(r)
    r.failure = why
    return r


def pool_results(ROOT, files: list[InputFile], chunks: list[Chunk], threads: int, parts=None, compression: int = 0):
    """Runs the chunks on the framework's thread pool, from a thread of the command's own so
    that this one stays free to merge, show the progress and hear Ctrl-C. With `parts` (a file
    name per chunk), each chunk's entries are written there too, compressed with `compression`."""
    # the interpreter is used from this thread while the pool runs: its lock must be on first
    ROOT.ROOT.EnableThreadSafety()
    run = ROOT.PoolRun()
    for k, c in enumerate(chunks):
        ROOT.add_pool_chunk(run, files[c.file].name, c.first, c.last, parts[k] if parts else "", compression)
    ROOT.run_pool.__release_gil__ = True
    ROOT.next_pool_result.__release_gil__ = True
    worker = threading.Thread(target=ROOT.run_pool, args=(run, threads), name="fullstats-pool", daemon=True)
    worker.start()
    try:
        while True:
            result = ROOT.ChunkResult()
            k = ROOT.next_pool_result(run, 200, result)
            if k == -2:
                break
            if k >= 0:
                yield k, result
    finally:
        ROOT.stop_pool(run)  # those begun end within a chunk's time
        while worker.is_alive():
            worker.join(0.1)


@contextmanager
def dask_client(workers: int, scheduler: str | None, scratch: str):
    """A client of the given scheduler, or of a local cluster on 127.0.0.1 that ends with the run."""
    import logging

    from dask.distributed import Client, LocalCluster

    # the command reports every chunk that fails and a lost scheduler; Dask's own log lines (with
    # their tracebacks) would only repeat it
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    if scheduler:
        with Client(scheduler, timeout=30) as client:
            yield client
        return
    os.makedirs(scratch, exist_ok=True)
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, local_directory=scratch,
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        yield client


def dask_results(ROOT, client, files: list[InputFile], chunks: list[Chunk], libraries: list[str], parts=None,
                 compression: int = 0):
    """One task per chunk; results are taken as they arrive and their futures let go. A chunk
    whose worker died every time it was tried (the scheduler retries it elsewhere) comes back
    failed, naming the crash. With `parts`, as for the pool: the workers write them."""
    import asyncio

    import cloudpickle
    from dask.distributed import as_completed
    from distributed.comm import CommClosedError
    from distributed.scheduler import KilledWorker

    cloudpickle.register_pickle_by_value(task)
    keys = [f"fullstats-chunk-{k}-{os.getpid()}-{time.monotonic_ns()}" for k in range(len(chunks))]
    futures = client.map(task.analyse, [libraries] * len(chunks), [files[c.file].name for c in chunks],
                         [c.first for c in chunks], [c.last for c in chunks],
                         parts or [""] * len(chunks), [compression] * len(chunks), key=keys, pure=False)
    index = {key: k for k, key in enumerate(keys)}
    pending = as_completed(futures)
    del futures
    lost_since = None
    while not pending.is_empty():
        batch = pending.next_batch(block=False) if pending.has_ready() else []
        if not batch:
            if client.status != "running":
                lost_since = lost_since or time.monotonic()
                if time.monotonic() - lost_since > SCHEDULER_GRACE_S:
                    raise SchedulerLost(f"lost the Dask scheduler ({client.status})")
            else:
                lost_since = None
            time.sleep(0.05)
            continue
        for future in batch:
            k = index.pop(future.key)
            try:
                data = future.result()
            except KilledWorker as exc:
                yield k, failed(ROOT, f"the worker analysing it died every time it was tried (a crash?): {exc}")
                continue
            except (CommClosedError, asyncio.CancelledError) as exc:
                raise SchedulerLost(f"lost the Dask scheduler ({type(exc).__name__})") from None
            except Exception as exc:  # noqa: BLE001 - the task's own error, reported with its chunk
                if client.status != "running":
                    raise SchedulerLost(f"lost the Dask scheduler ({client.status})") from None
                yield k, failed(ROOT, f"{type(exc).__name__}: {exc}")
                continue
            finally:
                future.release()
            data = zlib.decompress(data)
            result = ROOT.ChunkResult()
            if not ROOT.chunk_from_bytes(data, len(data), result):
                result = failed(ROOT, "the worker's result did not read back")
            yield k, result


def progress_bar(show: bool, entries: int, chunks: int):
    """A bar on the error stream (a terminal only): events and chunks done, rate and time left."""
    if not show:
        return None
    from tqdm import tqdm

    return tqdm(total=entries, unit="ev", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                postfix=f"0/{chunks} chunks", mininterval=0.25)
