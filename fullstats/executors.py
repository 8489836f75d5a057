"""Executors of a run's chunks: the framework's thread pool, a Dask cluster (local or at a
scheduler's address), and the command's own thread. Each runs the chunks of a ChunkRun (the
module's C++ side, which merges them file by file where they arrive) and yields (file index,
FileResult) as files are whole; none knows what a chunk computes."""

from __future__ import annotations

import os
import sys
import threading
import time
import zlib
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from typing import Iterator, Protocol
from urllib.parse import urlsplit

from . import RunError, interrupt, say, witness
from .build import TOP

# How long the client waits for a lost scheduler to come back before it gives up the run.
SCHEDULER_GRACE_S = 20
POLL_MS = 200  # how often the command's thread looks up from waiting: progress and Ctrl-C
WAIT_WORKERS_S = 180  # the default of --wait-workers
SAY_WAITING_S = 5  # a cluster whose workers are still starting needs no line
LOOK_FOR_WORKERS_S = 1.0  # between asking the scheduler for its workers, to say those that left
BATCH_QUEUES = "squeue --me, condor_q or qstat shows them"


class Executor(Protocol):
    """What a run asks of an executor: Pool, Dask and Serial."""

    workers: int  # how many chunks it runs side by side, for the chunks' sizes

    def files(self, ROOT, run, progress) -> Iterator[tuple[int, object]]:
        """Runs the chunks of `run`, yields each file's (index, FileResult) as it is whole, and
        calls progress() between waits."""
        ...


class SchedulerLost(RunError):
    """The Dask scheduler went away during the run."""


class WorkersUnfit(RunError):
    """The Dask cluster cannot run the module's chunks: a worker (another version of the module,
    libraries that do not load) or the scheduler (tasks that it cannot read)."""


# Begins the error of a task that the scheduler could not unpickle: its environment's fault.
UNREADABLE_GRAPH = "Error during deserialization of the task graph"


class ByValue:
    """A function that pickles as cloudpickle's bytes of it: in a task graph Dask pickles it by
    reference otherwise, and the scheduler, which unpickles the graph, and the workers would need
    this package. On the other side it is the function itself."""

    def __init__(self, function):
        import cloudpickle

        self.function, self.data = function, cloudpickle.dumps(function)

    def __call__(self, *args):
        return self.function(*args)

    def __reduce__(self):
        import cloudpickle

        return cloudpickle.loads, (self.data,)


@dataclass(frozen=True)
class Taken:
    """What the command reads of a file's result, as Python values."""

    failure: str
    copy: str
    copy_error: str
    messages: list


def taken(ROOT, out) -> Taken:
    """The one way the command reads a FileResult while the pool runs (warm_up makes it once)."""
    return Taken(str(out.failure), str(out.copy), str(out.copy_error),
                 str(ROOT.vostrel_impl.message_lines(out.result)).splitlines())


class NoWorkers(RunError):
    """No Dask worker came within --wait-workers seconds, at the start or after all had left."""


class WorkersDied(RunError):
    """A chunk's workers all died running it, and nothing says that its file was the cause."""


