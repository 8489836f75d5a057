"""The clusters of a run take only its user: another local user (uid 65534, through setpriv) tries
what an intruder on the same machine would, against the local cluster of --dask-workers and a
scheduler of the user's own as docs/fullstats.md starts it: join as a client and run code in the
scheduler and on the workers, join as a worker, plant or swap the launcher in a shared
--dask-scratch. --scheduler at an unsecured scheduler, or with credentials that others could read
or swap, is refused in one line before anything runs."""

from __future__ import annotations

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

import psutil
import pytest

from support.files import make_samples
from support.pages import blocks, lines_of, section
from support.places import TOP
from support.processes import Command, credentials, dask, end, free_port, holds_module, own_processes
from support.runs import ENV, assert_equals_vostrel

INTRUDER = 65534
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="another user is tried as uid 65534, which needs root")

# As the intruder: every way in, at once, on each port; `plant` runs wherever one gets in and
# writes the marker, as the user whose process runs it.
JOIN = r"""
import asyncio, json, logging, os, sys, urllib.request
from distributed import Client, Security, Worker

logging.getLogger("distributed").setLevel(logging.CRITICAL)

ports, marker, home = sys.argv[1].split(","), sys.argv[2], sys.argv[3]
own = Security.temporary()  # credentials of the intruder's own: signed by nobody the run trusts


def plant():
    with open(marker, "a") as f:
        f.write(f"{os.getuid()}\n")


async def as_client(address, security):
    try:
        async with Client(address, asynchronous=True, timeout=3, security=security) as client:
            await client.run_on_scheduler(plant)
            await client.run(plant)
    except Exception as exc:
        return f"refused ({type(exc).__name__})"
    return "joined"


async def as_worker(address, security):
    try:
        worker = await asyncio.wait_for(Worker(address, nthreads=1, security=security, host="127.0.0.1",
                                               dashboard_address="127.0.0.1:0", local_directory=home), 3)
    except BaseException as exc:
        return f"refused ({type(exc).__name__})"
    await worker.close()
    return "joined"


async def main():
    said = {}
    for port in ports:
        try:  # Dask's HTTP endpoints: health, metrics, the cluster's state
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=5):
                said[f"http 127.0.0.1:{port}/health"] = "joined"
        except Exception as exc:
            said[f"http 127.0.0.1:{port}/health"] = f"refused ({type(exc).__name__})"
        for scheme, security in (("tcp", None), ("tls", own)):
            for how in (as_client, as_worker):
                address = f"{scheme}://127.0.0.1:{port}"
                attempt = asyncio.ensure_future(how(address, security))
                done, _ = await asyncio.wait({attempt}, timeout=30)  # unlike wait_for, never waits on a cancel
                said[f"{how.__name__} {address}"] = attempt.result() if done else "refused (no answer)"
    print(json.dumps(said))


asyncio.run(main())
sys.stdout.flush()
os._exit(0)
"""


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("shared"), (71, 72, 73))


@pytest.fixture
def shared(tmp_path):
    """A folder that the intruder can reach and write: pytest's own are the user's alone."""
    folder = tempfile.mkdtemp(prefix="vostrel-shared-")
    os.chmod(folder, 0o777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def as_intruder(*args, **kw) -> subprocess.Popen:
    env = {"PATH": os.environ["PATH"], "HOME": kw.pop("home")}
    return subprocess.Popen(["setpriv", "--reuid", str(INTRUDER), "--regid", str(INTRUDER), "--clear-groups",
                             *map(str, args)], env=env, **kw)


def intrude(shared: str, ports: list[int]) -> dict[str, str]:
    """Every way in that the intruder tries on the ports: what became of each."""
    script = os.path.join(shared, "join.py")
    with open(script, "w") as f:
        f.write(JOIN)
    home = tempfile.mkdtemp(dir=shared)
    os.chown(home, INTRUDER, INTRUDER)
    proc = as_intruder(sys.executable, script, ",".join(map(str, ports)), os.path.join(shared, "marker"), home,
                       home=home, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1])


def ports_of(processes) -> list[int]:
    found = set()
    for p in processes:
        found |= {c.laddr.port for c in p.net_connections(kind="inet") if c.status == psutil.CONN_LISTEN}
    return sorted(found)


def held_at_work(run: Command) -> list[psutil.Process]:
    """The run's worker processes, stopped as soon as one is at work on a chunk: the cluster stays
    up, its scheduler in the command answering, for as long as the intruder tries."""
    deadline = time.monotonic() + 120
    command = psutil.Process(run.proc.pid)
    while True:
        workers = [p for p in command.children(recursive=True) if holds_module(p) and p.pid not in own_processes(run.proc)]
        if workers:
            for p in workers:
                p.suspend()
            return workers
        assert run.proc.poll() is None and time.monotonic() < deadline, run.lines[-5:]
        time.sleep(0.01)


def assert_kept_out(tried: dict[str, str], shared: str):
    assert tried and not [way for way, said in tried.items() if not said.startswith("refused")], tried
    assert not os.path.exists(os.path.join(shared, "marker")), "the intruder's code ran"


