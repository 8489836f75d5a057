"""root:// inputs read from a real XRootD server on 127.0.0.1: vostrel (on one thread and under
implicit MT) and the full-statistics command (on the pool and on a local Dask cluster) give what
they give on the local copies, bin for bin; a remote name that cannot be read, and a server
stopped while the run reads from it, stop the run naming the file, or leave the file out."""

from __future__ import annotations

import os
import re
import resource
import signal
import subprocess
import sys
import time

import psutil
import pytest

from support.files import counted_and_clustered, make_samples
from support.places import BUILD, TOP
from support.processes import alive, free_port, run_processes
from support.runs import (COMMAND, ENV, HISTOGRAMS, assert_same_bins, contents, cut_flow, fullstats, read_back,
                          run_with_threads)
from support.xrootd import XROOTD

pytestmark = pytest.mark.skipif(XROOTD is None, reason="no xrootd here: Debian's package xrootd-server "
                                                       "(.ci/run installs it)")

# The client's own settings for a server that does not answer, as the README gives them: without
# them a lost server holds the run for minutes while the client retries.
FAIL_FAST = {"XRD_CONNECTIONRETRY": "1", "XRD_CONNECTIONWINDOW": "10"}
MEMORY = 6 << 30  # address space of every process of a run: a runaway read ends there, not in the machine's OOM
RUN_S = 600  # the longest a run may take on a busy machine before it counts as hung
STOP_S = 30  # the longest a run may take to stop after Ctrl-C on a busy machine
INTERRUPTED_S = 2  # how soon it must have stopped: it waits for no read of the lost server


@pytest.fixture(scope="module")
def files(ROOT, tmp_path_factory):
    """Local event files: two toy samples, arrays counted by Ntrack, and clusters of 20 with an
    unreadable basket (and that basket's entries)."""
    where = tmp_path_factory.mktemp("xrootd-inputs")
    samples = make_samples(where, (41, 42))
    counted, clustered, unreadable = counted_and_clustered(where)
    return {"samples": samples, "counted": counted, "clustered": clustered, "unreadable": unreadable}


def localised(text: str, names: dict[str, str]) -> str:
    """The text with every root:// name replaced by the local file it is a copy of."""
    for url, local in names.items():
        text = text.replace(url, local)
    return text


def vostrel_results(vostrel, paths):
    """What run_with_threads gives, from calls of the in-process vostrel fixture."""
    out = []
    for path in paths:
        run = vostrel(path)
        out.append({"lines": run.lines, "messages": [line for line in run.err.splitlines() if "<vostrel>" in line],
                    "file": run.file.ClassName(),
                    "hists": {name: {"bins": list(contents(run.hist(name))), "entries": run.hist(name).GetEntries(),
                                     "stats": [run.hist(name).GetMean(1), run.hist(name).GetMean(2),
                                               run.hist(name).GetStdDev(1), run.hist(name).GetStdDev(2)]}
                              for name in HISTOGRAMS}})
        if run.file.ClassName() == "TNetXNGFile":
            run.file.Close()  # not left to the end of the session, when its server is long gone
    return out


@pytest.mark.parametrize("threads", [1, 2])
def test_vostrel_on_a_root_name_gives_what_it_gives_on_the_local_file(vostrel, sample_path, files, xrootd,
                                                                       threads):
    local = [sample_path, files["counted"], files["clustered"]]
    names = {xrootd.export(path): str(path) for path in local}
    before = xrootd.served_bytes()
    if threads == 1:
        remote, expected = vostrel_results(vostrel, list(names)), vostrel_results(vostrel, local)
        assert [r["file"] for r in remote] == ["TNetXNGFile"] * len(local), "read through the server"
        assert [r.pop("file") for r in expected] == ["TFile"] * len(local)
        for r in remote:
            del r["file"]
    else:
        remote, expected = run_with_threads(threads, list(names)), run_with_threads(threads, local)
        assert all(r["mt"] for r in remote)
    assert xrootd.served_bytes() - before > sample_path.stat().st_size // 2, "the events came from the server"
    for url, got, want in zip(names, remote, expected):
        assert got["lines"][0] == want["lines"][0] == "0" and got["lines"][1].startswith("0x"), url
        assert got["lines"][2:] == want["lines"][2:], url  # the second line is an address
        assert [localised(m, names) for m in got["messages"]] == want["messages"], url
        assert got["hists"] == want["hists"], url
    unreadable = expected[2]["messages"]
    assert len(unreadable) == len(files["unreadable"]) and all("could not be read; skipped" in m for m in unreadable)


