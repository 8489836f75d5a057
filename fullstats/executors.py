"""The Dask executor of a run's chunks, on a local cluster or at a scheduler's address: the
engine's run (fullstats/engine/run.h) plans the chunks and merges their results file by file; this
schedules them as tasks, hands each result back as it comes, and says what became of the workers.
It knows nothing of what a chunk computes."""

from __future__ import annotations

import os
import re
import shutil
import time
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from urllib.parse import urlsplit

from . import RunError, credentials, interrupt, say, witness
from .build import TOP

# How long the client waits for a lost scheduler to come back before it gives up the run.
SCHEDULER_GRACE_S = 20
WAIT_WORKERS_S = 180  # the default of --wait-workers
SAY_WAITING_S = 5  # a cluster whose workers are still starting needs no line
LOOK_FOR_WORKERS_S = 1.0  # between asking the scheduler for its workers, to say those that left
LOOK_S = 5  # how long a look at the scheduler's workers may take: one busy or stopped is not waited for
UNANSWERED_S = 10  # a scheduler that has not answered for this long is said
LOAD_S = 30  # how long the workers there may take to load the libraries before the run goes on without waiting
SPAWN_S = 3  # the longest that a run's own start waits for its local cluster's processes to be started
SILENCE_S = 30  # without a chunk's result this long the run says what it waits for, again as the silence doubles
BATCH_QUEUES = "squeue --me, condor_q or qstat shows them"
SLURM_WORKER = re.compile(r"slurm-job-(\d+)")  # the name of a worker that examples/batch-worker.sh starts


class Stopped(Exception):
    """The run said stop (Ctrl-C, a file that fails it): the executor returns at once, and the run
    says why."""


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
    tls: str = ""  # the options that give a worker the run's credentials, for the line that gives up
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
        kept = kept_in(self.checkpoint, " once workers are there")
        host = urlsplit(self.address).hostname or ""
        if host not in ("127.0.0.1", "localhost", "::1"):
            return (f"{what} at {self.address}, and none came {within}; see that the workers' batch jobs run "
                    f"({BATCH_QUEUES}: a job asking for more than a node has waits for ever), or start workers on "
                    f"the nodes as docs/batch.md shows{kept}")
        # the recipe's line (docs/fullstats.md)
        start = (f"{TOP / '.venv' / 'bin' / 'dask'} worker {self.address} --host {host} --no-dashboard "
                 f"--dashboard-address {host}:0{self.tls}")
        return f"{what} at {self.address}, and none came {within}; start workers with: {start}{kept}"

    def until_ready(self, client) -> None:
        """Returns once the scheduler has a worker."""
        while True:
            self.look(connected(client), time.monotonic(), joined=False)
            if self.since is None:
                return
            self.between()
            time.sleep(0.1)


def kept_in(checkpoint: str | None, when: str = "") -> str:
    """What a run that gives up says of its checkpoint, if it has one."""
    return f"; the files done are kept in --checkpoint {checkpoint}: run the same command again{when}" \
        if checkpoint else ""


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
        info = client.sync(client.scheduler.identity, n_workers=-1, callback_timeout=LOOK_S)
        return {address: (str(w.get("name", address)), int(w.get("nthreads", 0)))
                for address, w in info["workers"].items()}
    except Exception:  # noqa: BLE001 - a lost scheduler is told apart by the client's status
        return None


def say_left(before: dict, now: dict) -> None:
    """A line for each worker that has left since `before`: its chunks go to the others, or wait
    for one to join."""
    from .task import named

    for address in before.keys() - now.keys():
        again = "on the others" if now else "once a worker joins: none is left"
        say(f"the Dask worker {named(address, before[address][0])} left; the chunks it held run again {again}")


def say_jobs_staying(workers: dict | None) -> None:
    """At the end of a run on a scheduler of the user's: the batch jobs whose workers stay there,
    idle, holding their cores, and how to end them."""
    jobs = sorted({m[1] for name, _ in (workers or {}).values() if (m := SLURM_WORKER.fullmatch(name))}, key=int)
    if jobs:
        say(f"SLURM jobs whose Dask workers stay at the scheduler, idle, holding their cores until their lifetime "
            f"ends: {', '.join(jobs)}; give them the next run, or end them with scancel {' '.join(jobs)}")


