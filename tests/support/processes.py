"""The processes a test starts and watches: the command, followed as it runs, and a Dask scheduler
and workers on 127.0.0.1, each ended by its own id."""

from __future__ import annotations

import os
import random
import signal
import socket
import subprocess
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import psutil

from .places import TOP
from .runs import COMMAND, ENV

DASK = TOP / ".venv" / "bin" / "dask"
# Dask's command in a Python that lacks the modules named in its first argument (comma-separated):
# a scheduler or worker started from another environment than the command's
LACKING = """
import sys
sys.modules.update(dict.fromkeys(sys.argv[1].split(",")))
from distributed.cli import dask_scheduler, dask_worker
which = {"scheduler": dask_scheduler, "worker": dask_worker}[sys.argv[2]]
sys.argv = sys.argv[2:]
which.main()
"""


def credentials(where, name="credentials") -> Path:
    """A private credentials folder `where/name`, as `fullstats --new-credentials` makes it."""
    from fullstats import credentials as made

    folder = Path(where) / name
    if not folder.exists():
        made.make(str(folder))
    return folder


def tls(folder) -> list[str]:
    """The options that give a Dask scheduler or worker the credentials of `folder`."""
    cert, key = str(Path(folder) / "cert.pem"), str(Path(folder) / "key.pem")
    return ["--tls-ca-file", cert, "--tls-cert", cert, "--tls-key", key]


def dask(*args, lacking=()):
    """The command line of `dask ARGS`, in a Python without the modules `lacking`; such a worker
    runs without a nanny, whose worker process would import them again."""
    if not lacking:
        return [DASK, *args]
    return [TOP / ".venv" / "bin" / "python", "-c", LACKING, ",".join(lacking), *args,
            *(["--no-nanny"] if args[0] == "worker" else [])]


def run_processes(proc):
    """The processes of a run: the command and everything it started."""
    try:
        p = psutil.Process(proc.pid)
        return {p.pid, *(c.pid for c in p.children(recursive=True))}
    except psutil.NoSuchProcess:
        return set()


def own_processes(proc) -> set:
    """The command's own processes, not its cluster's: itself and the run, its one child, for which
    it holds the signals (a local cluster's processes are the run's children)."""
    try:
        p = psutil.Process(proc.pid)
        return {p.pid, *(c.pid for c in p.children())}
    except psutil.NoSuchProcess:
        return set()


def alive(pids):
    """Those of the pids whose process still runs. A killed process's main thread can be a zombie
    while another of its threads is still ending, its files (an output's lock) still open: it
    counts until its last thread has gone."""
    out = []
    for pid in pids:
        try:
            if psutil.Process(pid).status() != psutil.STATUS_ZOMBIE or len(os.listdir(f"/proc/{pid}/task")) > 1:
                out.append(pid)
        except (psutil.NoSuchProcess, FileNotFoundError):
            pass
    return out


def holds_module(p, library="vostrel_C.so"):
    """True when the process has loaded the module's library (a worker at work on a chunk), or
    the `library` named."""
    try:
        return any(library in m.path for m in p.memory_maps())
    except (psutil.NoSuchProcess, psutil.AccessDenied):
        return False


def watched(args, on_process=None, timeout=300, env=None):
    """Runs the command (in `env`, else the tests'), noting every process it starts;
    on_process(proc, pids) may act on them. A command still running after `timeout` seconds is
    killed and fails the test."""
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=env or ENV, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = set()
    acted = False
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        seen |= run_processes(proc)
        if on_process and not acted:
            acted = on_process(proc, seen)
        if time.monotonic() > deadline:
            proc.kill()
            proc.communicate()
            raise AssertionError(f"the command did not end within {timeout} s")
        time.sleep(0.05)
    out, err = proc.communicate()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err), seen, acted


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on now, below the range that the system hands
    out to outgoing connections: the machine's other programs take ports from that range at any
    moment, the one between this look and the server's bind included (a scheduler of the batch
    tests found its port so taken, under the load of other suites)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        handed_out = int(f.read().split()[0])
    for port in random.sample(range(max(1024, handed_out - 10000), handed_out), 200):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port below {handed_out} on 127.0.0.1")


def end(proc) -> None:
    """A process that the test started, and its children, killed by their ids and waited for."""
    if proc.poll() is None:
        for child in psutil.Process(proc.pid).children(recursive=True):
            child.kill()
        proc.kill()
    proc.wait()