def bins_of(ROOT, results):
    return {name: contents(h) for name, h in read_back(ROOT, results)[0].items()}


def comparable_errors(stderr: str, names: dict[str, str]) -> list[str]:
    return sorted(localised(line, names) for line in stderr.splitlines()
                  if line.startswith("fullstats:") and not line.startswith("fullstats: written: "))


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2]], ids=["pool", "dask"])
def test_a_mix_of_local_and_remote_files_gives_the_bins_of_the_local_copies(ROOT, files, xrootd, tmp_path,
                                                                          executor):
    """Remote names given directly and in a list, among local ones; an unreadable basket read
    through the server is skipped and named as in the local file."""
    first, second = files["samples"]
    names = {xrootd.export(path): str(path) for path in (second, files["counted"], files["clustered"])}
    remote_second, remote_counted, remote_clustered = names
    listing = tmp_path / "remote.txt"
    listing.write_text(f"# on the server\n{remote_counted}\n{remote_clustered}\n")
    local_listing = tmp_path / "local.txt"
    local_listing.write_text(f"{files['counted']}\n{files['clustered']}\n")
    common = [*executor, "--chunk-entries", 20, "--dask-scratch", tmp_path / "scratch"]
    before = xrootd.served_bytes()
    remote = fullstats(first, remote_second, listing, *common, "--output", tmp_path / "remote.root")
    served = xrootd.served_bytes() - before
    local = fullstats(first, second, local_listing, *common, "--output", tmp_path / "local.root")
    assert served > sum(p.stat().st_size for p in (second, files["counted"])) // 2, "the events came from the server"

    hists, counts = read_back(ROOT, tmp_path / "remote.root")
    local_counts = read_back(ROOT, tmp_path / "local.root")[1]
    assert_same_bins(hists, bins_of(ROOT, tmp_path / "local.root"))
    assert counts == local_counts and counts["files"] == 4 and counts["files_skipped"] == 0
    assert remote.stdout == local.stdout
    assert cut_flow(remote)["skipped: a basket did not read"] == len(files["unreadable"])
    assert comparable_errors(remote.stderr, names) == comparable_errors(local.stderr, {})
    for entry in files["unreadable"]:
        assert f"fullstats: {remote_clustered}: entry {entry} could not be read; skipped" in remote.stderr


# why a remote name cannot be opened: the client's settings (its own, or the command's option) and
# what the client says of it
UNOPENED = {
    "no such file on the server": (FAIL_FAST, [], r"\[ERROR\] Server responded with an error: \[3011\]"),
    "no server at the address": (FAIL_FAST, [], r"\[FATAL\] Connection error"),
    "no server, --connect-timeout": ({}, ["--connect-timeout", 4], r"\[FATAL\] Connection error"),
}