def workers_text(workers: dict) -> str:
    """The workers of a roster, for a line: how many, their threads, the names of the first few."""
    names = [name for name, _ in workers.values()]
    shown = ", ".join(names[:4]) + (", ..." if len(names) > 4 else "")
    return (f"{len(names)} Dask worker{'s' if len(names) != 1 else ''} ({shown}; "
            f"{threads_of(workers)} thread{'s' if threads_of(workers) != 1 else ''})")


@dataclass
class Watch:
    """What a run sees of its cluster while its chunks run, looked at once a second on this
    command's own clock: the workers that leave, a scheduler that stops answering, a silence of
    the results, each said as it comes; and the wait for workers, which gives up by
    --wait-workers."""
    wait: WorkerWait
    address: str
    chunks: int
    workers: dict
    now: float
    looked: float = 0.0
    answered: float = 0.0  # the scheduler's last answer
    arrived: float = 0.0  # the last chunk's result
    silence: float = SILENCE_S  # the silence that the next line waits for
    unanswered: bool = False  # said so

    def __post_init__(self):
        self.looked = self.answered = self.arrived = self.now

    def due(self, now: float) -> bool:
        return now - self.looked >= LOOK_FOR_WORKERS_S

    def look(self, workers: dict | None, asked: float, left: int, idle: bool) -> None:
        """`workers`, the roster asked for at `asked` (None: no answer), with `left` chunks to
        come; `idle`, no result came since the last look. Raises NoWorkers or SchedulerLost once
        either has been missing for --wait-workers seconds."""
        now = time.monotonic()
        self.looked = now
        if workers is None:
            if not self.unanswered and now - self.answered >= UNANSWERED_S:
                say(f"the Dask scheduler at {self.address} has not answered for {now - self.answered:.0f} s; "
                    f"waiting for it (--wait-workers {self.wait.patience:g})")
                self.unanswered = True
            if now - self.answered >= self.wait.patience:
                raise SchedulerLost(f"the Dask scheduler at {self.address} has not answered for "
                                    f"{now - self.answered:.0f} s (--wait-workers): it is stopped or overloaded; no "
                                    f"file is blamed{kept_in(self.wait.checkpoint)}")
        else:
            if self.unanswered:
                say(f"the Dask scheduler at {self.address} answers again")
            self.answered, self.unanswered = now, False
            say_left(self.workers, workers)
            self.workers = workers
        self.say_silence(now, left)
        if idle and workers is not None:
            # from when the scheduler was asked, not when it answered: a slow answer adds nothing
            self.wait.look(threads_of(workers), asked, joined=True)

    def came(self, now: float) -> None:
        self.arrived, self.silence = now, SILENCE_S

    def say_silence(self, now: float, left: int) -> None:
        quiet = now - self.arrived
        if quiet < self.silence:
            return
        self.silence *= 2
        if self.unanswered:
            whom = f"the Dask scheduler at {self.address}, which has not answered for {now - self.answered:.0f} s"
        elif threads_of(self.workers):
            whom = f"{workers_text(self.workers)} at {self.address}"
        else:
            whom = f"a Dask worker to join {self.address}: none is there"
        say(f"no chunk's result for {quiet:.0f} s; waiting for {left} of {self.chunks} chunks from {whom}")


