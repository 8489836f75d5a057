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
from support.processes import Cluster, Command, credentials, ctrl_c_of_the_group, end, free_port, holds_module
from support.slurm import slurm  # noqa: F401 - the module's one SLURM
from support.runs import ENV, assert_equals_vostrel

RECIPE = TOP / "docs" / "fullstats.md"
BATCH = TOP / "docs" / "batch.md"


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("batch"), (41, 42))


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


def dask_workers(slurm) -> list[psutil.Process]:
    """The job-queue adaptor's workers in this SLURM's jobs."""
    found = []
    for p in slurm.processes():
        try:
            if "distributed.cli.dask_worker" in p.cmdline():
                found.append(p)
        except psutil.NoSuchProcess:
            pass
    return found


@pytest.mark.parametrize("end", ["the run completes", "Ctrl-C"])
def test_the_job_queue_route_runs_on_slurm_as_the_page_shows_and_its_jobs_end_with_it(ROOT, vostrel, samples, slurm,
                                                                                     tmp_path, end):
    """The adaptor's session, as the page has it, submits a job to SLURM and runs the command on
    it; the job ends with the session, after the run or a Ctrl-C of the terminal."""
    make, scale = blocks(section(BATCH, "## Dask's job-queue adaptors"), "python")[:2]
    session = on_this_node(make, ADAPTOR_SITE) + scale.replace("jobs=10", "jobs=1")
    env = {**slurm.env, **at_home(tmp_path), "TMPDIR": str(tmp_path)}
    (tmp_path / ".venv").symlink_to(TOP / ".venv")
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "files.txt").write_text("".join(f"{s}\n" for s in samples))
    seen = {}  # each worker of the job: its command line, what it listens on

    def at_work() -> bool:
        workers = dask_workers(slurm)
        for p in workers:
            try:
                seen[p.pid] = (p.cmdline(), seen.get(p.pid, (0, set()))[1] | listening(p))
            except psutil.NoSuchProcess:
                pass
        return any(holds_module(q) for p in workers for q in [p, *p.children()])

    args = [str(TOP / ".venv" / "bin" / "python"), "-c", session]
    if end == "Ctrl-C":
        code, err = ctrl_c_of_the_group(args, at_work, cwd=tmp_path, env=env, timeout=300)
    else:
        proc = subprocess.Popen(args, cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 300
        while proc.poll() is None and time.monotonic() < deadline:
            at_work()
            time.sleep(0.1)
        out, err = proc.communicate(timeout=60)
        code = proc.returncode
    deadline = time.monotonic() + 60
    while slurm.jobs() and time.monotonic() < deadline:  # cancelled as the session closed
        time.sleep(0.2)
    assert code == 0 and slurm.jobs() == {}, (code, err[-3000:], slurm.jobs())
    assert seen and all(any(re.fullmatch(r"vostrel-worker-\d+", w) for w in words) for words, _ in seen.values()), seen
    assert all(heard == {"127.0.0.1"} for _, heard in seen.values()), "at work on the interface alone, HTTP too"
    assert "SLURM jobs whose Dask workers stay" not in err
    if end == "Ctrl-C":
        assert "fullstats: interrupted" in err and not (tmp_path / "out" / "jobqueue.root").exists(), err[-3000:]
        return
    assert_equals_vostrel(ROOT, vostrel, samples, tmp_path / "out" / "jobqueue.root",
                          subprocess.CompletedProcess(args, code, out, err))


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
        name = slurm.client("squeue", "-h", "-j", job, "-o", "%j").stdout.strip()
        log = (top / "out" / f"worker-{job}.log").read_text()
    finally:
        slurm.cancel_all()
        end(started)
    assert done.returncode == 0, done.stderr[-3000:] + log[-3000:]
    assert name == "vostrel-worker"
    assert re.search(rf"^fullstats: SLURM jobs whose Dask workers stay at the scheduler, idle, holding their cores until "
                     rf"their lifetime ends: {job}; give them the next run, or end them with scancel {job}$", done.stderr,
                     re.M), done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, top / "out" / "plain.root", done)
