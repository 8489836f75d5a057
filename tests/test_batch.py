"""The cluster recipes as docs/fullstats.md and docs/batch.md show them: the four lines run as
they stand (scheduler and worker listening on 127.0.0.1 only), the job scripts that Dask's
job-queue adaptors render from the docs' arguments, the plain batch job's worker script, and both
batch routes run as the page shows them on a real one-node SLURM (support.slurm)."""

from __future__ import annotations

import re
import subprocess
import time

import psutil
import pytest

from support.files import make_samples
from support.pages import blocks, lines_of, section
from support.places import TOP, fresh_checkout
from support.processes import Cluster, Command, credentials, end, free_port, holds_module
from support.slurm import slurm  # noqa: F401 - the module's one SLURM
from support.runs import ENV, assert_equals_vostrel

RECIPE = TOP / "docs" / "fullstats.md"
BATCH = TOP / "docs" / "batch.md"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("batch"), (41, 42))


@pytest.fixture(scope="module")
def long_samples(tmp_path_factory):
    """Enough entries for a run of small chunks to be at work for a while."""
    return make_samples(tmp_path_factory.mktemp("batch-long"), (43, 44), events=1000)


def at_home(where) -> dict:
    """The environment of a user whose home is `where`, holding the private credentials folder
    that the pages name (~/.vostrel-dask)."""
    credentials(where, ".vostrel-dask")
    return {**ENV, "HOME": str(where)}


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


