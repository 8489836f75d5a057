"""The command's files on a machine shared with other users: another user (uid 65534, as an
intruder on the same machine would be) plants links, FIFOs and files at the names the command
writes or reads back, in a shared folder (sticky and world-writable, as /tmp); nothing is written
through them, none is replaced, none is read as the command's own. And the slips that lose or
double-count results: a merge over an existing file, over a file and its own copy, lists that
name each other, names with '?' and '#', a plot cut short by a full disk, an access token in a
remote name."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile

from pathlib import Path

import pytest

from support.files import counted_and_clustered, cut_short, make_samples
from support.runs import cut_flow, fullstats
from support.xrootd import XROOTD

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
MINE = b"the user's own private notes\n"

as_root = pytest.mark.skipif(os.geteuid() != 0, reason="another user is tried as uid 65534, which needs root")


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("shared"), (41,), events=60)[0]


def summary(done):
    return done.stdout.strip().splitlines()[-1]


def planted(*command):
    subprocess.run([*AS_NOBODY, *map(str, command)], check=True, timeout=60)


@pytest.fixture
def shared():
    """A folder as /tmp is: everybody may write in it, nobody may remove another's file (in /tmp
    itself, which the other user reaches, as the test's own folders are private)."""
    folder = Path(tempfile.mkdtemp(prefix="fullstats-shared-", dir="/tmp"))
    folder.chmod(0o1777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# what the intruder plants, where (a name in the shared folder), and what the command then says
# (None: the run goes on, as the name is none of those it writes through)
PLANTED = [
    ("a link at OUTPUT.part", "link", "r.root.part", [], "r.root.part, where its results are written"),
    ("a link at OUTPUT", "link", "r.root", ["--force"], "--output {shared}/r.root is a symbolic link"),
    ("a file of theirs at OUTPUT", "file", "r.root", ["--force"], "--output {shared}/r.root belongs to another user"),
    ("a FIFO at OUTPUT.lock", "fifo", "r.root.lock", [], "r.root.lock is no regular file"),
    ("a lock file of theirs at OUTPUT.lock", "lock", "r.root.lock", [], "r.root.lock belongs to another user"),
    ("a link at a copy's DIR/NAME.part", "link", "copies/{name}.part", ["--slim", "{shared}/copies"], None),
    ("a link at a copy", "link", "copies/{name}", ["--slim", "{shared}/copies", "--force"],
     "copies/{name} is a symbolic link"),
    ("a link at a plot", "link", "plots/c0.png", ["--plots", "{shared}/plots"], "plots/c0.png is a symbolic link"),
    ("a FIFO among the entries of a checkpoint that others can write", "fifo", "ckpt/{name}.{hash}.checkpoint",
     ["--checkpoint", "{shared}/ckpt"], "others can write in it"),
]


@as_root
@pytest.mark.parametrize("case,kind,name,extra,said", PLANTED, ids=[c[0] for c in PLANTED])
def test_a_name_planted_by_another_user_is_never_followed_nor_replaced(sample, shared, tmp_path, case, kind, name,
                                                                        extra, said):
    private = tmp_path / "private.txt"
    private.write_bytes(MINE)
    private.chmod(0o600)
    ckpt_hash = entry_hash(sample)
    where = shared / name.format(name=sample.name, hash=ckpt_hash)
    for folder in {"copies", "plots", "ckpt"} & {where.parent.name}:
        where.parent.mkdir()
        where.parent.chmod(0o1777)
    if kind == "link":
        planted("ln", "-s", private, where)
    elif kind == "fifo":
        planted("mkfifo", where)
    elif kind == "file":
        planted("sh", "-c", f"printf 'their own\\n' > '{where}'")
    else:  # a lock file as this command writes them, but another user's
        planted("sh", "-c", f"printf 'fullstats lock: process 1 on host: fullstats\\n' > '{where}'")
    before = os.lstat(where)
    held = where.read_bytes() if kind in ("file", "lock") else None
    args = [a.format(shared=shared) for a in extra]
    done = fullstats(sample, "--threads", 2, "--output", shared / "r.root", *args, check=False)
    assert private.read_bytes() == MINE, "written through the link"
    after = os.lstat(where)
    assert (after.st_ino, after.st_uid, after.st_mode) == (before.st_ino, before.st_uid, before.st_mode), \
        "the planted name was replaced"
    assert held is None or where.read_bytes() == held, "written into the planted file"
    assert "Traceback" not in done.stderr
    if said is None:
        assert done.returncode == 0, done.stderr[-2000:]
        assert (shared / "r.root").is_file() and not (shared / "r.root").is_symlink()
    else:
        assert done.returncode == 1, done.stderr[-2000:]
        last = done.stderr.strip().splitlines()[-1]
        assert said.format(shared=shared, name=sample.name) in last and last.endswith("nothing written"), last
        assert not (shared / "r.root").exists() or (shared / "r.root") == where


def entry_hash(sample):
    """The hash in the name of a stored result of `sample`, as a checkpoint names it."""
    import hashlib

    return hashlib.sha256(str(sample).encode()).hexdigest()[:16]


@pytest.mark.parametrize("case", ["a FIFO", "a link to /dev/zero", "a link out of the folder",
                                  "a stored result of another user's"])
def test_a_checkpoint_entry_is_taken_only_as_a_regular_file_of_the_users(sample, tmp_path, case):
    """Like ssh's strict modes: what is not the user's own file in the user's own folder is read
    again, with a line saying why, and never opened as a FIFO or a device."""
    if case.endswith("another user's") and os.geteuid() != 0:
        pytest.skip("a file of another user's is made by chown, which needs root")
    folder = tmp_path / "ckpt"
    first = fullstats(sample, "--threads", 2, "--checkpoint", folder, "--output", tmp_path / "first.root")
    (entry,) = folder.glob("*.checkpoint")
    kept = entry.read_bytes()
    entry.unlink()
    if case == "a FIFO":
        os.mkfifo(entry)
    elif case == "a link to /dev/zero":
        entry.symlink_to("/dev/zero")
    elif case == "a link out of the folder":
        (tmp_path / "elsewhere").write_bytes(kept)
        entry.symlink_to(tmp_path / "elsewhere")
    else:
        entry.write_bytes(kept)
        os.chown(entry, NOBODY, NOBODY)
    why = {"a FIFO": "it is no regular file", "a link to /dev/zero": "it is a symbolic link",
           "a link out of the folder": "it is a symbolic link",
           "a stored result of another user's": f"it belongs to another user, uid {NOBODY}"}[case]
    again = fullstats(sample, "--threads", 2, "--checkpoint", folder, "--output", tmp_path / "again.root")
    assert f"its checkpoint {entry} cannot be read ({why}); ignored, running it again" in again.stderr, again.stderr
    assert "0 of 1 files taken from the checkpoint" in again.stderr
    assert cut_flow(again) == cut_flow(first) and summary(again) == summary(first)


def test_merge_refuses_an_existing_out_that_is_none_of_its_inputs(sample, tmp_path):
    """As hadd without -f: `fullstats --merge h2.root h1.root` (OUT forgotten) keeps h2.root."""
    h1, h2 = tmp_path / "h1.root", tmp_path / "h2.root"
    fullstats(sample, "--threads", 2, "--entries", 30, "--output", h1)
    fullstats(sample, "--threads", 2, "--entries", 20, "--output", h2)
    before = h2.read_bytes()
    done = fullstats("--merge", h2, h1, check=False)
    assert done.returncode == 1 and f"--merge {h2} exists and is none of the results to merge; --force replaces it" \
        in done.stderr, done.stderr
    assert h2.read_bytes() == before
    forced = fullstats("--merge", h2, h1, "--force")
    assert "entries read" in forced.stdout and h2.read_bytes() != before


def test_merge_refuses_a_file_and_its_own_copy_and_takes_a_left_out_file_beside_its_uuid(sample, tmp_path):
    """A copy knows its original (its UUID, carried into the results); a file left out counted
    nothing, so a file of its UUID read elsewhere counts once."""
    original, copied = tmp_path / "original.root", tmp_path / "copied.root"
    fullstats(sample, "--threads", 2, "--slim", tmp_path / "copies", "--output", original)
    fullstats(tmp_path / "copies" / sample.name, "--threads", 2, "--output", copied)
    done = fullstats("--merge", tmp_path / "m.root", original, copied, check=False)
    assert done.returncode == 1 and "hold the same events (a compact copy and the file it was made from" \
        in done.stderr, done.stderr
    assert not (tmp_path / "m.root").exists()
    twin = tmp_path / "twin.root"  # the same file (its UUID), cut short: left out
    twin.write_bytes(sample.read_bytes())
    cut_short(twin, 0.3)
    left = tmp_path / "left.root"
    skipped = fullstats(twin, "--threads", 2, "--skip-bad-files", "--output", left, check=False)
    assert skipped.returncode == 3, skipped.stderr
    merged = fullstats("--merge", tmp_path / "m.root", original, left, check=False)
    assert merged.returncode == 3 and "entries read" in merged.stdout, merged.stderr


@pytest.mark.parametrize("lists,said", [
    ({"self.txt": "self.txt\n"}, "self.txt: the list names itself"),
    ({"one.txt": "two.txt\n", "two.txt": "one.txt\n"}, "one.txt: the lists name each other"),
])
def test_lists_that_name_themselves_are_refused_with_a_line(tmp_path, lists, said):
    for name, text in lists.items():
        (tmp_path / name).write_text(text)
    done = fullstats(tmp_path / next(iter(lists)), "--threads", 2, check=False)
    assert done.returncode == 1 and said in done.stderr and done.stderr.strip().endswith("nothing written"), \
        (done.returncode, done.stderr[-2000:])


def test_local_names_are_taken_literally(sample, tmp_path):
    """'?' and '#' are the framework's URL syntax: q?mark.root is that file, not q."""
    literal = tmp_path / "q?mark#1.root"
    literal.write_bytes(sample.read_bytes())
    make_samples(tmp_path, (42,), events=40)[0].rename(tmp_path / "q")  # what the framework would open instead
    plain = fullstats(sample, "--threads", 2, "--output", tmp_path / "plain.root")
    out = tmp_path / "out#1?.root"
    done = fullstats(literal, "--threads", 2, "--output", out, "--slim", tmp_path / "copies#")
    assert cut_flow(done) == cut_flow(plain) and summary(done) == summary(plain)
    assert out.is_file() and (tmp_path / "copies#" / literal.name).is_file()
    described = fullstats("--describe", out)
    assert str(literal) in described.stdout


@pytest.fixture
def unreachable():
    """A port on 127.0.0.1 that refuses connections while the test runs: bound, not listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def all_text(path):
    """Every text a results file holds, as uproot reads it."""
    import uproot

    with uproot.open(path) as f:
        texts = [str(f[k].member("fTitle")) for k in ("command_line", "module_version", "fullstats")]
        texts += [str(n.member("fName")) + " " + str(n.member("fTitle")) for n in f["skipped_files"]]
        table = f["inputs"].arrays(["name", "uuid", "reason"], library="np")
        texts += [str(v) for column in table.values() for v in column]
    return "\n".join(texts)


def test_an_access_token_is_never_written_nor_said(sample, tmp_path, unreachable):
    secret, password = "TOKEN-c3VwZXJzZWNyZXQ", "hunter2"
    remote = f"root://reader:{password}@127.0.0.1:{unreachable}//data/f.root?authz={secret}&x=1"
    out = tmp_path / "r.root"
    done = fullstats(sample, remote, "--threads", 2, "--skip-bad-files", "--connect-timeout", 1, "--output", out,
                     check=False)
    assert done.returncode == 3, done.stderr[-2000:]
    said = done.stdout + done.stderr + all_text(out) + fullstats("--describe", out).stdout
    assert f"root://reader:***@127.0.0.1:{unreachable}//data/f.root?***" in said
    assert secret not in said and password not in said


@pytest.fixture
def small_disk(tmp_path):
    """A file system of the test's own, 1 MB, and how to leave just N bytes of it free."""
    if os.geteuid() != 0:
        pytest.skip("a small file system is mounted, which needs root")
    where = tmp_path / "disk"
    where.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where], capture_output=True).returncode:
        pytest.skip("this machine does not let the test mount a tmpfs")

    def leave(free):
        filler = where / "filler"
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, bytes(4096)):
                pass
        except OSError:
            pass
        os.close(fd)
        os.truncate(filler, max(0, filler.stat().st_size - free))

    try:
        yield where, leave
    finally:
        subprocess.run(["umount", "-l", where], check=False)


