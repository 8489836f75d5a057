"""What a run on a cluster of batch jobs meets, on the suite's real SLURM (support.slurm) and
Dask clusters on 127.0.0.1: the only worker job cancelled while its results are collected, a
worker job that cannot see the inputs' folder, an input gone before a worker opens it, a cluster
held still mid-run, and the worker script before a controller that does not answer. Said in one
line each, never a silent wait, and never a file blamed for what the cluster does."""

from __future__ import annotations

import os
import re
import shutil
import socket
import subprocess
import time

import psutil
import pytest

from support.files import make_samples
from support.places import TOP
from support.processes import Cluster, Command, cluster, free_port, holds_module
from support.runs import ENV, assert_equals_vostrel
from support.slurm import slurm  # noqa: F401 - the module's one SLURM


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("batch-faults"), (41, 42))


@pytest.fixture(scope="module")
def long_samples(tmp_path_factory):
    """Enough entries for a run of small chunks to be at work for a while."""
    return make_samples(tmp_path_factory.mktemp("batch-long"), (43, 44), events=1000)


def job_processes(slurm, job: str) -> list[psutil.Process]:
    """The worker of the batch job (named after it) and its children."""
    found = []
    for p in slurm.processes():
        try:
            if f"slurm-job-{job}" in p.cmdline():
                found += [p, *p.children(recursive=True)]
        except psutil.NoSuchProcess:
            pass
    return found


def held(processes, stop: bool) -> None:
    for p in processes:
        try:
            p.suspend() if stop else p.resume()
        except psutil.NoSuchProcess:
            pass


def cancel_holding_results(slurm, c: Cluster, job: str, run: Command) -> None:
    """Cancels the job while its worker holds chunks that it has computed and the run has not yet
    collected. The worker is held still from its first chunk on, so that the run cannot end before
    the cancel, and let go for moments only, until what the scheduler says it holds (the run
    collects and lets go the rest meanwhile) stays uncollected; after a few tries it is cancelled
    all the same."""
    from distributed import Client

    deadline = time.monotonic() + 600
    while not any(holds_module(p) for p in job_processes(slurm, job)):  # at work on the run's chunks
        assert run.proc.poll() is None and time.monotonic() < deadline, run.lines[-5:]
        time.sleep(0.01)
    held(job_processes(slurm, job), stop=True)
    with Client(c.address, timeout=60, security=c.security()) as client:
        for _ in range(40):
            time.sleep(0.3)
            if any(str(k).startswith("fullstats-chunk") and where for k, where in client.who_has().items()):
                break
            held(job_processes(slurm, job), stop=False)
            time.sleep(0.01)
            held(job_processes(slurm, job), stop=True)
    assert run.proc.poll() is None, run.lines[-5:]
    slurm.client("scancel", job)


LEFT = r"^fullstats: the Dask worker tls://127\.0\.0\.1:\d+ \(slurm-job-{}\) left; the chunks it held run again once a " \
       r"worker joins: none is left$"


@pytest.mark.parametrize("one_comes", [True, False], ids=["another job comes", "none comes"])
def test_the_only_worker_job_cancelled_as_its_chunks_are_collected(ROOT, vostrel, long_samples, slurm, tmp_path,
                                                                   one_comes):
    """Small chunks, the run's only worker cancelled while the run collects what it computed: the
    run says so at once, runs those chunks again on the job that comes after, or gives up by
    --wait-workers on its own clock; it never waits in silence. The next job is submitted only
    once the run has said that the first left, so the run cannot end before it does."""
    out = tmp_path / "r.root"
    c = Cluster(tmp_path)
    submit = ["sbatch", "--cpus-per-task=2", f"--output={tmp_path}/worker-%j.log",
              f"--export=ALL,VOSTREL_CREDENTIALS={c.credentials}",
              str(TOP / "examples" / "batch-worker.sh"), c.address, "lo"]
    patience = 900 if one_comes else 8
    try:
        first = slurm.client(*submit).stdout.split()[-1]
        run = Command(*long_samples, *c.options, "--chunk-entries", 2, "--wait-workers", patience, "--output", out)
        cancel_holding_results(slurm, c, first, run)
        cancelled = time.monotonic() - run.started
        run.wait_for_line("fullstats: the Dask worker ", timeout=600)
        if one_comes:
            slurm.client(*submit)
        done = run.finish(timeout=900)
    finally:
        slurm.cancel_all()
        c.close()
    assert re.search(LEFT.format(first), done.stderr, re.M), done.stderr[-3000:]
    assert "Traceback" not in done.stderr, done.stderr[-3000:]
    if one_comes:
        assert done.returncode == 0, done.stderr[-3000:]
        assert_equals_vostrel(ROOT, vostrel, long_samples, out, done)
        return
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == 1 and not out.exists(), done.stderr[-3000:]
    assert last.startswith(f"fullstats: every Dask worker left the scheduler at {c.address}, and none came within "
                           "8 s (--wait-workers)") and last.endswith("nothing written"), last
    assert run.said("fullstats: every Dask worker left") - cancelled >= 8