def test_the_readme_cluster_recipe_runs_as_it_stands(ROOT, vostrel, samples, tmp_path):
    """From a folder of the user's (the checkout's .venv/ beside it), the four lines as written, the
    credentials made in the user's home by the first; but for the port, the recipe's 8786, which a
    program of somebody else's may hold on a shared machine: a free one in its place."""
    port = str(free_port())
    make, scheduler, worker, command = (line.replace("8786", port) for line in
                                        lines_of(blocks(section(RECIPE, "## On a cluster"), "sh")[0]))
    assert port in scheduler and port in worker and port in command, "the recipe names its port in each"
    env = {**ENV, "HOME": str(tmp_path)}
    (tmp_path / ".venv").symlink_to(TOP / ".venv")
    made = subprocess.run(["sh", "-c", make], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert made.returncode == 0, made.stderr
    assert oct((tmp_path / ".vostrel-dask").stat().st_mode & 0o777) == "0o700"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "files.txt").write_text("".join(f"{s}\n" for s in samples))
    started = []
    try:
        for line in (scheduler, worker):
            started.append(subprocess.Popen(["sh", "-c", f"exec {line}"], cwd=tmp_path, env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            assert wait_listening(started[-1]) == {"127.0.0.1"}, line
        done = subprocess.run(["sh", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True,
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
                           cwd=tmp_path, env=at_home(tmp_path), capture_output=True, text=True, timeout=300)
    assert shown.returncode == 0, shown.stderr[-3000:]
    worker = next(line for line in shown.stdout.splitlines() if "distributed.cli.dask_worker" in line)
    assert re.search(r"/shared/vostrel/\.venv/bin/python -m distributed\.cli\.dask_worker tls://127\.0\.0\.1:\d+ ",
                     worker), worker
    home = tmp_path / ".vostrel-dask"
    for option in ("--nthreads 8", "--interface lo", "--local-directory $TMPDIR", "--lifetime 470m",
                   "--dashboard-address 127.0.0.1:0", f"--tls-ca-file {home}/cert.pem", f"--tls-cert {home}/cert.pem",
                   f"--tls-key {home}/key.pem"):
        assert option in worker, (option, worker)
    from dask.utils import parse_timedelta
    for lifetime in re.findall(r"--lifetime(?:-stagger)? (\S+)", worker):  # as the worker reads them
        assert parse_timedelta(lifetime) > 0
    assert "--nworkers" not in worker and "--death-timeout" in worker


def test_the_batch_jobs_worker_script_listens_on_its_interface_and_runs_the_chunks(ROOT, vostrel, samples,
                                                                                 tmp_path):
    with_args = section(BATCH, "## Plain batch jobs")
    assert "examples/batch-worker.sh SCHEDULER INTERFACE [THREADS [LIFETIME]]" in with_args
    out = tmp_path / "r.root"
    c = Cluster(tmp_path)
    try:
        worker = subprocess.Popen([str(TOP / "examples" / "batch-worker.sh"), c.address, "lo", "2", "1h"],
                                  cwd=tmp_path, env={**ENV, "TMPDIR": str(tmp_path),
                                                     "VOSTREL_CREDENTIALS": str(c.credentials)},
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        c.workers.append(worker)
        assert wait_listening(worker) == {"127.0.0.1"}
        run = Command(*samples, *c.options, "--chunk-entries", 10, "--output", out)
        done = run.finish()
        assert listening(worker) == {"127.0.0.1"}
    finally:
        c.close()
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)
    usage = subprocess.run([str(TOP / "examples" / "batch-worker.sh")], capture_output=True, text=True)
    assert usage.returncode == 2 and "usage:" in usage.stderr


# On a real SLURM: the page's lines with this node's values for those that the page calls a site's own
ADAPTOR_SITE = {"cores=8": "cores=2", 'memory="16GB"': 'memory="2GB"', 'interface="ib0"': 'interface="lo"',
                "/shared/vostrel/.venv/bin/python": str(TOP / ".venv" / "bin" / "python")}
PLAIN_SITE = {"--cpus-per-task=8": "--cpus-per-task=2", " ib0 8 ": " lo 2 ", "10.1.2.3": "127.0.0.1"}


def on_this_node(text: str, site: dict) -> str:
    for page, here in site.items():
        text = text.replace(page, here)
    return text


def sh_lines(heading: str) -> list[str]:
    return lines_of(blocks(section(BATCH, heading), "sh")[0])


def run_from_page(line: str, where, env, samples, **kw):
    (where / "out").mkdir(exist_ok=True)
    (where / "out" / "files.txt").write_text("".join(f"{s}\n" for s in samples))
    return subprocess.run(["sh", "-c", line], cwd=where, env=env, capture_output=True, text=True, timeout=300, **kw)


def test_the_job_queue_route_runs_on_slurm_as_the_page_shows(ROOT, vostrel, samples, slurm, tmp_path):
    """The adaptor's session, as the page has it, submits a job to SLURM; the page's command runs on it."""
    make, scale = blocks(section(BATCH, "## Dask's job-queue adaptors"), "python")[:2]
    session = on_this_node(make, ADAPTOR_SITE) + scale.replace("jobs=10", "jobs=1") + "import sys\nsys.stdin.read()\ncluster.close()\n"
    env = {**slurm.env, **at_home(tmp_path), "TMPDIR": str(tmp_path)}
    held = subprocess.Popen([str(TOP / ".venv" / "bin" / "python"), "-c", session], cwd=tmp_path, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        address = next(line for line in held.stdout if line.startswith("tls://")).strip()
        (tmp_path / ".venv").symlink_to(TOP / ".venv")
        command = on_this_node(sh_lines("## Dask's job-queue adaptors")[0], {"tls://10.1.2.3:41234": address})
        done = run_from_page(command, tmp_path, env, samples)
        jobs = slurm.jobs()
        workers = [p for p in psutil.process_iter(["cmdline"])
                   if {"distributed.cli.dask_worker", address} <= set(p.info["cmdline"] or [])]
        heard = [listening(p) for p in workers]
    finally:
        held.stdin.close()
        held.wait(60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert list(jobs.values()) == ["RUNNING"]
    assert heard == [{"127.0.0.1"}], "the job's worker and its nanny, HTTP included, on the interface alone"
    assert_equals_vostrel(ROOT, vostrel, samples, tmp_path / "out" / "batch.root", done)


def test_the_plain_jobs_route_runs_on_slurm_as_the_page_shows(ROOT, vostrel, samples, slurm, sample_path, tmp_path):
    """The scheduler, the sbatch line and the command, from a checkout's top: SLURM runs the
    worker script from its spool folder, and the script finds the checkout all the same."""
    top = fresh_checkout(tmp_path)
    port = str(free_port())
    scheduler, submit, command = (on_this_node(line, {**PLAIN_SITE, "8786": port})
                                  for line in sh_lines("## Plain batch jobs"))
    env = {**slurm.env, **at_home(tmp_path)}
    started = subprocess.Popen(["sh", "-c", f"exec {scheduler}"], cwd=top, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        wait_listening(started)
        sent = subprocess.run(["sh", "-c", submit], cwd=top, env=env, capture_output=True, text=True, timeout=60)
        assert sent.returncode == 0, sent.stderr
        job = sent.stdout.split()[-1]
        done = run_from_page(command, top, env, samples)
        log = (top / "out" / f"worker-{job}.log").read_text()
    finally:
        slurm.cancel_all()
        end(started)
    assert done.returncode == 0, done.stderr[-3000:] + log[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, top / "out" / "batch.root", done)


def job_processes(job: str) -> list[psutil.Process]:
    """The worker of the batch job (named after it) and its children."""
    found = [p for p in psutil.process_iter(["cmdline"]) if f"slurm-job-{job}" in (p.info["cmdline"] or [])]
    return [q for p in found for q in [p, *p.children(recursive=True)]]


def held(processes, stop: bool) -> None:
    for p in processes:
        try:
            p.suspend() if stop else p.resume()
        except psutil.NoSuchProcess:
            pass


def cancel_holding_results(slurm, c: Cluster, job: str, run: Command) -> None:
    """Cancels the job at a moment when its worker holds chunks that it has computed and the run
    has not yet collected: the worker is held still, so that what the scheduler says it holds
    stays uncollected, and let go again until it holds some."""
    from distributed import Client

    with Client(c.address, timeout=60, security=c.security()) as client:
        deadline = time.monotonic() + 120
        while True:
            assert run.proc.poll() is None and time.monotonic() < deadline, run.lines[-5:]
            processes = job_processes(job)
            if any(holds_module(p) for p in processes):  # at work on the run's chunks
                held(processes, stop=True)
                time.sleep(0.5)  # what the run had collected by then, it lets go
                if any(str(k).startswith("fullstats-chunk") and where for k, where in client.who_has().items()):
                    slurm.client("scancel", job)
                    return
                held(processes, stop=False)
            time.sleep(0.2)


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
    patience = 120 if one_comes else 8
    try:
        first = slurm.client(*submit).stdout.split()[-1]
        run = Command(*long_samples, *c.options, "--chunk-entries", 3, "--wait-workers", patience, "--output", out)
        cancel_holding_results(slurm, c, first, run)
        cancelled = time.monotonic() - run.started
        run.wait_for_line("fullstats: the Dask worker ", timeout=120)
        if one_comes:
            slurm.client(*submit)
        done = run.finish()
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
