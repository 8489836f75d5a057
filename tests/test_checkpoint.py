"""Resuming a run (--checkpoint DIR): the command killed with SIGKILL mid-run on the pool and on a
local Dask cluster, then run again with the same folder, gives the bins of an uninterrupted run
and reads only the files it had not finished; a file that changed, a chunking that changed and
a damaged stored result are run again, each with its line (a root:// input by its UUID); the
folder is checked before anything runs."""

from __future__ import annotations

import glob
import hashlib
import os
import struct
import subprocess
import time

import psutil
import pytest

from eventfile import changed_layout, Event
from support.files import counted_and_clustered, toy, write
from support.places import TOP
from support.processes import alive, run_processes, watched
from support.runs import COMMAND, ENV, cut_flow, fullstats, same_results

FILES, EVENTS = 16, 80  # enough work after the first stored file for a kill to land mid-run


def statuses(path):
    import uproot

    with uproot.open(path) as f:
        table = f["inputs"].arrays(["name", "status"], library="np")
    return dict(zip(table["name"], table["status"]))


# The stored files as docs/fullstats.md names them (DIR/<name>.<hash>.checkpoint, and .copy beside
# it), and as fullstats/engine/checkpoint.C writes them: the magic, the key's and the result's lengths,
# the key (the module's version first, as its length and bytes), the result, the sha256 of all that.
SUFFIX, COPY_MARK = ".checkpoint", ".copy"
MAGIC = b"fullstats checkpoint 2\n"


def stored(folder):
    return sorted(p for p in os.listdir(folder) if p.endswith(SUFFIX)) if os.path.isdir(folder) else []


def path_of(folder, name, suffix=SUFFIX):
    """The stored file of the input `name`; where it would be, when there is none yet."""
    base = os.path.basename(str(name))
    found = glob.glob(os.path.join(glob.escape(str(folder)), f"{glob.escape(base)}.{'[0-9a-f]' * 16}{suffix}"))
    assert len(found) <= 1, found
    return found[0] if found else os.path.join(str(folder), f"{base}.(not stored){suffix}")


def stored_key(path):
    """The module of a whole stored file, the rest of its key and its result's bytes; None for any other."""
    with open(path, "rb") as f:
        blob = f.read()
    fixed = len(MAGIC) + 16
    if not blob.startswith(MAGIC) or len(blob) < fixed + 32 or hashlib.sha256(blob[:-32]).digest() != blob[-32:]:
        return None
    head, _ = struct.unpack(">QQ", blob[len(MAGIC):fixed])
    key = blob[fixed:fixed + head]
    (size,) = struct.unpack(">Q", key[:8])
    return key[8:8 + size].decode(), key[8 + size:], blob[fixed + head:-32]


def store_key(path, module, rest, body):
    """A stored file written anew as another build of the module would have written it."""
    key = struct.pack(">Q", len(module)) + module.encode() + rest
    blob = MAGIC + struct.pack(">QQ", len(key), len(body)) + key + body
    with open(path, "wb") as f:
        f.write(blob + hashlib.sha256(blob).digest())


def taken_line(err, folder):
    """N and M of the rerun's 'N of M files taken from the checkpoint DIR'."""
    lines = [line for line in err.splitlines() if line.endswith(f"files taken from the checkpoint {folder}")]
    assert len(lines) == 1, err[-3000:]
    words = lines[0].split()
    return int(words[1]), int(words[3])


@pytest.fixture(scope="module")
def many(ROOT, tmp_path_factory):
    """A file with an unreadable basket (its skipped entries named) first, then toy samples."""
    where = tmp_path_factory.mktemp("many")
    _, clustered, unreadable = counted_and_clustered(where)
    paths = [clustered] + [toy(where / f"toy-{k}.root", EVENTS, 100 + k) for k in range(FILES - 1)]
    return paths, unreadable


@pytest.fixture(scope="module")
def uninterrupted(many, tmp_path_factory):
    out = tmp_path_factory.mktemp("uninterrupted") / "r.root"
    done = fullstats(*many[0], "--threads", 2, "--chunk-entries", 10, "--output", out)
    return out, done