@dataclass
class WorkerWait:
    """How long a run waits for Dask workers while it has none, and what it says meanwhile."""
    address: str
    patience: float = WAIT_WORKERS_S
    local: bool = False  # the command's own cluster, whose workers it starts itself
    between: object = lambda: None  # called while waiting: Ctrl-C
    checkpoint: str | None = None  # where the files done are kept, for the line that gives up
    since: float | None = None  # without workers since
    said: bool = False

    def look(self, workers: int, now: float, joined: bool) -> None:
        """`workers` connected now; raises NoWorkers once none has been for too long."""
        if workers:
            self.since, self.said = None, False
            return
        self.since = self.since if self.since is not None else now
        if not self.said and now - self.since >= SAY_WAITING_S:
            say(f"waiting for workers at {self.address}" + ("" if self.local else f": {self.none_yet(joined)}"))
            self.said = True
        if now - self.since >= self.patience:
            raise NoWorkers(self.gone(joined))

    @staticmethod
    def none_yet(joined: bool) -> str:
        what = "every worker has left" if joined else "no worker has joined yet"
        return f"{what}; workers that come as batch jobs start once their jobs run ({BATCH_QUEUES})"

    def gone(self, joined: bool) -> str:
        within = f"within {self.patience:g} s (--wait-workers)"
        if self.local:
            return (f"the local Dask cluster at {self.address} has no worker left, and none came back {within}: "
                    "its workers died (see that the machine has memory to spare), or run on the pool with --threads")
        what = "every Dask worker left the scheduler" if joined else "no Dask worker joined the scheduler"
        kept = (f"; the files done are kept in --checkpoint {self.checkpoint}: run the same command again once "
                "workers are there") if self.checkpoint else ""
        host = urlsplit(self.address).hostname or ""
        if host not in ("127.0.0.1", "localhost", "::1"):
            return (f"{what} at {self.address}, and none came {within}; see that the workers' batch jobs run "
                    f"({BATCH_QUEUES}: a job asking for more than a node has waits for ever), or start workers on "
                    f"the nodes as docs/batch.md shows{kept}")
        # the recipe's line (docs/fullstats.md)
        start = (f"{TOP / '.venv' / 'bin' / 'dask'} worker {self.address} --host {host} --no-dashboard "
                 f"--dashboard-address {host}:0")
        return f"{what} at {self.address}, and none came {within}; start workers with: {start}{kept}"

    def until_ready(self, client) -> None:
        """Returns once the scheduler has a worker."""
        while True:
            self.look(connected(client), time.monotonic(), joined=False)
            if self.since is None:
                return
            self.between()
            time.sleep(0.1)


def connected(client) -> int:
    """The worker threads at the scheduler now; a scheduler that does not answer counts as none."""
    return threads_of(roster(client) or {})


def threads_of(workers: dict) -> int:
    """The threads of the workers of a roster."""
    return sum(threads for _, threads in workers.values())


def roster(client) -> dict[str, tuple[str, int]] | None:
    """Each worker at the scheduler now: its address, with its name and threads; None from a
    scheduler that does not answer."""
    try:
        return {address: (str(w.get("name", address)), int(w.get("nthreads", 0)))
                for address, w in client.scheduler_info(n_workers=-1)["workers"].items()}
    except Exception:  # noqa: BLE001 - a lost scheduler is told apart by the client's status
        return None


def say_left(before: dict, now: dict) -> None:
    """A line for each worker that has left since `before`: its chunks go to the others."""
    for address in before.keys() - now.keys():
        name = before[address][0]
        named = "" if name == address else f" ({name})"
        say(f"the Dask worker {address}{named} left; the chunks it held run again on the others")


def warm_up(ROOT) -> None:
    """Every call that the command's threads make while the pool runs, made once before on this
    thread: the binding's first call of a function builds its wrapper with the framework's error
    level set to kFatal and then put back, unlocked, so one made while the pool reads would drop the
    pool's error messages or leave the level at kFatal for the rest of the run."""
    run, out, total = ROOT.vostrel_impl.ChunkRun(), ROOT.vostrel_impl.FileResult(), ROOT.vostrel_impl.ChunkResult()
    ROOT.vostrel_impl.start_chunk_result(total)
    ROOT.vostrel_impl.start_chunk_result(out.result)
    ROOT.vostrel_impl.start_run(run)
    ROOT.vostrel_impl.run_pool(run, 1)  # no chunks: the pool's own thread then calls it without building anything
    ROOT.vostrel_impl.next_file_result(run, 0, out)
    ROOT.vostrel_impl.merge_chunk(total, out.result)
    taken(ROOT, out)
    out.result.cuts[0] += 0
    int(out.result.cuts[0])
    ROOT.vostrel_impl.run_progress(run), ROOT.vostrel_impl.run_chunks_done(run)
    str(ROOT.vostrel_impl.made_copies(run))
    ROOT.vostrel_impl.run_settled(run)
    ROOT.vostrel_impl.stop_run(run)