@pytest.mark.parametrize("skip", [False, True], ids=["stops", "skips"])
@pytest.mark.parametrize("why", list(UNOPENED))
def test_a_remote_name_that_cannot_be_read_is_named(ROOT, files, xrootd, tmp_path, why, skip):
    """Named with its server and the client's words, within the settings' time: the client's own
    retries would hold the run for minutes."""
    client, option, words = UNOPENED[why]
    url = xrootd.url("none.root")
    if why != "no such file on the server":
        url = url.replace(f":{xrootd.port}/", f":{free_port()}/")
    out = tmp_path / "r.root"
    args = [files["samples"][0], url, files["samples"][1], "--threads", 2, "--output", out, *option]
    env = {k: v for k, v in ENV.items() if not k.startswith("XRD_")} | client
    start = time.monotonic()
    done = subprocess.run([*COMMAND, *map(str, args), *(["--skip-bad-files"] if skip else [])], cwd=TOP,
                          env=env, capture_output=True, text=True, timeout=RUN_S)
    assert time.monotonic() - start < 120, "refused at once, not after the client's retries"
    said = rf"{re.escape(url)}: (skipped: )?cannot be opened from its server 127\.0\.0\.1:\d+ \({words}[^)]*\)"
    if not skip:
        assert done.returncode == 1, done.stderr[-3000:]
        assert re.fullmatch(rf"fullstats: {said}; nothing written", done.stderr.strip().splitlines()[-1]), done.stderr
        assert not out.exists() and "truth e:" not in done.stdout
        return
    assert done.returncode == 3, done.stderr[-3000:]
    assert re.search(rf"^fullstats: {said}$", done.stderr, re.M) and "files skipped: 1" in done.stdout, done.stderr
    alone = fullstats(*files["samples"], "--threads", 2, "--output", tmp_path / "alone.root")
    assert_same_bins(read_back(ROOT, out)[0], bins_of(ROOT, tmp_path / "alone.root"))
    assert done.stdout.splitlines()[-1] == alone.stdout.splitlines()[-1]


def described(pids):
    out = {}
    for pid in pids:
        try:
            out[pid] = " ".join(psutil.Process(pid).cmdline())[:200]
        except psutil.NoSuchProcess:
            pass
    return out


def run_killing_the_server(server, args, after_bytes, where, client=FAIL_FAST, interrupt_after=None, command=COMMAND):
    """Runs the command (with `args`) and kills the server once it has served `after_bytes` more (then, with
    `interrupt_after`, presses Ctrl-C that many seconds later); gives the finished run, the
    processes of the run still alive after it, when the server was killed (None: never) and how
    long the run took to end after Ctrl-C. A run that hangs, and whatever of it survives, is ended
    by pid, and the hang fails the test."""
    base = server.served_bytes()
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (MEMORY, resource.RLIM_INFINITY))  # noqa: E731
    env = {k: v for k, v in ENV.items() if not k.startswith("XRD_")} | client
    # files, not pipes: a run that reports thousands of unreadable entries would block on a full pipe
    with open(where / "stdout", "w+") as out, open(where / "stderr", "w+") as err:
        proc = subprocess.Popen([*command, *map(str, args)], cwd=TOP, env=env, stdout=out, stderr=err, text=True,
                                preexec_fn=limit)
        seen, killed, pressed, start = set(), None, None, time.monotonic()
        try:
            while proc.poll() is None:
                seen |= run_processes(proc)
                now = time.monotonic()
                if killed is None and server.alive() and server.served_bytes() - base > after_bytes:
                    server.kill()
                    killed = now
                if interrupt_after is not None and killed and pressed is None and now - killed > interrupt_after:
                    proc.send_signal(signal.SIGINT)
                    pressed = now
                assert pressed is None or now - pressed < STOP_S, f"the run goes on {STOP_S} s after Ctrl-C"
                assert now - start < RUN_S, f"the run goes on {RUN_S} s after it started"
                time.sleep(0.02)
            ended = time.monotonic()
        finally:
            # a run's helpers (multiprocessing's resource tracker) end a moment after the command
            grace = time.monotonic() + 10
            while proc.poll() is not None and alive(seen) and time.monotonic() < grace:
                time.sleep(0.1)
            left = described(alive(seen))
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            proc.wait()
        out.seek(0)
        err.seek(0)
        done = subprocess.CompletedProcess(proc.args, proc.returncode, out.read(), err.read())
    left.pop(proc.pid, None)
    return done, left, killed and killed - start, pressed and ended - pressed


