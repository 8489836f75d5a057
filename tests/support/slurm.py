"""A real one-node SLURM (Debian's `slurm-wlm` and `munge`) on 127.0.0.1, for the batch recipes:
a munge key, state, spool and log folders of its own in a scratch folder, a node of two cores,
munged, slurmctld and slurmd started here and ended by their own pids, with every job cancelled
first. Clients reach it through SLURM_CONF in `env`."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import psutil
import pytest

from .processes import free_port

DAEMONS = {name: shutil.which(name) for name in ("munged", "slurmctld", "slurmd")}
NODE = "vnode"
CORES = 2
START_S = 60
STOP_S = 30

CONFIG = """\
ClusterName=vostrel
SlurmctldHost={host}(127.0.0.1)
SlurmctldPort={ctld_port}
SlurmdPort={d_port}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket={top}/socket/munge.socket
CredType=cred/munge
StateSaveLocation={top}/state
SlurmdSpoolDir={top}/spool
SlurmctldPidFile={top}/run/slurmctld.pid
SlurmdPidFile={top}/run/slurmd.pid
SlurmctldLogFile={top}/log/slurmctld.log
SlurmdLogFile={top}/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
JobAcctGatherType=jobacct_gather/none
KillWait=2
NodeName={node} NodeAddr=127.0.0.1 NodeHostname={host} CPUs={cores} RealMemory=4096 State=UNKNOWN
PartitionName=batch Nodes={node} Default=YES MaxTime=INFINITE State=UP
"""


class Slurm:
    """The cluster; `env` is the environment of its clients (sbatch, squeue, scancel)."""

    def __init__(self):
        # munged wants its socket's folder, and the folders above it, open to all: not pytest's
        self.top = Path(tempfile.mkdtemp(prefix="vostrel-slurm-"))
        self.top.chmod(0o755)
        for sub in ("key", "socket", "state", "spool", "log", "run"):
            (self.top / sub).mkdir()
        (self.top / "socket").chmod(0o755)
        key = self.top / "key" / "munge.key"
        key.write_bytes(os.urandom(1024))
        key.chmod(0o600)  # owned by whoever runs the tests, as munged wants: root's own when root
        self.conf = self.top / "slurm.conf"
        self.conf.write_text(CONFIG.format(host=socket.gethostname(), ctld_port=free_port(), d_port=free_port(),
                                           top=self.top, node=NODE, cores=CORES))
        self.env = {**os.environ, "SLURM_CONF": str(self.conf)}
        self.procs: list[subprocess.Popen] = []

    def daemon(self, *args) -> None:
        name = Path(args[0]).name
        with open(self.top / "log" / f"{name}.out", "ab") as out:
            self.procs.append(subprocess.Popen(args, cwd=self.top, env=self.env, stdin=subprocess.DEVNULL,
                                               stdout=out, stderr=out))

    def start(self) -> "Slurm":
        t = self.top
        self.daemon(DAEMONS["munged"], "-F", f"--key-file={t}/key/munge.key", f"--socket={t}/socket/munge.socket",
                    f"--pid-file={t}/run/munged.pid", f"--seed-file={t}/key/munged.seed",
                    f"--log-file={t}/log/munged.log")
        self.wait(lambda: (t / "socket" / "munge.socket").exists(), "munged made no socket")
        self.daemon(DAEMONS["slurmctld"], "-D", "-i", "-f", str(self.conf))
        self.daemon(DAEMONS["slurmd"], "-D", "-N", NODE, "-f", str(self.conf))
        self.wait(lambda: self.client("sinfo", "-h", "-n", NODE, "-o", "%t", check=False).stdout.strip() == "idle",
                  "the node never became idle")
        return self

    def wait(self, ready, what: str) -> None:
        deadline = time.monotonic() + START_S
        while not ready():
            dead = [p.args[0] for p in self.procs if p.poll() is not None]
            if dead or time.monotonic() > deadline:
                raise RuntimeError(f"SLURM: {what} ({', '.join(dead)} ended): {self.log_tail()}")
            time.sleep(0.1)

    def client(self, *args, check=True, cwd=None) -> subprocess.CompletedProcess:
        done = subprocess.run(args, cwd=cwd, env=self.env, capture_output=True, text=True, timeout=60)
        assert not check or done.returncode == 0, f"{' '.join(args)}: {done.stderr}"
        return done

    def jobs(self) -> dict[str, str]:
        """Every job the controller still holds: id, state."""
        found = self.client("squeue", "-h", "-o", "%i %T", check=False).stdout.split()
        return dict(zip(found[::2], found[1::2]))

    def wait_jobs(self, states, timeout=START_S) -> dict[str, str]:
        """Waits until some job is in one of `states`; gives the jobs."""
        deadline = time.monotonic() + timeout
        while True:
            jobs = self.jobs()
            if any(s in states for s in jobs.values()):
                return jobs
            assert time.monotonic() < deadline, (states, jobs, self.log_tail())
            time.sleep(0.1)

    def cancel_all(self) -> None:
        """Every job ended, and its processes with it, before the daemons go."""
        self.client("scancel", "--partition", "batch", check=False)
        deadline = time.monotonic() + STOP_S
        while (self.jobs() or steps(self.top)) and time.monotonic() < deadline:
            time.sleep(0.1)

    def stop(self) -> None:
        try:
            self.cancel_all()
        finally:
            for proc in reversed(self.procs):  # slurmd, slurmctld, then munged
                if proc.poll() is None:
                    proc.terminate()
                try:
                    proc.wait(STOP_S)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            left = steps(self.top)
            for p in left:  # a job step that outlived its daemon: ours, found by its spool folder
                p.kill()
            shutil.rmtree(self.top, ignore_errors=True)
            assert not left, f"job steps outlived slurmd: {left}"

    def processes(self) -> list[psutil.Process]:
        """What this cluster's jobs run, and nothing of another SLURM on the machine (whose job ids
        are the same small numbers)."""
        found = []
        for step in steps(self.top):
            try:
                found += step.children(recursive=True)
            except psutil.NoSuchProcess:
                pass
        return found

    def log_tail(self, lines: int = 15) -> str:
        text = ""
        for path in sorted((self.top / "log").glob("*")):
            text += f"--- {path.name}\n" + "\n".join(path.read_text(errors="replace").splitlines()[-lines:]) + "\n"
        return text


def steps(top: Path) -> list[psutil.Process]:
    """The slurmstepd processes of this cluster (they run in its folder)."""
    found = []
    for p in psutil.process_iter(["name", "cwd", "status"]):
        if p.info["name"] == "slurmstepd" and p.info["status"] != psutil.STATUS_ZOMBIE \
                and str(p.info["cwd"] or "").startswith(str(top)):
            found.append(p)
    return found


@pytest.fixture(scope="module")
def slurm():
    """One SLURM for the tests of a module; all its jobs and daemons ended after them."""
    missing = [name for name, path in DAEMONS.items() if path is None]
    if missing:
        pytest.skip(f"no {', '.join(missing)} here: Debian's packages slurm-wlm and munge (.ci/run installs them)")
    cluster = Slurm()
    try:
        yield cluster.start()
    finally:
        cluster.stop()