def file_results(ROOT, run, between):
    """The files' results as they come, one FileResult object refilled each time (no object per
    file is made or deleted); `between()` is called between waits."""
    out = ROOT.vostrel_impl.FileResult()
    while True:
        k = ROOT.vostrel_impl.next_file_result(run, POLL_MS, out)
        if k == -2:
            return
        if k >= 0:
            yield int(k), out
        between()


class Pool:
    """The framework's thread pool, run from a thread of the command's own so that this one stays
    free to show the progress and hear Ctrl-C."""

    def __init__(self, threads: int):
        self.workers = threads

    def files(self, ROOT, run, progress):
        warm_up(ROOT)
        ROOT.vostrel_impl.run_pool.__release_gil__ = True
        ROOT.vostrel_impl.next_file_result.__release_gil__ = True
        ROOT.vostrel_impl.start_run(run)
        worker = threading.Thread(target=ROOT.vostrel_impl.run_pool, args=(run, self.workers), name="fullstats-pool",
                                  daemon=True)
        worker.start()
        try:
            yield from file_results(ROOT, run, progress)
        except BaseException:  # a failed file, Ctrl-C, or the generator closed by either
            ROOT.vostrel_impl.stop_run(run)  # those begun end within a chunk's time
            # but not those reading a remote file, whose lost server may hold a read for minutes:
            # they write nothing, and the command exits without them (its os._exit runs no
            # destructor that they could race), the run object kept alive by their thread
            while worker.is_alive() and not ROOT.vostrel_impl.run_settled(run):
                worker.join(0.1)
            raise
        # every file is in: the lanes are on their way out, and the results are written after them
        while worker.is_alive():
            worker.join(0.1)


@contextmanager
def dask_client(workers: int, scheduler: str | None, scratch: str, ctrl_c=None):
    """A client of the given scheduler, or of a local cluster on 127.0.0.1 that ends with the run;
    `ctrl_c` (an interrupt.CtrlC) ends it at once."""
    import logging
    import multiprocessing
    import multiprocessing.spawn

    from dask.distributed import Client, LocalCluster

    # the command reports every chunk that fails and a lost scheduler; Dask's own log lines (with
    # their tracebacks) would only repeat it
    for name in ["distributed", *logging.root.manager.loggerDict]:
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
    import dask

    with ExitStack() as stack:
        if scheduler:
            client = stack.enter_context(Client(scheduler, timeout=30))
        else:
            os.makedirs(scratch, exist_ok=True)
            # glibc's own trimming rather than Dask's low threshold: each chunk allocates and frees its
            # record and baskets, and the workers ran 2 to 6 % faster without it (3 runs side by side)
            trim = "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_"
            stack.enter_context(dask.config.set({trim: None}))
            stack.callback(multiprocessing.set_executable, multiprocessing.spawn.get_executable())
            multiprocessing.set_executable(interrupt.deaf_python(scratch))
            interrupt.start_resource_tracker()
            # the scheduler's HTTP endpoints (no dashboard) on a port of their own: Dask's 8787,
            # when taken, gave a warning about a cluster that nobody asked for
            cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                       host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                                       scheduler_kwargs={"dashboard": False},
                                                       local_directory=scratch, silence_logs=logging.CRITICAL))
            client = stack.enter_context(Client(cluster))
            if ctrl_c:
                stack.callback(ctrl_c.drop, ctrl_c.on_end(lambda: hush(cluster), before_kill=True))
        try:
            yield client
        except KeyboardInterrupt:
            # an interrupted run ends its processes at once: closed politely, a cluster takes its time,
            # and workers still starting fail aloud
            stack.pop_all()
            ctrl_c.kill() if ctrl_c else interrupt.kill_children()
            raise