@pytest.mark.parametrize("skip", [False, True], ids=["stops", "skips"])
@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2]], ids=["pool", "dask"])
def test_a_server_stopped_mid_run_fails_its_file_alone(ROOT, sample_path, files, xrootd, tmp_path, executor, skip):
    url = xrootd.export(sample_path)  # 1000 events, about a megabyte a chunk of 100
    out = tmp_path / "r.root"
    args = [url, *files["samples"], *executor, "--chunk-entries", 100, "--dask-scratch", tmp_path / "scratch",
            "--output", out, *(["--skip-bad-files"] if skip else [])]
    done, left, killed, _ = run_killing_the_server(xrootd, args, 2 << 20, tmp_path)
    assert killed is not None, "the run ended before the server had served two megabytes"
    said = [line for line in done.stderr.splitlines() if line.startswith("fullstats:")]
    unreadable = [line for line in said if "could not be read" in line]  # an entry each
    story = f"exit {done.returncode}; {len(unreadable)} entries reported unreadable; then " + " | ".join(
        line for line in said if line not in unreadable)
    assert done.returncode == (3 if skip else 1), story
    assert not [line for line in said if "crashed" in line or any(str(p) in line for p in files["samples"])], story
    assert left == {}, "no process of the run outlives it"
    if not skip:
        assert said[-1].startswith(f"fullstats: {url}: ") and said[-1].endswith("; nothing written"), story
        assert not out.exists() and "truth e:" not in done.stdout
        return
    assert [line for line in said if line.startswith(f"fullstats: {url}: skipped: ")], story
    alone = fullstats(*files["samples"], "--threads", 2, "--output", tmp_path / "alone.root")
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, bins_of(ROOT, tmp_path / "alone.root"))
    assert counts["files"] == 2 and counts["files_skipped"] == 1
    assert done.stdout.splitlines()[-1] == alone.stdout.splitlines()[-1]
    assert {row: n for row, n in cut_flow(done).items() if not row.startswith("files skipped")} == cut_flow(alone)


def test_a_file_failing_mid_run_is_named_after_an_earlier_one_left_out(sample_path, files, xrootd, tmp_path):
    """The file left out at the check and the file that fails mid-run stand at different places
    among the names and among the files read: each line names its own file."""
    refused = tmp_path / "refused.root"
    refused.write_text("not an event file\n")
    url = xrootd.export(sample_path)
    args = [refused, url, *files["samples"], "--threads", 2, "--chunk-entries", 100, "--skip-bad-files"]
    done, left, killed, _ = run_killing_the_server(xrootd, args, 2 << 20, tmp_path)
    assert killed is not None, "the run ended before the server had served two megabytes"
    skipped = [line.split(": skipped: ")[0] for line in done.stderr.splitlines() if ": skipped: " in line]
    assert done.returncode == 3 and skipped == [f"fullstats: {refused}", f"fullstats: {url}"], done.stderr[-3000:]
    assert f"fullstats: {url}: skipped: entries " in done.stderr and left == {}


# vostrel on one name in a process of its own, on one thread or under implicit MT
LOST_VOSTREL = r"""
import sys
import ROOT
ROOT.gROOT.SetBatch(True)
ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
assert ROOT.gSystem.Load(sys.argv[1]) >= 0
if int(sys.argv[2]) > 1:
    ROOT.EnableImplicitMT(int(sys.argv[2]))
ROOT.vostrel(sys.argv[3])
"""