@contextmanager
def dask_client(workers: int, scheduler: str | None, scratch: str, ctrl_c=None, security=None, plugins=()):
    """A client of the given scheduler (reached with `security`, its credentials), or of a local
    cluster on 127.0.0.1 that ends with the run, whose workers set up `plugins` as they start;
    `ctrl_c` (an interrupt.CtrlC) ends it at once. The local cluster takes only this command: TLS
    with temporary credentials that live in its processes alone, both ways (a client or worker
    without them is refused at the handshake), and no HTTP endpoint."""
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

    own = None
    with ExitStack() as stack:
        if scheduler:
            client = stack.enter_context(Client(scheduler, timeout=30, security=security))
        else:
            from distributed import Security

            own = stack.enter_context(own_folder(scratch, ctrl_c))
            stack.enter_context(dask.config.set({"distributed.scheduler.http.routes": [],
                                                 "distributed.worker.http.routes": []}))
            # glibc's own trimming rather than Dask's low threshold: each chunk allocates and frees its
            # record and baskets, and the workers ran 2 to 6 % faster without it (3 runs side by side)
            trim = "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_"
            stack.enter_context(dask.config.set({trim: None}))
            stack.callback(multiprocessing.set_executable, multiprocessing.spawn.get_executable())
            multiprocessing.set_executable(stack.enter_context(interrupt.deaf_python(own)))
            started = {}  # the cluster, once there: an end before then still keeps its workers from starting
            if ctrl_c:
                stack.callback(ctrl_c.drop, ctrl_c.on_end(lambda: hush(started.get("cluster")), before_kill=True))
            interrupt.start_resource_tracker()
            # the scheduler's HTTP endpoints (no dashboard) on a port of their own: Dask's 8787,
            # when taken, gave a warning about a cluster that nobody asked for
            cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                       host="127.0.0.1", protocol="tls://",
                                                       security=Security.temporary(),
                                                       dashboard_address="127.0.0.1:0",
                                                       scheduler_kwargs={"dashboard": False},
                                                       local_directory=own, silence_logs=logging.CRITICAL,
                                                       plugins=set(plugins)))
            started["cluster"] = cluster
            # closed, not left as a context: that resets what the thread that made it set, and an
            # early cluster is made on a thread of its own
            client = Client(cluster)
            stack.callback(client.close)
        try:
            yield client
        except KeyboardInterrupt:
            # an interrupted run ends its processes at once: closed politely, a cluster takes its time
            # (minutes, once its workers are killed), and workers still starting fail aloud
            stack.pop_all()
            ctrl_c.kill() if ctrl_c else interrupt.kill_children()
            if own:
                remove_own(own)
            raise