def hush(cluster) -> None:
    """The local cluster's nannies (objects of this process) start no worker again once theirs is
    killed: one started as the command ends would fail aloud. A worker that a nanny is starting
    at that moment would too, on finding the command gone: it runs `true` instead."""
    import multiprocessing
    import shutil

    from distributed.core import Status

    for nanny in list(cluster.workers.values()):
        nanny.status = Status.closing
    multiprocessing.set_executable(shutil.which("true") or "/bin/true")


class Dask:
    """One task per chunk on a Dask cluster; each result comes back as bytes, goes straight to the
    run's C++ side and its future is let go. The run waits for workers while it has none. A chunk
    whose workers all died running it (the scheduler retries it elsewhere) fails its file only when
    it crashes a process of its own here too; otherwise the run fails."""

    def __init__(self, client, libraries: list[str], wait: WorkerWait):
        import cloudpickle

        from . import task

        cloudpickle.register_pickle_by_value(task)
        self.client = client
        self.libraries = libraries
        self.wait = wait
        self.crashing: dict[str, str] = {}  # file: why, once a chunk of it has crashed a process here
        wait.until_ready(client)  # the chunks are sized by the workers there are
        self.seen = roster(client) or {}  # from here on, a worker that leaves is said
        self.workers = max(1, threads_of(self.seen))
        try:
            client.register_plugin(task.Loader(libraries), name=task.PLUGIN)
        except OSError:
            pass  # a worker lost as it joined: the others and those that come later load as they take a chunk

    def files(self, ROOT, run, progress):
        import asyncio

        import cloudpickle
        from dask.distributed import as_completed

        from . import task
        from distributed.comm import CommClosedError
        from distributed.scheduler import KilledWorker

        cloudpickle.register_pickle_by_value(task)
        client = self.client
        stamp = f"{os.getpid()}-{time.monotonic_ns()}"  # a worker's open file is kept for this run only
        keys = [f"fullstats-chunk-{k}-{stamp}" for k in range(int(run.chunks.size()))]
        analyse = ByValue(task.analyse)
        futures = [client.submit(analyse, self.libraries, *task.fields(ROOT.vostrel_impl.chunk_job(run, k, stamp)),
                                 key=key, pure=False) for k, key in enumerate(keys)]
        index = {key: k for k, key in enumerate(keys)}
        pending = as_completed(futures)
        del futures
        ROOT.vostrel_impl.start_run(run)
        lost_since = None
        looked, workers = time.monotonic(), self.seen
        try:
            while True:
                for found in drain(ROOT, run):
                    yield found
                if pending.is_empty():
                    break
                batch = pending.next_batch(block=False) if pending.has_ready() else []
                looking = client.status == "running" and time.monotonic() - looked >= LOOK_FOR_WORKERS_S
                if looking:  # results coming or not: a worker that left is said
                    now = roster(client)
                    if now is not None:
                        say_left(workers, now)
                    workers, looked = now or {}, time.monotonic()
                if not batch:
                    if client.status != "running":
                        lost_since = lost_since or time.monotonic()
                        if time.monotonic() - lost_since > SCHEDULER_GRACE_S:
                            raise SchedulerLost(f"lost the Dask scheduler ({client.status})")
                    else:
                        lost_since = None
                        if looking:
                            self.wait.look(threads_of(workers), time.monotonic(), joined=True)
                    progress()
                    time.sleep(0.05)
                    continue
                for future in batch:
                    k = index.pop(future.key)
                    try:
                        data = future.result()
                    except KilledWorker:
                        ROOT.vostrel_impl.deliver_chunk_failure(run, k, self.killed(chunk_of(run, k), progress))
                        continue
                    except (CommClosedError, asyncio.CancelledError) as exc:
                        raise SchedulerLost(f"lost the Dask scheduler ({type(exc).__name__})") from None
                    except Exception as exc:  # noqa: BLE001 - the task's own error, reported with its chunk
                        if client.status != "running":
                            raise SchedulerLost(f"lost the Dask scheduler ({client.status})") from None
                        if str(exc).startswith(task.UNFIT):
                            raise WorkersUnfit(str(exc)) from None
                        if str(exc).startswith(UNREADABLE_GRAPH):
                            raise WorkersUnfit(f"the Dask scheduler at {client.scheduler.address} cannot read the "
                                               f"run's tasks ({unpickling_error(exc)}): start it in this checkout's "
                                               "environment (.venv/bin/dask scheduler)") from None
                        ROOT.vostrel_impl.deliver_chunk_failure(run, k, f"{type(exc).__name__}: {exc}")
                        continue
                    finally:
                        future.release()
                    deliver(ROOT, run, k, zlib.decompress(data), "a Dask worker")
                progress()
        finally:
            ROOT.vostrel_impl.stop_run(run)

    def killed(self, chunk: tuple, between) -> str:
        """Why a chunk (its file, first entry and end) whose workers all died running it fails its
        file, when the file is the cause: the chunk crashes a process of its own here too.
        Otherwise the run fails (WorkersDied)."""
        filename, first, end = chunk
        if filename in self.crashing:  # its other chunks would only say it again
            return self.crashing[filename]
        blame, seen = witness.verdict(filename, first, end, self.libraries, between)
        if blame == "file":
            self.crashing[filename] = seen
            return seen
        raise WorkersDied(f"a Dask worker died running {filename}, entries {first} to {end - 1}, every time the "
                          f"scheduler tried it; {seen}: the workers were ended from outside (out of memory, a batch "
                          "system's time or memory limit, their node lost), so no file is blamed; see the workers' "
                          "logs and limits, then run again (with --checkpoint the files done are kept)")