def killed_once_stored(args, folder, first, at_least=3):
    """Runs the command and kills it (SIGKILL) once `first` and `at_least` files in all have their
    results stored, while the run goes on; gives the stored files then and every process the run had."""
    err = open(os.path.join(os.path.dirname(folder), "killed.err"), "w+")
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.DEVNULL, stderr=err)
    seen = set()
    deadline = time.monotonic() + 600  # generous: a loaded machine's run stores its files in seconds
    try:
        while not os.path.exists(path_of(folder, first)) or len(stored(folder)) < at_least:
            assert proc.poll() is None, "the run ended before storing the first file"
            assert time.monotonic() < deadline, f"no {at_least} files stored within 600 s"
            seen |= run_processes(proc)
            time.sleep(0.02)
        seen |= run_processes(proc)
        proc.kill()
        assert proc.wait(timeout=60) == -9, "killed, not ended by itself"
        return stored(folder), seen
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        err.close()


def wait_for_none_alive(pids, seconds=120):
    """The run's processes end once the command is gone (its Dask workers notice on their own)."""
    deadline = time.monotonic() + seconds
    while alive(pids) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = alive(pids)
    for pid in left:  # never left behind, even when the test fails
        try:
            psutil.Process(pid).kill()
        except psutil.NoSuchProcess:
            pass
    return left


@pytest.mark.parametrize("executor", [["--threads", 1], ["--dask-workers", 2]], ids=["pool", "dask"])
def test_a_run_killed_mid_way_goes_on_where_it_stopped(ROOT, many, uninterrupted, tmp_path, executor):
    paths, unreadable = many
    folder = tmp_path / "ckpt"  # made by the run
    out = tmp_path / "r.root"
    args = [*paths, *executor, "--chunk-entries", 10, "--dask-scratch", tmp_path / "scratch", "--checkpoint", folder,
            "--output", out]
    kept, seen = killed_once_stored(args, str(folder), paths[0])
    assert wait_for_none_alive(seen) == [], "no process of the killed run outlives it"
    assert 3 <= len(kept) < len(paths), kept
    assert not out.exists()

    done, seen, _ = watched(args)
    assert done.returncode == 0, done.stderr[-3000:]
    assert wait_for_none_alive(seen) == []
    assert taken_line(done.stderr, folder) == (len(kept), len(paths))
    assert f"cut flow over {len(paths)} file(s), {len(kept)} of them from the checkpoint:" in done.stdout
    same_results(ROOT, out, uninterrupted[0])
    assert cut_flow(done) == cut_flow(uninterrupted[1])
    table = statuses(out)
    assert {n for n, s in table.items() if s == "checkpoint"} == {
        str(p) for p in paths if os.path.basename(path_of(str(folder), str(p))) in kept}
    assert table[str(paths[0])] == "checkpoint"
    # the file taken from the checkpoint says its skipped entries as the run said them
    for entry in unreadable:
        assert f"fullstats: {paths[0]}: entry {entry} could not be read; skipped" in done.stderr
    assert len(stored(folder)) == len(paths) and not [p for p in os.listdir(folder) if p.endswith(".part")]


def first_run(files, folder, out, *extra):
    done = fullstats(*files, "--threads", 2, "--chunk-entries", 20, "--checkpoint", folder, "--output", out, *extra)
    assert taken_line(done.stderr, folder) == (0, len(files))
    assert len(stored(folder)) == len(files)
    return done


@pytest.fixture
def three(ROOT, tmp_path):
    return [toy(tmp_path / f"s{k}.root", 40, 200 + k) for k in range(3)]


# what is changed between the two runs, the options of the second, the files run again and a
# phrase of the stale line
STALE = {
    "an input rewritten with other events": ("rewrite", [], [1], "its UUID changed from"),
    # the same size and bytes: its time alone tells that it may have changed
    "an input touched": ("touch", [], [1], "(its modification time changed); running it again"),
    "--entries reads less": (None, ["--entries", 70], [1, 2], "what is read changed from entries 0 to 39"),
    "--vary evaluates other variations": (None, ["--vary", "tight=x:0.25,y:0.5,z:0.5"], [0, 1, 2],
                                          "the variations evaluated beside the nominal choices changed"),
    "another version of the module stored it": ("module", [], [0], "the module changed from version 0123456789abcdef"),
}


