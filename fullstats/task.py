"""What a Dask worker runs: the module's libraries loaded as it joins, then for each chunk the
module's chunk analysis, its result as bytes. This file travels to the workers by value, so they
need the libraries but not this package."""

from __future__ import annotations

import os
import socket
import threading
import time

from distributed import WorkerPlugin, get_worker

PLUGIN = "fullstats-loader"
# Begins the message of a task that failed for its worker, not for its file: the client stops the
# run with it instead of blaming the chunk's file.
UNFIT = "a worker cannot run the module: "
# Begins the message of a task whose worker cannot open a local input: the command looks at the
# file again before it blames the file or the worker.
UNSEEN = "a worker cannot see an input: "
JOIN_S = 60  # how long a worker's loader waits for it to join before it loads all the same
# Where a batch system names the job that a process runs in.
JOB_IDS = {"SLURM_JOB_ID": "SLURM job", "PBS_JOBID": "PBS job", "LSB_JOBID": "LSF job"}


def foreign_library(ROOT, libraries: list[str]) -> str | None:
    """A library of another version of the module that this worker holds under the same name."""
    held = {os.path.basename(lib): lib for lib in str(ROOT.gSystem.GetLibraries()).split()}
    other = [held[os.path.basename(lib)] for lib in libraries if held.get(os.path.basename(lib), lib) != lib]
    return other[0] if other else None


def load(libraries: list[str], worker: str):
    """The libraries loaded once per worker process, the framework made safe for the worker's
    threads, its messages going straight to the error stream as at the prompt (never through
    Python), and the chunk call made once, so that tasks on several threads at once never reach
    the interpreter; the call runs without Python's lock."""
    import warnings

    # this file travels alone: fullstats.hush_wheel_warning, for the worker's log
    warnings.filterwarnings("ignore", message=r"(?s).*alpha stage", category=UserWarning)
    try:
        import ROOT
    except Exception as exc:  # noqa: BLE001 - a worker's environment, not a file
        raise RuntimeError(f"{UNFIT}{worker} cannot import ROOT ({type(exc).__name__}: {exc})") from None

    if getattr(ROOT, "_fullstats_loaded", None) == libraries:  # a chunk asks no more of the framework
        return ROOT
    other = foreign_library(ROOT, libraries)
    if other:
        raise RuntimeError(f"{UNFIT}{worker} holds {other}, another version of the module; restart the workers")
    ROOT.ROOT.EnableThreadSafety()
    for lib in libraries:
        if ROOT.gSystem.Load(lib) < 0:  # 1: loaded before
            raise RuntimeError(f"{UNFIT}{worker} cannot load {lib} ({loader_error(lib)})")
    ROOT.gROOT.SetBatch(True)
    ROOT.vostrel_impl.hide_credentials_in_messages()  # straight to the error stream, as at the prompt
    ROOT.vostrel_impl.name_chunks_on_crash(False)  # a worker's threads are all lanes
    ROOT.vostrel_impl.analyse_chunk_zipped.__release_gil__ = True
    raw_bytes(ROOT.vostrel_impl.analyse_chunk_zipped(job(ROOT, "", "", 0, -1)))  # no such range: nothing is opened
    ROOT._fullstats_loaded = list(libraries)
    return ROOT