def test_a_plot_cut_short_by_a_full_disk_is_never_put_in_place(sample, tmp_path, small_disk):
    """The disk fills while the last plot (c6.pdf, written as it is drawn) is written: the
    framework says nothing of it, the command sees it cut short."""
    whole = tmp_path / "whole"
    fullstats(sample, "--threads", 2, "--plots", whole)
    pages = -(-(whole / "c6.pdf").stat().st_size // 4096)
    taken = sum(-(-p.stat().st_size // 4096) for p in whole.iterdir() if p.name != "c6.pdf")
    where, leave = small_disk
    leave((taken + max(1, pages // 2)) * 4096)  # every plot but half of the last one
    plots = where / "plots"
    done = fullstats(sample, "--threads", 2, "--output", tmp_path / "r.root", "--plots", plots, check=False)
    assert done.returncode == 1, done.stderr[-2000:]
    last = done.stderr.strip().splitlines()[-1]
    assert f"cannot write the plot c6.pdf in {plots}" in last and last.endswith("nothing written"), last
    assert not (tmp_path / "r.root").exists()
    assert not plots.exists() or not list(plots.iterdir()), list(plots.iterdir())


@pytest.mark.skipif(XROOTD is None, reason="no xrootd here: Debian's package xrootd-server (.ci/run installs it)")
@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 1]], ids=["pool", "dask"])
def test_an_access_token_of_a_file_read_from_its_server_is_never_written_nor_said(ROOT, tmp_path, xrootd, executor):
    """A file read through its server with a token in its name, one of its baskets unreadable, so
    that the framework's reader and the module both name it, on the command's side and on a
    worker's."""
    secret = "TOKEN-d29ya2Vyc2VjcmV0"
    clustered = counted_and_clustered(tmp_path)[1]
    remote = f"{xrootd.export(clustered)}?authz={secret}"
    out = tmp_path / "r.root"
    done = fullstats(remote, *executor, "--chunk-entries", 20, "--dask-scratch", tmp_path / "scratch", "--output", out)
    assert "could not be read; skipped" in done.stderr, done.stderr[-2000:]
    said = done.stdout + done.stderr + all_text(out) + fullstats("--describe", out).stdout
    assert secret not in said and "?***" in said