@pytest.mark.parametrize("threads", [1, 2])
def test_vostrel_says_once_where_a_lost_server_stopped_it(module, sample_path, xrootd, tmp_path, threads):
    """No entry of a handle whose server is lost counts as unreadable, nothing more is read
    through it (its cache's stale baskets), and the process ends cleanly, its file closed."""
    url = xrootd.export(sample_path)
    command = [sys.executable, "-c", LOST_VOSTREL, BUILD / "aclic" / "vostrel_C.so", threads, url]
    done, left, killed, _ = run_killing_the_server(xrootd, [], 2 << 20, tmp_path, command=list(map(str, command)))
    assert killed is not None and done.returncode == 0 and left == {}, done.stderr[-2000:]
    said = [line for line in done.stderr.splitlines() if "<vostrel>" in line]
    lost = [line for line in said if "did not arrive" in line]
    form = re.compile(rf"Error in <vostrel>: {re.escape(url)}: entry \d+ did not arrive: .+; the entries from it to "
                      r"\d+ are not analysed")
    assert lost and all(form.fullmatch(line) for line in lost), said[:5]
    unread = [line for line in said if "could not be read" in line]
    # a task that opens the file after the loss reads nothing: its range, named as unopened
    assert all("(the file cannot be opened)" in line for line in unread), unread[:5]
    assert threads > 1 or (len(lost) == 1 and not unread and done.stdout.splitlines()[-1].startswith("truth e: "))


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2]], ids=["pool", "dask"])
def test_a_rerun_with_the_server_back_completes_a_checkpointed_run(ROOT, sample_path, files, xrootd, tmp_path,
                                                                   executor):
    """The files finished before the server was lost come from the checkpoint, the lost one is
    read again from the server, and the bins are those of a run that was never stopped."""
    url = xrootd.export(sample_path)
    first, second = files["samples"]
    folder = tmp_path / "checkpoint"
    common = [first, url, second, *executor, "--chunk-entries", 100, "--dask-scratch", tmp_path / "scratch"]
    out = tmp_path / "r.root"
    args = [*common, "--checkpoint", folder, "--output", out]
    failed, left, killed, _ = run_killing_the_server(xrootd, args, 2 << 20, tmp_path)
    assert killed is not None and failed.returncode == 1 and left == {}, failed.stderr[-2000:]
    assert not out.exists()
    xrootd.restart()
    rerun = fullstats(*args)
    taken = [line for line in rerun.stderr.splitlines() if line.endswith(f"files taken from the checkpoint {folder}")]
    assert taken and taken[0].startswith("fullstats: ") and taken[0].split()[3] == "3", rerun.stderr[-2000:]
    assert 1 <= int(taken[0].split()[1]) <= 2, "the first file was kept, the lost one was not"
    whole = fullstats(*common, "--output", tmp_path / "whole.root")
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, bins_of(ROOT, tmp_path / "whole.root"))
    assert counts == read_back(ROOT, tmp_path / "whole.root")[1] and counts["files"] == 3
    assert rerun.stdout.splitlines()[-1] == whole.stdout.splitlines()[-1]
    assert cut_flow(rerun) == cut_flow(whole)


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2]], ids=["pool", "dask"])
def test_ctrl_c_stops_a_run_whose_server_is_lost(sample_path, files, xrootd, tmp_path, executor):
    """With the client's own settings, under which a lost server holds a read for minutes: the
    pool's lanes then sit in the client's read, and the command ends without them."""
    url = xrootd.export(sample_path)
    out, copies = tmp_path / "r.root", tmp_path / "slim"
    args = [url, *files["samples"], *executor, "--chunk-entries", 100, "--dask-scratch", tmp_path / "scratch",
            "--output", out, "--slim", copies]
    done, left, killed, stopping = run_killing_the_server(xrootd, args, 2 << 20, tmp_path, client={},
                                                          interrupt_after=3)
    assert killed is not None and stopping is not None, "the run ended before Ctrl-C"
    assert done.returncode == 130 and "fullstats: interrupted; nothing written" in done.stderr, done.stderr[-2000:]
    # a local Dask cluster's close waits a few seconds for workers that sit in such a read
    assert executor[0] != "--threads" or stopping < INTERRUPTED_S, f"{stopping:.2f} s after Ctrl-C"
    assert not out.exists() and not list(tmp_path.glob("*.part")) and left == {}
    assert not copies.exists() or not list(copies.iterdir()), "no copy, part or scratch folder is left"