def loader_error(lib: str) -> str:
    """The system loader's own words on a library that the framework would not load."""
    import ctypes

    if not os.path.exists(lib):
        return "no such file: is the checkout on a file system that this node sees?"
    try:
        ctypes.CDLL(lib, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
    except OSError as exc:
        return str(exc)
    return "the framework refused it; see the worker's log"


def who(worker) -> str:
    """A worker as the run names it: its address, and its name when it has one of its own (a
    batch job's)."""
    return named(worker.address, str(worker.name))


def named(address: str, name: str) -> str:
    return address if name == address else f"{address} ({name})"


def where() -> str:
    """The node this process runs on, and its batch job when it runs in one."""
    job = next((f", {what} {os.environ[name]}" for name, what in JOB_IDS.items() if os.environ.get(name)), "")
    return f"node {socket.gethostname()}{job}"


def sees(loader, worker, run: str, filename: str) -> None:
    """Raises when this worker cannot open the local input `filename`, naming the worker, its node
    and job; looked at once per file and run."""
    if loader.seen[0] != run:
        loader.seen = (run, set())
    if filename in loader.seen[1]:
        return
    try:  # not blocking on what is no file
        os.close(os.open(filename, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
    except OSError as exc:
        raise RuntimeError(f"{UNSEEN}{who(worker)}, on {where()}, cannot open {filename} ({exc.strerror})") from None
    loader.seen[1].add(filename)


def fields(job) -> tuple:
    """A chunk's job (the engine's ChunkJob, made from the run's plan) as the plain values that a
    task carries to a worker, which makes the same job of them (job())."""
    return (str(job.run_key), str(job.filename), int(job.chunk.first), int(job.chunk.last), str(job.chunk.part),
            int(job.compression), str(job.variations))


def job(ROOT, run: str, filename: str, first: int, last: int, part: str = "", compression: int = 0,
        variations: str = ""):
    j = ROOT.vostrel_impl.ChunkJob()
    j.run_key, j.filename, j.compression, j.variations = run, filename, compression, variations
    j.chunk.first, j.chunk.last, j.chunk.part = first, last, part
    return j


def raw_bytes(data) -> bytes:
    view = data.data()
    view.reshape((data.size(),))
    return bytes(memoryview(view))


class Loader(WorkerPlugin):
    """Loads the libraries on every worker as it starts or joins the cluster, on a thread of its
    own, before its first chunk: the worker joins at once, and one lost while it loads is one
    lost mid-run (its nanny starts another), not a cluster that fails to start. Its lock keeps a
    worker's threads from loading side by side, and the first chunk waits for it."""

    name = PLUGIN  # given to a worker as it starts, it is found under this name too

    def __init__(self, libraries: list[str]):
        self.libraries = libraries

    def setup(self, worker):
        self.lock = threading.Lock()
        self.seen = ("", set())  # the inputs of a run that this worker has opened
        self.lock.acquire()  # held from here: a chunk that comes first waits for the load
        self.loading = threading.Thread(target=self.load, args=(worker,), name="fullstats-loader", daemon=True)
        self.loading.start()

    def teardown(self, worker):
        # a worker that closes (a run that failed before its first chunk) waits for its load: ended
        # by Python's exit in the framework's code, the thread took the process down, aloud
        self.loading.join(JOIN_S)

    def load(self, worker) -> None:
        from distributed.core import Status

        try:
            # once the worker has joined: its nanny's start is over, and the framework's start,
            # which holds Python's lock, no longer holds up the worker's
            deadline = time.monotonic() + JOIN_S
            while worker.status not in (Status.running, Status.closing, Status.closed) \
                    and time.monotonic() < deadline:
                time.sleep(0.01)
            load(self.libraries, who(worker))
        except Exception:  # noqa: BLE001 - the worker's chunks try again and say why
            pass
        finally:
            self.lock.release()

    def __getstate__(self):
        return {"libraries": self.libraries}


def analyse(libraries: list[str], run: str, filename: str, first: int, last: int, part: str = "",
            compression: int = 0, variations: str = "", local: bool = False) -> bytes:
    """The chunk's result; with a part file named, its entries are written there too (a share of a
    compact copy, on a folder that the client sees as well). A `local` file that this worker
    cannot open fails the task (UNSEEN), not the chunk: the command tells whose fault it is."""
    worker = get_worker()
    loader = worker.plugins.get(PLUGIN)
    if loader is None or not hasattr(loader, "lock"):
        raise RuntimeError(f"{UNFIT}{who(worker)} has not loaded the module (no {PLUGIN})")
    with loader.lock:
        ROOT = load(libraries, who(worker))
        if local:
            sees(loader, worker, run, filename)
    return raw_bytes(ROOT.vostrel_impl.analyse_chunk_zipped(job(ROOT, run, filename, first, last, part, compression,
                                                                variations)))
