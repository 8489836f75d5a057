"""The cluster recipes as docs/fullstats.md and docs/batch.md show them: the three lines run as
they stand (scheduler and worker listening on 127.0.0.1 only), the job scripts that Dask's
job-queue adaptors render from the docs' arguments, and the plain batch job's worker script."""

from __future__ import annotations

import fcntl
import re
import socket
import subprocess
import time

import psutil
import pytest

from support.files import make_samples
from support.places import TOP
from support.processes import Cluster, Command
from support.runs import ENV, assert_equals_vostrel

RECIPE = TOP / "docs" / "fullstats.md"
BATCH = TOP / "docs" / "batch.md"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("batch"), (41, 42))


def section(path, heading: str) -> str:
    text = path.read_text()
    start = text.index(heading)
    following = re.search(r"^#{1,3} ", text[start + len(heading):], re.M)
    return text[start:start + len(heading) + following.start()] if following else text[start:]


def blocks(text: str, language: str) -> list[str]:
    return re.findall(rf"^```{language}\n(.*?)^```", text, re.M | re.S)


def listening(proc) -> set[str]:
    """The addresses that the process and its children listen on."""
    found = set()
    for p in [psutil.Process(proc.pid), *psutil.Process(proc.pid).children(recursive=True)]:
        try:
            found |= {c.laddr.ip for c in p.net_connections(kind="inet") if c.status == psutil.CONN_LISTEN}
        except psutil.NoSuchProcess:
            pass
    return found


def wait_listening(proc, timeout=120) -> set[str]:
    deadline = time.monotonic() + timeout
    while not (found := listening(proc)):
        assert proc.poll() is None and time.monotonic() < deadline, "it never listened"
        time.sleep(0.1)
    return found


def end(proc):
    if proc.poll() is None:
        for child in psutil.Process(proc.pid).children(recursive=True):
            child.kill()
        proc.kill()
    proc.wait()


def test_the_readme_cluster_recipe_runs_as_it_stands(ROOT, vostrel, samples, tmp_path):
    """From a folder of the user's (the checkout's .venv/ beside it), the three lines verbatim: the
    port is the recipe's own, so runs of this test take turns for it."""
    lines = [line.split("  #")[0].strip() for line in blocks(section(RECIPE, "## On a cluster"), "sh")[0].splitlines()]
    scheduler, worker, command = lines
    (tmp_path / ".venv").symlink_to(TOP / ".venv")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "files.txt").write_text("".join(f"{s}\n" for s in samples))
    with open("/tmp/vostrel-readme-cluster-recipe.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with socket.socket() as s:
            # as the scheduler binds: the connections of the run before may still be in TIME_WAIT
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", 8786))
            except OSError:
                pytest.fail("port 8786 is taken by a process of somebody else's: the recipe cannot run as written")
        started = []
        try:
            for line in (scheduler, worker):
                started.append(subprocess.Popen(["sh", "-c", f"exec {line}"], cwd=tmp_path, env=ENV,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
                assert wait_listening(started[-1]) == {"127.0.0.1"}, line
            done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=ENV, capture_output=True, text=True,
                                  timeout=600)
            assert [listening(p) for p in started] == [{"127.0.0.1"}] * 2, "at work, still on 127.0.0.1 alone"
        finally:
            for proc in reversed(started):
                end(proc)
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, tmp_path / "out" / "results.root", done)


@pytest.mark.parametrize("adaptor", ["SLURMCluster", "HTCondorCluster", "PBSCluster"])
def test_job_scripts_run_the_worker_as_the_docs_say(adaptor, tmp_path):
    """The docs' own code, with the adaptor named and the interface of this machine's loopback."""
    code = blocks(section(BATCH, "## Dask's job-queue adaptors"), "python")[0]
    assert 'interface="ib0"' in code and "SLURMCluster" in code
    code = code.replace("SLURMCluster", adaptor).replace('interface="ib0"', 'interface="lo"')
    if adaptor == "HTCondorCluster":  # as the docs say: a disk, and no walltime
        code = code.replace('walltime="08:00:00"', 'disk="10GB"')
    shown = subprocess.run([str(TOP / ".venv" / "bin" / "python"), "-c", code + "\ncluster.close()\n"],
                           cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=300)
    assert shown.returncode == 0, shown.stderr[-3000:]
    worker = next(line for line in shown.stdout.splitlines() if "distributed.cli.dask_worker" in line)
    assert re.search(r"/shared/vostrel/\.venv/bin/python -m distributed\.cli\.dask_worker tcp://127\.0\.0\.1:\d+ ",
                     worker), worker
    for option in ("--nthreads 8", "--interface lo", "--local-directory $TMPDIR", "--lifetime 7h50m"):
        assert option in worker, (option, worker)
    assert "--nworkers" not in worker and "--death-timeout" in worker


def test_the_batch_jobs_worker_script_listens_on_its_interface_and_runs_the_chunks(ROOT, vostrel, samples,
                                                                                 tmp_path):
    with_args = section(BATCH, "## Plain batch jobs")
    assert "examples/batch-worker.sh SCHEDULER INTERFACE [THREADS [LIFETIME]]" in with_args
    out = tmp_path / "r.root"
    c = Cluster(tmp_path)
    try:
        worker = subprocess.Popen([str(TOP / "examples" / "batch-worker.sh"), c.address, "lo", "2", "1h"],
                                  cwd=tmp_path, env={**ENV, "TMPDIR": str(tmp_path)}, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        c.workers.append(worker)
        assert wait_listening(worker) == {"127.0.0.1"}
        run = Command(*samples, "--scheduler", c.address, "--chunk-entries", 10, "--output", out)
        done = run.finish()
        assert listening(worker) == {"127.0.0.1"}
    finally:
        c.close()
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)
    usage = subprocess.run([str(TOP / "examples" / "batch-worker.sh")], capture_output=True, text=True)
    assert usage.returncode == 2 and "usage:" in usage.stderr