@pytest.mark.parametrize("case", STALE)
def test_what_changed_is_run_again_with_a_line(ROOT, three, tmp_path, case):
    change, extra, again, phrase = STALE[case]
    folder = tmp_path / "ckpt"
    first_run(three, folder, tmp_path / "first.root")
    if change == "rewrite":
        toy(three[1], 50, 999)
    elif change == "touch":
        stat = three[1].stat()
        os.utime(three[1], ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    elif change == "module":  # stored again as another build of the module would have stored it
        _, rest, body = stored_key(path_of(folder, three[0]))
        store_key(path_of(folder, three[0]), "0123456789abcdef", rest, body)
    out, reference = tmp_path / "r.root", tmp_path / "reference.root"
    done = fullstats(*three, "--threads", 2, "--chunk-entries", 20, "--checkpoint", folder, "--output", out, *extra)
    for k, path in enumerate(three):
        line = f"fullstats: {path}: its checkpoint is stale ("
        assert (line in done.stderr) == (k in again), (k, done.stderr[-3000:])
    stale = [line for line in done.stderr.splitlines() if "its checkpoint is stale" in line]
    assert all(line.endswith("); running it again") for line in stale) and phrase in done.stderr, stale
    assert taken_line(done.stderr, folder) == (len(three) - len(again), len(three))
    plain = fullstats(*three, "--threads", 2, "--chunk-entries", 20, "--output", reference, *extra)
    same_results(ROOT, out, reference)
    assert cut_flow(done) == cut_flow(plain)
    # stored anew: a third run takes every file
    third = fullstats(*three, "--threads", 2, "--chunk-entries", 20, "--checkpoint", folder, "--output", out,
                      *extra)
    assert taken_line(third.stderr, folder) == (len(three), len(three))


# how a rerun cuts the files otherwise than the first run (2 threads, chunks of 20 entries)
RECUT = {
    "other chunks": ["--threads", 2, "--chunk-entries", 30],
    "another number of threads, chunks by cost": ["--threads", 1],
    "Dask workers instead of threads": ["--dask-workers", 2, "--chunk-entries", 7],
}


@pytest.mark.parametrize("case", RECUT)
def test_a_rerun_cut_otherwise_takes_every_file_still_valid(ROOT, three, tmp_path, case):
    """On a batch system the chunks follow the jobs that happen to have started: a file's result
    does not depend on them, and neither does its checkpoint."""
    folder = tmp_path / "ckpt"
    first = tmp_path / "first.root"
    first_run(three, folder, first)
    out = tmp_path / "r.root"
    done = fullstats(*three, *RECUT[case], "--checkpoint", folder, "--output", out)
    assert taken_line(done.stderr, folder) == (len(three), len(three)) and "stale" not in done.stderr, done.stderr
    same_results(ROOT, out, first)
    assert set(statuses(out).values()) == {"checkpoint"}


def flip_middle(blob: bytes) -> bytes:
    k = len(blob) // 2
    return blob[:k] + bytes([blob[k] ^ 0x10]) + blob[k + 1:]


# how the stored result of the first file is damaged, and what the line says of it
DAMAGE = {
    "truncated": (lambda blob, other: blob[: len(blob) // 2], "cannot be read ("),
    "garbage": (lambda blob, other: os.urandom(len(blob)), "cannot be read (not a checkpoint file)"),
    "a byte changed": (lambda blob, other: flip_middle(blob), "cannot be read (its checksum does not match)"),
    "empty": (lambda blob, other: b"", "cannot be read (not a checkpoint file)"),
    "another input's result": (lambda blob, other: other, "its checkpoint is stale (it was made of"),
}


@pytest.mark.parametrize("case", DAMAGE)
def test_a_damaged_checkpoint_file_is_ignored_with_a_line(ROOT, three, tmp_path, case):
    damage, said = DAMAGE[case]
    folder = tmp_path / "ckpt"
    first = tmp_path / "first.root"
    first_run(three, folder, first)
    target = path_of(str(folder), str(three[0]))
    with open(path_of(str(folder), str(three[1])), "rb") as f:
        other = f.read()
    with open(target, "rb") as f:
        blob = f.read()
    with open(target, "wb") as f:
        f.write(damage(blob, other))
    out = tmp_path / "r.root"
    done = fullstats(*three, "--threads", 2, "--chunk-entries", 20, "--checkpoint", folder, "--output", out)
    lines = [line for line in done.stderr.splitlines() if line.startswith(f"fullstats: {three[0]}: its checkpoint")]
    assert len(lines) == 1 and said in lines[0], done.stderr[-3000:]
    assert lines[0].endswith("running it again")
    assert "Traceback" not in done.stderr
    assert taken_line(done.stderr, folder) == (2, 3)
    same_results(ROOT, out, first)
    assert statuses(out)[str(three[0])] == "read"
    assert stored_key(path_of(folder, three[0])) is not None, "stored anew, whole"


def test_a_file_left_out_is_not_stored_and_a_slim_run_takes_its_copies(ROOT, three, tmp_path):
    bad = write(tmp_path / "bad.root", [Event()], layout=changed_layout(reco_pdg={"leaf": "D"}))
    folder, copies = tmp_path / "ckpt", tmp_path / "slim"
    args = [*three, bad, "--threads", 2, "--skip-bad-files", "--slim", copies, "--checkpoint", folder]
    done = fullstats(*args, "--output", tmp_path / "first.root", check=False)
    assert done.returncode == 3, done.stderr[-3000:]
    assert len(stored(folder)) == 3 and not os.path.exists(path_of(str(folder), str(bad)))
    again = fullstats(*args, "--output", tmp_path / "again.root", check=False)
    assert again.returncode == 3, again.stderr[-3000:]
    assert taken_line(again.stderr, folder) == (3, 3)
    assert f"fullstats: {bad}: skipped:" in again.stderr
    assert statuses(tmp_path / "again.root")[str(bad)] == "left out"
    same_results(ROOT, tmp_path / "again.root", tmp_path / "first.root")
    # a copy gone: its file runs again and the copy is made anew
    os.remove(copies / three[2].name)
    third = fullstats(*args, "--output", tmp_path / "third.root", check=False)
    assert third.returncode == 3, third.stderr[-3000:]
    assert f"fullstats: {three[2]}: its checkpoint is stale (its compact copy {copies / three[2].name} is missing)" \
        in third.stderr
    assert taken_line(third.stderr, folder) == (2, 3) and (copies / three[2].name).exists()
    same_results(ROOT, tmp_path / "third.root", tmp_path / "first.root")


@pytest.mark.parametrize("case", ["its result never stored", "a copy of somebody else's in its place"])
def test_a_copy_made_just_before_a_stop_is_remade_by_the_rerun(ROOT, three, tmp_path, case):
    """A stop that comes after a copy is renamed into place and before its file's result is stored
    leaves the copy without a result. The rerun takes it for this checkpoint's own and remakes
    it; a file that no run of the checkpoint set out to make there is still nobody's to replace."""
    folder, copies = tmp_path / "ckpt", tmp_path / "slim"
    args = [*three, "--threads", 2, "--slim", copies, "--checkpoint", folder]
    fullstats(*args, "--output", tmp_path / "first.root")
    copy = copies / three[1].name
    if case == "its result never stored":
        os.remove(path_of(str(folder), str(three[1])))  # as that stop leaves it
    else:
        os.remove(path_of(str(folder), str(three[1])))
        os.remove(path_of(str(folder), str(three[1]), COPY_MARK))
        copy.write_bytes(b"the user's own file\n")
    again = fullstats(*args, "--output", tmp_path / "again.root", check=False)
    if case == "a copy of somebody else's in its place":
        assert again.returncode == 1 and copy.read_bytes() == b"the user's own file\n", again.stderr[-3000:]
        assert f"{copy} exists; --force replaces it" in again.stderr
        return
    assert again.returncode == 0, again.stderr[-3000:]
    assert taken_line(again.stderr, folder) == (2, 3)
    same_results(ROOT, tmp_path / "again.root", tmp_path / "first.root")
    assert len(stored(folder)) == 3 and copy.exists()


def test_ctrl_c_as_the_first_copy_lands_then_the_rerun_completes(ROOT, three, tmp_path):
    """The same stop, made by a real Ctrl-C as soon as the first copy is in place."""
    import signal

    folder, copies = tmp_path / "ckpt", tmp_path / "slim"
    files = three + [toy(tmp_path / f"more{k}.root", 400, 300 + k) for k in range(3)]
    args = [*files, "--threads", 1, "--slim", copies, "--checkpoint", folder]
    proc = subprocess.Popen([*COMMAND, *map(str, args), "--output", tmp_path / "first.root"], cwd=TOP, env=ENV,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while proc.poll() is None and not any(p.suffix == ".root" for p in copies.glob("*")):
        assert time.monotonic() < deadline
        time.sleep(0.001)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode in (0, 130), err[-3000:]
    again = fullstats(*args, "--output", tmp_path / "again.root", check=False)
    assert again.returncode == 0, again.stderr[-3000:]
    whole = fullstats(*files, "--threads", 2, "--output", tmp_path / "whole.root")
    assert whole.returncode == 0
    same_results(ROOT, tmp_path / "again.root", tmp_path / "whole.root")


def test_a_remote_input_is_known_by_its_uuid(ROOT, three, xrootd, tmp_path):
    """A root:// name has no size or time to compare: its file's UUID tells that it changed."""
    url = xrootd.export(three[1])
    folder, out = tmp_path / "ckpt", tmp_path / "r.root"
    args = [three[0], url, "--threads", 2, "--chunk-entries", 20, "--checkpoint", folder]
    first = fullstats(*args, "--output", tmp_path / "first.root")
    assert taken_line(first.stderr, folder) == (0, 2) and len(stored(folder)) == 2
    again = fullstats(*args, "--output", out)
    assert taken_line(again.stderr, folder) == (2, 2)
    same_results(ROOT, out, tmp_path / "first.root")
    other = toy(tmp_path / "other.root", 40, 777)
    xrootd.export(other, three[1].name)  # other events under the same remote name
    changed = fullstats(*args, "--output", out)
    assert f"fullstats: {url}: its checkpoint is stale (its UUID changed from " in changed.stderr, changed.stderr
    assert "its size" not in changed.stderr and taken_line(changed.stderr, folder) == (1, 2)
    reference = fullstats(three[0], other, "--threads", 2, "--chunk-entries", 20, "--output", tmp_path / "ref.root")
    assert cut_flow(changed) == cut_flow(reference)
    same_results(ROOT, out, tmp_path / "ref.root")


@pytest.mark.parametrize("case,message", [
    ("a file", "is not a folder"),
    ("an input", "is the input"),
    ("the output", "is the --output"),
    ("the plots folder", "is the --plots"),
    ("no parent folder", "does not exist"),
    ("a copy that --slim writes", "is the copy"),
])
def test_a_checkpoint_folder_that_cannot_be_used_is_refused(three, tmp_path, case, message):
    out = tmp_path / "r.root"
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    folder = {"a file": notes, "an input": three[0], "the output": out, "the plots folder": tmp_path / "plots",
              "no parent folder": tmp_path / "none" / "ckpt", "a copy that --slim writes": tmp_path / "slim" /
              three[1].name}[case]
    slim = ("--slim", tmp_path / "slim") if "slim" in case else ()
    if slim:
        (tmp_path / "slim").mkdir()  # the folder there: only the copy's name stands in the way
    before = {p: p.read_bytes() for p in [*three, notes]}
    done = fullstats(*three, "--threads", 2, "--checkpoint", folder, "--output", out, "--plots", tmp_path / "plots",
                     *slim, check=False)
    assert done.returncode == 1 and f"--checkpoint {folder}" in done.stderr and message in done.stderr, done.stderr
    assert "nothing written" in done.stderr and not out.exists() and not (tmp_path / "plots").exists()
    assert {p: p.read_bytes() for p in before} == before
    assert not (tmp_path / "none").exists() and list(tmp_path.glob("slim/*")) == []


def test_a_file_changed_during_the_run_is_not_stored(ROOT, tmp_path):
    """Its result may mix what it held before and after: not kept, so the next run reads it anew.
    The files after the first are touched as soon as the first is stored, while the one lane is
    still in the first of them: the last is surely changed before it is whole."""
    files = [toy(tmp_path / "first.root", 20, 400)] + [toy(tmp_path / f"later{k}.root", 150, 401 + k)
                                                          for k in range(2)]
    folder = tmp_path / "ckpt"
    args = [*files, "--threads", 1, "--chunk-entries", 10, "--checkpoint", folder, "--output", tmp_path / "r.root"]
    proc = subprocess.Popen([*COMMAND, *map(str, args)], cwd=TOP, env=ENV, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while proc.poll() is None and not os.path.exists(path_of(str(folder), str(files[0]))):
        assert time.monotonic() < deadline
        time.sleep(0.001)
    for path in files[1:]:
        stat = path.stat()
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 10**9))
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err[-3000:]
    changed = [p for p in files if f"fullstats: {p}: changed during the run; its result is not kept in the checkpoint"
               in err]
    assert files[-1] in changed and files[0] not in changed, err[-3000:]
    assert stored(folder) == sorted(os.path.basename(path_of(str(folder), str(p)))
                                    for p in files if p not in changed)
    early = [p for p in files[1:] if p not in changed]  # whole before the touch: stored, and stale now
    again = fullstats(*args)
    assert taken_line(again.stderr, folder) == (1, len(files))
    assert [p for p in files if f"fullstats: {p}: its checkpoint is stale" in again.stderr] == early
    assert len(stored(folder)) == len(files)