@contextmanager
def own_folder(scratch: str, ctrl_c=None):
    """A fresh folder (mode 0700) of this run's own in `scratch`, which others may share: what the
    local cluster runs and writes lies there, where nobody else can plant or swap it; removed with
    the cluster."""
    import tempfile

    os.makedirs(scratch, exist_ok=True)
    own = tempfile.mkdtemp(prefix="fullstats-", dir=scratch)
    fd = os.open(own, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    # reached through this process's descriptor: renaming the folder or putting another in its
    # place, which a scratch open to all allows, changes nothing of where the cluster writes
    reached = f"/proc/{os.getpid()}/fd/{fd}"
    handle = ctrl_c.on_end(lambda: remove_own(reached)) if ctrl_c else None
    try:
        st = os.fstat(fd)
        if st.st_uid != os.geteuid() or st.st_mode & 0o077:
            raise RunError(f"--dask-scratch {scratch}: the run's own folder {own} was swapped for another's as it "
                           "was made")
        yield reached
    finally:
        remove_own(reached)
        os.close(fd)
        if ctrl_c:
            ctrl_c.drop(handle)


def remove_own(reached: str) -> None:
    """The run's own folder, wherever it is now, removed with what it holds."""
    shutil.rmtree(os.path.realpath(reached), ignore_errors=True)


def hush(cluster) -> None:
    """The local cluster's nannies (objects of this process) start no worker again once theirs is
    killed: one started as the command ends would fail aloud. A worker that a nanny is starting
    at that moment (or a cluster still starting, None here) would too, on finding the command
    gone: it runs `true` instead."""
    import multiprocessing
    import shutil

    from distributed.core import Status

    multiprocessing.set_executable(shutil.which("true") or "/bin/true")
    for nanny in list(cluster.workers.values()) if cluster is not None else []:
        nanny.status = Status.closing


class EarlyCluster:
    """The run's local cluster, started on a thread of its own as the command starts: its workers
    start, join, and import the framework and load the libraries (the loader, given to them as
    they start) while this process starts its own and checks the inputs; the run then waits only for what is
    still missing (`ready`). Left while it starts because the run was stopped, its processes are
    ended at once."""

    def __init__(self, workers: int, scratch: str, libraries: list[str], ctrl_c):
        import threading

        self.ctrl_c, self.done, self.workers = ctrl_c, threading.Event(), workers
        self.stack, self.client, self.error = ExitStack(), None, None
        threading.Thread(target=self._start, args=(workers, scratch, libraries), name="fullstats-cluster",
                         daemon=True).start()

    def _start(self, workers: int, scratch: str, libraries: list[str]) -> None:
        try:
            from . import task  # Dask's import, on this thread too

            self.client = self.stack.enter_context(dask_client(workers, None, scratch, self.ctrl_c,
                                                               plugins=(task.Loader(libraries),)))
        except RunError as exc:  # said by the run once it needs the cluster
            self.error = exc
        except Exception as exc:  # noqa: BLE001 - Dask's own words on it, said the same way
            self.error = RunError(f"the local Dask cluster did not start ({type(exc).__name__}: {exc}): see that "
                                  "the machine has memory and processes to spare and that Dask's configuration "
                                  "(distributed.worker.*) suits it, or run on the pool with --threads")
        except BaseException as exc:  # noqa: BLE001 - raised again where the run waits for the cluster
            self.error = exc
        finally:
            # what the failed start left (the queues of its worker processes, with their semaphores)
            # freed now: the process ends without Python's exit, and Python's resource tracker would
            # say each one it frees
            if self.error is not None:
                import gc

                gc.collect()
            self.done.set()

    def spawned(self, between) -> None:
        """Returns once the workers' processes are started, or the start is over, or SPAWN_S have
        passed; `between()` is called meanwhile. The framework's start, which holds Python's lock
        for most of a second, waits for them: the cluster's start on this process's side needs the
        lock too, and the workers then start on their own."""
        import psutil

        me, deadline = psutil.Process(), time.monotonic() + SPAWN_S
        while not self.done.is_set() and time.monotonic() < deadline:
            if sum(not interrupt.tracker(p) for p in me.children()) >= self.workers:
                return
            between()
            time.sleep(0.01)

    def ready(self, between):
        """The cluster's client, once started; what stopped its start, raised. `between()` is
        called while it starts."""
        while not self.done.wait(0.05):
            between()
        if self.error is not None:
            raise self.error
        return self.client

    def __enter__(self):
        return self

    def __exit__(self, kind, exc, tb):
        if kind is not None and not self.done.is_set():
            # its nannies start no worker more, those started are killed: the start fails at once
            self.ctrl_c.kill()
        # a run that failed before it needed the cluster waits for its start (a second or so, a
        # signal meanwhile heard by the engine's thread), then closes it as a run that used it does: killed
        # while they start, its workers would leave what they hold to Python's resource tracker
        self.done.wait()
        return self.stack.__exit__(kind, exc, tb)


def register_loader(client, loader) -> None:
    """The loader given to the workers there and to come. A worker lost as it joins, or one held
    still (a node stuck on its file system), is not waited for: the scheduler gives it the loader
    whenever it goes on, and the others load as they take a chunk; the run watches them all."""
    from . import task

    try:  # the client's own call, but bounded: the public one waits for every worker's answer
        client.sync(client._register_worker_plugin, plugin=loader, name=task.PLUGIN, idempotent=False,
                    callback_timeout=LOAD_S)
    except (OSError, TimeoutError):
        pass


class Dask:
    """One task per chunk on a Dask cluster; each result comes back as bytes, goes straight to the
    run's C++ side and its future is let go. The run waits for workers while it has none. A chunk
    whose workers all died running it (the scheduler retries it elsewhere) fails its file only when
    it crashes a process of its own here too; otherwise the run fails."""

    def __init__(self, libraries: list[str], workers: int, scheduler: str | None, scratch: str, patience: float,
                 checkpoint: str, ctrl_c, stack: ExitStack, client=None, security=None, early=None):
        """A local cluster of `workers` or the `scheduler`'s (reached with `security`), entered on
        `stack` as the run starts; or `client`, already there; or the EarlyCluster `early`,
        started before."""
        self.libraries = libraries
        self.wanted = (workers, scheduler, scratch, patience, checkpoint, security)
        self.ctrl_c, self.stack, self.client, self.early = ctrl_c, stack, client, early
        self.crashing: dict[str, str] = {}  # file: why, once a chunk of it has crashed a process here
        self.steps = None

    def between(self) -> None:
        if not self.steps.between():
            raise Stopped

    def start(self, steps) -> int:
        """The cluster started or reached, a worker there; gives the worker threads there are,
        which size the chunks."""
        import cloudpickle

        from . import task

        self.steps = steps
        workers, scheduler, scratch, patience, checkpoint, security = self.wanted
        if self.early is not None:
            self.client = self.early.ready(self.between)
        elif self.client is None:
            self.client = self.stack.enter_context(dask_client(workers, scheduler, scratch, self.ctrl_c, security))
        client = self.client
        self.between()
        self.wait = WorkerWait(client.scheduler.address, patience, local=not scheduler, between=self.between,
                               checkpoint=checkpoint or None,
                               tls="".join(f" {word}" for word in credentials.worker_options(security)))
        cloudpickle.register_pickle_by_value(task)
        self.wait.until_ready(client)
        self.seen = roster(client) or {}  # from here on, a worker that leaves is said
        if self.early is None:  # an early cluster's workers set it up as they start
            register_loader(client, task.Loader(self.libraries))
        return max(1, threads_of(self.seen))

    def run(self, run, steps) -> None:
        """Every chunk of `run` as a task, its result handed to the run as it comes."""
        import asyncio

        from dask.distributed import as_completed

        from . import task
        from distributed.comm import CommClosedError
        from distributed.scheduler import KilledWorker

        self.steps = steps
        client = self.client
        stamp = f"{os.getpid()}-{time.monotonic_ns()}"  # a worker's open file is kept for this run only
        keys = [f"fullstats-chunk-{k}-{stamp}" for k in range(int(run.chunks.size()))]
        analyse = ByValue(task.analyse)
        local = local_files(run)
        # one graph for them all: a submit each costs the scheduler a message of its own
        jobs = [(self.libraries, *task.fields(chunk_job(run, k, stamp)), local[run.chunks[k].file])
                for k in range(len(keys))]
        futures = client.map(analyse, *zip(*jobs), key=keys, pure=False) if jobs else []
        index = {key: k for k, key in enumerate(keys)}
        # gathered on the client's own loop, not this thread: a chunk whose worker goes while its
        # result is collected is computed again, and this thread watches meanwhile
        pending = as_completed(futures, with_results=True)
        del futures
        lost_since = None
        watch = Watch(self.wait, client.scheduler.address, len(keys), self.seen, time.monotonic())
        while not pending.is_empty():
            batch = pending.next_batch(block=False) if pending.has_ready() else []
            if batch:
                watch.came(time.monotonic())
            if client.status != "running":
                lost_since = lost_since or time.monotonic()
                if time.monotonic() - lost_since > SCHEDULER_GRACE_S:
                    raise SchedulerLost(f"lost the Dask scheduler ({client.status})")
            else:
                lost_since = None
                if watch.due(time.monotonic()):  # results coming or not: a worker that left is said
                    asked = time.monotonic()
                    watch.look(roster(client), asked, pending.count(), idle=not batch)
            if not batch:
                self.between()
                time.sleep(0.05)
                continue
            for future, result in batch:
                k = index.pop(future.key)
                try:
                    data = result_of(future, result)
                except KilledWorker:
                    deliver_failure(run, k, self.killed(chunk_of(run, k)))
                    continue
                except (CommClosedError, asyncio.CancelledError) as exc:
                    raise SchedulerLost(f"lost the Dask scheduler ({type(exc).__name__})") from None
                except Exception as exc:  # noqa: BLE001 - the task's own error, reported with its chunk
                    if client.status != "running":
                        raise SchedulerLost(f"lost the Dask scheduler ({client.status})") from None
                    if str(exc).startswith(task.UNSEEN):
                        unseen(run, k, str(exc))
                        continue
                    if str(exc).startswith(task.UNFIT):
                        raise WorkersUnfit(str(exc)) from None
                    if str(exc).startswith(UNREADABLE_GRAPH):
                        raise WorkersUnfit(f"the Dask scheduler at {client.scheduler.address} cannot read the "
                                           f"run's tasks ({unpickling_error(exc)}): start it in this checkout's "
                                           "environment (.venv/bin/dask scheduler)") from None
                    deliver_failure(run, k, f"{type(exc).__name__}: {exc}")
                    continue
                finally:
                    future.release()
                if not steps.deliver_zipped(k, data, len(data), "a Dask worker"):
                    raise Stopped
            self.between()
        if not self.wait.local:
            say_jobs_staying(roster(client))

    def killed(self, chunk: tuple) -> str:
        """Why a chunk (its file, first entry and end) whose workers all died running it fails its
        file, when the file is the cause: the chunk crashes a process of its own here too.
        Otherwise the run fails (WorkersDied)."""
        filename, first, end = chunk
        if filename in self.crashing:  # its other chunks would only say it again
            return self.crashing[filename]
        blame, seen = witness.verdict(filename, first, end, self.libraries, self.between)
        if blame == "file":
            self.crashing[filename] = seen
            return seen
        raise WorkersDied(f"a Dask worker died running {filename}, entries {first} to {end - 1}, every time the "
                          f"scheduler tried it; {seen}: the workers were ended from outside (out of memory, a batch "
                          "system's time or memory limit, their node lost), so no file is blamed; see the workers' "
                          "logs and limits, then run again (with --checkpoint the files done are kept)")


def result_of(future, result) -> bytes:
    """A chunk's bytes, as the client's loop gathered them; the error of a task that failed or
    was cancelled, raised."""
    if isinstance(result, bytes):
        return result
    if future.status in ("error", "cancelled"):
        future.result()  # raises at once: nothing to gather
    raise WorkersDied(f"the Dask task {future.key} came back {future.status}, without a result; no file is blamed")


def unseen(run, k: int, said: str) -> None:
    """Chunk k, whose worker could not open its file: the file's fault when this command finds it
    gone or changed since the run checked it; otherwise the worker's, which stops the run."""
    why = changed_input(run, k)
    if why:
        deliver_failure(run, k, f"the file cannot be opened {why}")
        return
    filename = chunk_of(run, k)[0]
    raise WorkersUnfit(f"{said}, which this command reads unchanged: is {os.path.dirname(filename)} on a file "
                       "system that the nodes see? No file is blamed")


def changed_input(run, k: int) -> str:
    """Why chunk k's file is not what the run checked, as this command reads it now; empty when
    it is the same."""
    import ROOT

    f = run.files[run.chunks[k].file]
    name = str(f.name)
    try:
        os.close(os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC))
    except OSError as exc:
        return f"({ROOT.vostrel_impl.os_error(exc.errno)}), here too: it is gone since the run checked it"
    facts = ROOT.vostrel_impl.InputFacts()
    if not ROOT.vostrel_impl.inspect_input(name, facts) or int(facts.entries) != int(f.entries) \
            or (str(facts.origin) or str(facts.uuid)) != str(f.origin):
        return "by a worker, and it has changed since the run checked it"
    return ""