class Cluster:
    """A scheduler on 127.0.0.1 and workers that come and go, each in a folder of its own, in the
    project's environment, as a user starts them, secured with TLS by the credentials of
    `where/credentials`; `options` reach it from the command. Every process ended by its id on
    the way out."""

    def __init__(self, where, lacking=(), **config):
        self.where, self.workers, self.count = where, [], 0
        self.credentials = credentials(where)
        env = {**ENV, **{f"DASK_DISTRIBUTED__SCHEDULER__{k.upper()}": str(v) for k, v in config.items()}}
        port = free_port()
        self.address = f"tls://127.0.0.1:{port}"
        self.options = ["--scheduler", self.address, "--credentials", self.credentials]
        self.scheduler = subprocess.Popen(dask("scheduler", "--host", "127.0.0.1", "--port", str(port),
                                               "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                               *tls(self.credentials), lacking=lacking),
                                          cwd=where, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def security(self):
        """The credentials as a client of the test's own takes them."""
        from fullstats import credentials as made

        return made.private_security(str(self.credentials))

    def add_worker(self, lacking=(), unseen=None, nthreads=1):
        """A worker; `unseen`, a folder that it sees empty, as a node without that file system
        would (in a mount namespace of its own, which goes with it)."""
        folder = self.where / f"worker-{self.count}"
        self.count += 1
        folder.mkdir()
        command = dask("worker", self.address, "--host", "127.0.0.1", "--nthreads", str(nthreads), "--no-dashboard",
                       "--dashboard-address", "127.0.0.1:0", "--local-directory", folder, *tls(self.credentials),
                       lacking=lacking)
        if unseen:
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount -t tmpfs none "$0" && exec "$@"', unseen, *command]
        self.workers.append(subprocess.Popen(command, cwd=folder, env=ENV, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        return self.workers[-1]

    def kill(self, proc):
        end(proc)

    def close(self):
        for proc in [*self.workers, self.scheduler]:
            self.kill(proc)


@contextmanager
def cluster(where, workers=0, nthreads=1, **config):
    c = Cluster(where, **config)
    try:
        for _ in range(workers):
            c.add_worker(nthreads=nthreads)
        yield c
    finally:
        c.close()


class Command:
    """The command running, its error stream read line by line as it comes."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines, self.out, self.started = [], [], time.monotonic()
        self.reader = threading.Thread(target=lambda: self.lines.extend(
            (time.monotonic() - self.started, line.rstrip("\n")) for line in self.proc.stderr), daemon=True)
        self.reader.start()
        # both streams read as they come: a command that writes much never blocks on a full pipe
        self.out_reader = threading.Thread(target=lambda: self.out.append(self.proc.stdout.read()), daemon=True)
        self.out_reader.start()

    def said(self, start: str):
        """When the line that starts so came (seconds after the start), or None."""
        return next((t for t, line in list(self.lines) if line.startswith(start)), None)

    def wait_for_line(self, start: str, timeout=120):
        deadline = time.monotonic() + timeout
        while self.said(start) is None:
            assert self.proc.poll() is None and time.monotonic() < deadline, (start, self.lines[-5:])
            time.sleep(0.05)

    def finish(self, timeout=300):
        """The command's end, within `timeout` seconds: a hung command is killed and fails the test."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"the command did not end within {timeout} s: {self.lines[-5:]}") from None
        self.reader.join(timeout=30)
        self.out_reader.join(timeout=30)
        return subprocess.CompletedProcess(self.proc.args, self.proc.returncode, "".join(self.out),
                                           "\n".join(line for _, line in self.lines))


def worker_at_work(c: Cluster):
    """Waits until a worker of the cluster holds the module: it has taken chunks."""
    deadline = time.monotonic() + 120
    while not any(holds_module(p) for w in c.workers if w.poll() is None
                  for p in [psutil.Process(w.pid), *psutil.Process(w.pid).children(recursive=True)]):
        assert time.monotonic() < deadline, "no worker started on a chunk"
        time.sleep(0.05)


def ctrl_c_of_the_group(args, ready, cwd=None, env=None, timeout=60) -> tuple[int, str]:
    """Runs `args` in a session of its own with Ctrl-C heard, waits (within `timeout`) until
    `ready()`, then sends SIGINT to its whole process group as a terminal's Ctrl-C does; gives its
    exit status and error stream."""
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + timeout
        while not ready():
            assert proc.poll() is None, "it ended before the moment came"
            assert time.monotonic() < deadline, "the moment did not come"
            time.sleep(0.01)
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, err