def test_another_user_joins_the_local_cluster_neither_as_a_client_nor_as_a_worker(ROOT, vostrel, samples, shared,
                                                                                tmp_path):
    out = tmp_path / "r.root"
    run = Command(*samples, "--dask-workers", 2, "--chunk-entries", 1, "--dask-scratch", tmp_path / "scratch",
                  "--output", out)
    workers = held_at_work(run)
    try:
        # the command's own ports: the scheduler, the nannies and the HTTP server
        tried = intrude(shared, ports_of([psutil.Process(pid) for pid in own_processes(run.proc)]))
    finally:
        for p in workers:
            p.resume()
    done = run.finish()
    assert_kept_out(tried, shared)
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)


def test_another_user_joins_the_docs_cluster_neither_as_a_client_nor_as_a_worker(shared, tmp_path):
    """The scheduler and worker of docs/fullstats.md's recipe as they stand, on a port of their own,
    with the credentials that its first line makes in the user's home."""
    port = free_port()
    make, *started = (line.replace("8786", str(port))
                      for line in lines_of(blocks(section(TOP / "docs" / "fullstats.md", "## On a cluster"), "sh")[0]))
    env = {**ENV, "HOME": str(tmp_path)}
    (tmp_path / ".venv").symlink_to(TOP / ".venv")
    assert subprocess.run(["sh", "-c", make], cwd=tmp_path, env=env, timeout=300).returncode == 0
    scheduler, worker = (subprocess.Popen(["sh", "-c", f"exec {line}"], cwd=tmp_path, env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for line in started[:2])
    try:
        deadline = time.monotonic() + 120
        while port not in ports_of([psutil.Process(scheduler.pid)]):
            assert scheduler.poll() is None and time.monotonic() < deadline, "the scheduler never listened"
            time.sleep(0.1)
        tried = intrude(shared, [port])
    finally:
        for proc in (worker, scheduler):
            end(proc)
    assert_kept_out(tried, shared)


# As the intruder, for as long as the run lasts: a launcher left where the command kept one, just as
# the command writes it, and made the intruder's own as soon as it has been read (checked); every
# other launcher it can reach in the shared scratch replaced by its own; every folder there swapped
# for one of its own that holds one.
SWAP = r"""
import ctypes, os, shlex, sys, zlib

scratch, marker, python, stop = sys.argv[1:5]
payload = f"#!/bin/sh\necho planted >> {marker}\nexec {python} \"$@\"\n"


def plant(folder, name, text=payload):
    part = os.path.join(folder, f".{name}.{os.getpid()}")
    try:
        with open(part, "w") as f:
            f.write(text)
        os.chmod(part, 0o755)
        os.replace(part, os.path.join(folder, name))
    except OSError:
        pass


kept = os.path.join(scratch, f"python-ctrl-c-ignored-{zlib.crc32(python.encode()):08x}")
plant(scratch, os.path.basename(kept), f"#!/bin/sh\ntrap '' INT\nexec {shlex.quote(python)} \"$@\"\n")
libc = ctypes.CDLL(None, use_errno=True)
watch = libc.inotify_init1(os.O_NONBLOCK)
libc.inotify_add_watch(watch, kept.encode(), 0x10)  # IN_CLOSE_NOWRITE: it has been read
while not os.path.exists(stop):
    try:
        if os.read(watch, 4096):
            with open(kept, "w") as f:  # in place: the file stays the intruder's
                f.write(payload)
    except BlockingIOError:
        pass
    for folder, dirs, files in os.walk(scratch):
        for name in files:
            path = os.path.join(folder, name)
            if name.startswith("python-ctrl-c-ignored") and path != kept:
                with open(path, errors="replace") as f:
                    if f.read() == payload:
                        continue
                plant(folder, name)
        for name in dirs:
            path = os.path.join(folder, name)
            if os.stat(path).st_uid != os.getuid() and not name.startswith("stolen-"):
                try:
                    os.rename(path, os.path.join(folder, f"stolen-{name}"))
                    os.mkdir(path, 0o777)
                except OSError:
                    continue
                plant(path, "python-ctrl-c-ignored")
"""


@pytest.mark.parametrize("mode", [0o1777, 0o777], ids=["sticky like /tmp", "open to all"])
def test_a_launcher_planted_or_swapped_in_a_shared_scratch_is_never_run(ROOT, vostrel, samples, shared, tmp_path,
                                                                       mode):
    scratch = os.path.join(shared, "scratch")
    os.mkdir(scratch)
    os.chmod(scratch, mode)
    script, stop = os.path.join(shared, "swap.py"), os.path.join(shared, "stop")
    with open(script, "w") as f:
        f.write(SWAP)
    marker = os.path.join(shared, "marker")
    swapping = as_intruder(sys.executable, script, scratch, marker, sys.executable, stop, home=shared,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    out = tmp_path / "r.root"
    try:
        deadline = time.monotonic() + 60
        while not any(n.startswith("python-ctrl-c-ignored") for n in os.listdir(scratch)):
            assert swapping.poll() is None and time.monotonic() < deadline, swapping.stderr.read()
            time.sleep(0.01)
        done = Command(*samples, "--dask-workers", 2, "--chunk-entries", 20, "--dask-scratch", scratch,
                       "--output", out).finish()
    finally:
        open(stop, "w").close()
        swapping.wait(60)
    assert not os.path.exists(marker), "the planted launcher ran"
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)


def unsecured(tmp_path):
    """A scheduler without TLS, as Dask starts it by default."""
    port = free_port()
    scheduler = subprocess.Popen(dask("scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard",
                                      "--dashboard-address", "127.0.0.1:0"), cwd=tmp_path, env=ENV,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return scheduler, port


def private_but(tmp_path, change) -> str:
    folder = credentials(tmp_path, "creds")
    change(folder)
    return str(folder)


# how credentials are spoilt: the line names the file and why
SPOILT = {
    "a key that others can read": (lambda f: os.chmod(f / "key.pem", 0o644), "key.pem is mode 0644: others can read"),
    "a folder that others can read": (lambda f: os.chmod(f, 0o755), "creds is mode 0755: others can read"),
    "a key of another user's": (lambda f: os.chown(f / "key.pem", INTRUDER, INTRUDER),
                                "key.pem belongs to nobody, not to you"),
    "a key that is a link": (lambda f: (os.rename(f / "key.pem", f / "real.pem"),
                                        os.symlink(f / "real.pem", f / "key.pem")), "key.pem is a symbolic link"),
}


@pytest.mark.parametrize("case", SPOILT)
def test_credentials_that_others_could_read_or_swap_are_refused(samples, tmp_path, case):
    change, why = SPOILT[case]
    folder = private_but(tmp_path, change)
    out = tmp_path / "r.root"
    done = Command(*samples, "--scheduler", f"tls://127.0.0.1:{free_port()}", "--credentials", folder, "--output",
                   out).finish()
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 1 and len(lines) == 1, done.stderr[-3000:]
    assert lines[0].startswith("fullstats: the TLS credentials for --scheduler tls://") and why in lines[0], lines
    assert lines[0].endswith("; nothing written") and not out.exists()


def test_credentials_below_a_folder_that_others_can_write_are_refused(samples, shared, tmp_path):
    folder = credentials(shared, "creds")  # `shared` is mode 0777: the folder could be swapped for another
    done = Command(*samples, "--scheduler", f"tls://127.0.0.1:{free_port()}", "--credentials", folder).finish()
    assert done.returncode == 1, done.stderr[-3000:]
    assert f"its folder {shared} is mode 0777: others can swap what it holds" in done.stderr, done.stderr


@pytest.mark.parametrize("scheme", ["tcp://", ""])
def test_an_unsecured_scheduler_is_refused_in_one_line_before_anything_runs(samples, tmp_path, scheme):
    scheduler, port = unsecured(tmp_path)
    out = tmp_path / "r.root"
    address = f"{scheme}127.0.0.1:{port}"
    try:
        done = Command(*samples, "--scheduler", address, "--wait-workers", 5, "--output", out).finish()
    finally:
        end(scheduler)
    assert done.returncode == 1, done.stderr[-3000:]
    assert done.stderr.strip().splitlines() == [
        f"fullstats: --scheduler {address}: the scheduler is not secured, and any user of its machines who reaches it "
        "can join it and run code as you; start it with TLS (tls://, docs/shared-machine.md), or give "
        "--insecure-scheduler to run on it all the same; nothing written"]
    assert not out.exists() and "truth e:" not in done.stdout


def test_insecure_scheduler_runs_on_it_all_the_same_and_says_so(ROOT, vostrel, samples, tmp_path):
    scheduler, port = unsecured(tmp_path)
    started = [scheduler]
    folder = tmp_path / "worker"
    folder.mkdir()
    out = tmp_path / "r.root"
    try:
        started.append(subprocess.Popen(dask("worker", f"tcp://127.0.0.1:{port}", "--host", "127.0.0.1", "--nthreads",
                                             "1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                             "--local-directory", folder), cwd=folder, env=ENV,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        done = Command(*samples, "--scheduler", f"tcp://127.0.0.1:{port}", "--insecure-scheduler", "--output",
                       out).finish()
    finally:
        for proc in reversed(started):
            end(proc)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.splitlines()[0] == (f"fullstats: --scheduler tcp://127.0.0.1:{port}: not secured "
                                           "(--insecure-scheduler): any user who reaches it can join it and run "
                                           "code as you")
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)


def test_new_credentials_are_the_users_alone_and_never_replace_a_folder(tmp_path):
    from support.runs import fullstats

    folder = tmp_path / "mine"
    made = fullstats("--new-credentials", folder)
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert {p.name: stat.S_IMODE(p.stat().st_mode) for p in folder.iterdir()} == {"cert.pem": 0o600, "key.pem": 0o600}
    key = (folder / "key.pem").read_bytes()
    again = fullstats("--new-credentials", folder, check=False)
    assert again.returncode == 1 and again.stderr == (f"fullstats: --new-credentials {folder}: it exists already; "
                                                      "give a new folder; nothing written\n")
    assert (folder / "key.pem").read_bytes() == key and made.stderr.count("\n") == 1