def unpickling_error(exc: BaseException) -> str:
    """The scheduler's own words under Dask's general ones, when they came along."""
    cause = exc.__cause__
    return f"{type(cause).__name__}: {cause}" if cause else str(exc).split(".")[0]


def chunk_of(run, k: int) -> tuple[str, int, int]:
    """Chunk k of the run: its file, first entry and end."""
    c = run.chunks[k]
    return str(run.files[c.file].name), int(c.first), int(c.last)


def local_files(run) -> list[bool]:
    """Whether each file of the run has a local name, one that a worker opens as a path."""
    import ROOT

    return [not ROOT.vostrel_impl.is_remote_name(str(f.name)) for f in run.files]


def chunk_job(run, k: int, stamp: str):
    import ROOT

    return ROOT.vostrel_impl.chunk_job(run, k, stamp)


def deliver_failure(run, k: int, why: str) -> None:
    import ROOT

    ROOT.vostrel_impl.deliver_chunk_failure(run, k, why)


def chunk_executor(ROOT, dask: Dask):
    """`dask` as the engine's ChunkExecutor: what stops it is handed to the run, which says it
    (nothing thrown crosses into C++)."""

    def guarded(steps, work, otherwise):
        try:
            return work()
        except (Stopped, KeyboardInterrupt):  # the run holds the cause: Ctrl-C, a file that failed it
            pass
        except RunError as exc:
            steps.fail(str(exc))
        except Exception as exc:  # noqa: BLE001 - Dask's own failure, said as the run's
            steps.fail(f"the Dask executor failed: {type(exc).__name__}: {exc}")
        if steps.interrupted():
            dask.ctrl_c.kill()  # the workers ended before the run removes what they write
        return otherwise

    class OnDask(ROOT.vostrel_impl.ChunkExecutor):
        def start(self, steps):
            return guarded(steps, lambda: dask.start(steps), 0)

        def run(self, run, steps):
            guarded(steps, lambda: dask.run(run, steps), None)

    for step in ("between", "deliver", "deliver_zipped", "fail"):  # they take the run's lock, which an end from Ctrl-C holds
        getattr(ROOT.vostrel_impl.RunSteps, step).__release_gil__ = True
    ROOT.vostrel_impl.deliver_chunk_failure.__release_gil__ = True  # it may join a copy: Ctrl-C heard meanwhile
    return OnDask()