# How a worker job fails to see the inputs' folder that the command reads: the job's command
# around the worker script, and the system's words
BLIND = {
    "the folder is not mounted on its node": ("unshare --mount --propagation private sh -c "
                                              "'mount -t tmpfs none \"$0\" && exec \"$@\"' {folder}",
                                              "No such file or directory"),
    "the folder is not its user's to read": ("setpriv --inh-caps=-dac_override,-dac_read_search "
                                             "--bounding-set=-dac_override,-dac_read_search", "Permission denied"),
}


@pytest.mark.parametrize("how", list(BLIND), ids=list(BLIND))
def test_a_worker_job_that_cannot_see_the_inputs_folder_stops_the_run_naming_it(samples, slurm, tmp_path, how):
    """The job's worker cannot open the inputs, which the command reads unchanged: the run stops
    naming the worker, its node and job, and the file; no file is blamed, none left out. Seen as
    a node sees it: the folder empty (a mount namespace of its own), or closed to the worker's
    user (the folder another user's, 0700, and the job without root's right to read it anyway)."""
    if os.geteuid() != 0:
        pytest.skip("a folder hidden from one job needs root: a mount namespace, or root's rights dropped")
    wrap, words = BLIND[how]
    folder = tmp_path / "inputs"
    folder.mkdir()
    inputs = [folder / s.name for s in samples]
    for s, copy in zip(samples, inputs):
        copy.write_bytes(s.read_bytes())
    os.chown(folder, 65534, 65534)
    folder.chmod(0o700)
    out = tmp_path / "r.root"
    c = Cluster(tmp_path)
    blind = f"exec {wrap.format(folder=folder)} {TOP / 'examples' / 'batch-worker.sh'} {c.address} lo"
    try:
        job = slurm.client("sbatch", "--cpus-per-task=1", f"--output={tmp_path}/worker-%j.log",
                           f"--export=ALL,VOSTREL_CREDENTIALS={c.credentials}", "--wrap", blind).stdout.split()[-1]
        done = Command(*inputs, *c.options, "--chunk-entries", 50, "--skip-bad-files", "--wait-workers", 60,
                       "--output", out).finish(timeout=900)
    finally:
        slurm.cancel_all()
        c.close()
    last = done.stderr.strip().splitlines()[-1]
    assert done.returncode == 1 and not out.exists() and "skipped" not in done.stderr, done.stderr[-3000:]
    assert re.fullmatch(rf"fullstats: a worker cannot see an input: tls://127\.0\.0\.1:\d+ \(slurm-job-{job}\), on node "
                        rf"{re.escape(socket.gethostname())}, SLURM job {job}, cannot open {folder}/sample-4[12]\.root "
                        rf"\({words}\), which this command reads unchanged: is {folder} on a file system that the nodes "
                        r"see\? No file is blamed; nothing written", last), last


def test_an_input_gone_before_a_worker_opens_it_is_the_files_fault(samples, tmp_path):
    """The worker cannot open the file because it is gone: the command finds it gone too, and the
    file is blamed as for any file that cannot be opened, here left out with --skip-bad-files."""
    folder = tmp_path / "inputs"
    folder.mkdir()
    inputs = [folder / s.name for s in samples]
    for s, copy in zip(samples, inputs):
        copy.write_bytes(s.read_bytes())
    out = tmp_path / "r.root"
    c = Cluster(tmp_path)
    try:
        run = Command(*inputs, *c.options, "--chunk-entries", 50, "--skip-bad-files", "--output", out)
        run.wait_for_line("fullstats: waiting for workers at ")  # the inputs checked, no chunk run yet
        inputs[0].rename(tmp_path / "elsewhere.root")
        c.add_worker()
        done = run.finish(timeout=900)
    finally:
        c.close()
    assert done.returncode == 3 and out.exists(), done.stderr[-3000:]
    assert f"fullstats: {inputs[0]}: skipped: entries 0 to 49: the file cannot be opened ([Errno 2] No such file " \
           "or directory), here too: it is gone since the run checked it" in done.stderr.splitlines(), done.stderr
    assert "a worker cannot see" not in done.stderr