def unpickling_error(exc: BaseException) -> str:
    """The scheduler's own words under Dask's general ones, when they came along."""
    cause = exc.__cause__
    return f"{type(cause).__name__}: {cause}" if cause else str(exc).split(".")[0]


class Serial:
    """Every chunk on the command's own thread, one after another, by the call that a Dask worker
    makes for it: for a debugger (the chunk runs where it stops), and a run with no thread or
    process besides the command's."""

    workers = 1

    def files(self, ROOT, run, progress):
        from . import task

        stamp = f"{os.getpid()}-{time.monotonic_ns()}"  # the reader kept between chunks, for this run
        ROOT.vostrel_impl.start_run(run)
        try:
            yield from drain(ROOT, run)  # files without chunks
            for k in range(int(run.chunks.size())):
                data = task.raw_bytes(ROOT.vostrel_impl.analyse_chunk_for(ROOT.vostrel_impl.chunk_job(run, k, stamp)))
                deliver(ROOT, run, k, data, "this process")
                yield from drain(ROOT, run)
                progress()
        finally:
            ROOT.vostrel_impl.stop_run(run)


def chunk_of(run, k: int) -> tuple[str, int, int]:
    """Chunk k of the run: its file, first entry and end."""
    c = run.chunks[k]
    return str(run.files[c.file].name), int(c.first), int(c.last)


def deliver(ROOT, run, k: int, data: bytes, made_by: str) -> None:
    """A chunk's result handed to the run. One that does not read back was made for another run
    (another build of the module, other variations): the run's fault, never its file's."""
    if not ROOT.vostrel_impl.deliver_chunk_bytes(run, k, data, len(data)):
        filename, first, end = chunk_of(run, k)
        raise WorkersUnfit(f"the result of {filename}, entries {first} to {end - 1}, made by {made_by}, does not "
                           "read back here: it was made by another build of the module or for other variations; no "
                           "file is blamed")


def drain(ROOT, run):
    """The files made whole so far, without waiting."""
    out = ROOT.vostrel_impl.FileResult()
    while (k := ROOT.vostrel_impl.next_file_result(run, 0, out)) >= 0:
        yield int(k), out


def progress_bar(show: bool, entries: int, chunks: int):
    """A bar on the error stream (a terminal only): events and chunks done, rate and time left."""
    if not show:
        return None
    from tqdm import tqdm

    return tqdm(total=entries, unit="ev", unit_scale=True, file=sys.stderr, dynamic_ncols=True,
                postfix=f"0/{chunks} chunks", mininterval=0.25)