def chunks_given(c: Cluster) -> None:
    """Waits until the scheduler has given a worker the run's chunks."""
    from distributed import Client

    with Client(c.address, timeout=60, security=c.security()) as client:
        deadline = time.monotonic() + 600
        while not any(str(k).startswith("fullstats-chunk") for keys in client.processing().values() for k in keys):
            assert time.monotonic() < deadline, "no chunk given to a worker"
            time.sleep(0.05)


# What is held still while the run is at work, and what the run says meanwhile
HELD_STILL = {
    "the only worker": [r"fullstats: no chunk's result for \d+ s; waiting for \d+ of \d+ chunks from 1 Dask worker "
                        r"\(tls://127\.0\.0\.1:\d+; 1 thread\) at tls://127\.0\.0\.1:\d+",
                        r"fullstats: \d+ of 2 files whole, \d+ of 2000 entries \(\d+%\), \d+ entries/s, (\d+:\d\d left|time left unknown)"],
    "the scheduler": [r"fullstats: the Dask scheduler at tls://127\.0\.0\.1:\d+ has not answered for \d+ s; waiting for it "
                      r"\(--wait-workers 180\)"],
}


@pytest.mark.parametrize("what", list(HELD_STILL), ids=list(HELD_STILL))
def test_a_run_whose_cluster_is_held_still_says_what_it_waits_for(ROOT, vostrel, long_samples, tmp_path, what):
    """The worker (and, for the scheduler's case, the scheduler too) held still mid-run: the run
    says what it waits for, in the lines of a log (the error stream is no terminal), and once they
    go on it ends with vostrel's bins. Held still, neither can end the run before it has said so."""
    out = tmp_path / "r.root"
    with cluster(tmp_path, workers=1) as c:
        run = Command(*long_samples, *c.options, "--chunk-entries", 5, "--output", out)
        chunks_given(c)
        still = [psutil.Process(c.workers[0].pid), *psutil.Process(c.workers[0].pid).children(recursive=True)]
        if what == "the scheduler":
            still.append(psutil.Process(c.scheduler.pid))
        held(still, stop=True)
        try:
            for line in HELD_STILL[what]:
                deadline = time.monotonic() + 600
                while not any(re.fullmatch(line, said) for _, said in list(run.lines)):
                    assert run.proc.poll() is None and time.monotonic() < deadline, (line, run.lines[-5:])
                    time.sleep(0.1)
        finally:
            held(still, stop=False)
        done = run.finish(timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "\r" not in done.stderr and "\x1b" not in done.stderr
    if what == "the scheduler":
        assert re.search(r"^fullstats: the Dask scheduler at tls://127\.0\.0\.1:\d+ answers again$", done.stderr, re.M)
    assert_equals_vostrel(ROOT, vostrel, long_samples, out, done)


def test_the_worker_script_says_so_when_slurms_controller_cannot_be_reached(tmp_path):
    """Run by SLURM from its spool folder (a copy of it, no checkout beside), the script asks the
    controller for the job's command; a controller that does not answer is what it says."""
    if not shutil.which("scontrol"):
        pytest.skip("no scontrol here: Debian's package slurm-client (.ci/run installs it)")
    conf = tmp_path / "slurm.conf"
    conf.write_text(f"ClusterName=vostrel\nSlurmctldHost=localhost(127.0.0.1)\nSlurmctldPort={free_port()}\n"
                    "AuthType=auth/none\nCredType=cred/none\nNodeName=vnode NodeAddr=127.0.0.1 CPUs=1\n"
                    "PartitionName=batch Nodes=vnode Default=YES\n")
    spool = tmp_path / "spool"
    spool.mkdir()
    shutil.copy(TOP / "examples" / "batch-worker.sh", spool / "slurm_script")
    done = subprocess.run(["sh", str(spool / "slurm_script"), "tls://127.0.0.1:8786", "lo"], capture_output=True,
                          text=True, timeout=300, env={**ENV, "SLURM_CONF": str(conf), "SLURM_JOB_ID": "7"})
    assert done.returncode == 1, done.stderr
    assert re.fullmatch(r"batch-worker\.sh: SLURM's controller cannot be reached to find the checkout from job 7's "
                        r"command \(scontrol: .*Unable to contact slurm controller.*\): submit the job again once it "
                        r"answers\n", done.stderr), done.stderr
