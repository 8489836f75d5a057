"""The full-statistics command against vostrel, bin for bin: one sample on one thread, several
samples on the framework's pool and on a local Dask cluster (a worker killed mid-run too),
malformed and unreadable entries, counted arrays, bad files, and a user's files kept safe."""

from __future__ import annotations

import os
import select
import shutil
import signal
import subprocess
import sys
import time
from typing import NamedTuple

import numpy as np
import psutil
import pytest

from eventfile import Event, changed_layout
from support.cases import BAD, DAMAGED, GOOD, NAN, RECO, electron, write_bad, write_damaged
from support.engine import Engine, input_file
from support.files import counted_and_clustered, crashing, make_samples, write
from support.places import TOP
from support.processes import alive, cluster, holds_module, own_processes, run_processes, watched
from support.runs import (COMMAND, ENV, HISTOGRAMS, assert_equals_vostrel, assert_same_bins, contents, cut_flow,
                          fullstats, read_back, summary_counts)


@pytest.fixture(scope="module")
def engine():
    """The engine's plain functions, for the tests of names and chunks."""
    started = Engine()
    yield started.calls
    started.close()


@pytest.fixture(scope="module")
def samples(ROOT, tmp_path_factory):
    return make_samples(tmp_path_factory.mktemp("fullstats"), (31, 32, 33))


@pytest.fixture(scope="module")
def mt_run(samples, tmp_path_factory):
    """Three samples on four threads, named by a path, and by a list with names relative to it."""
    out = tmp_path_factory.mktemp("mt") / "results.root"
    plots = out.parent / "plots"
    listing = samples[0].parent / "files.txt"
    listing.write_text(f"# two of the samples\n{samples[1].name}\n\n{samples[2]}\n")
    done = fullstats(samples[0], listing, "--threads", 4, "--chunk-entries", 40, "--output", out, "--plots", plots)
    return out, plots, done


def test_one_sample_on_one_thread_equals_vostrel(ROOT, vostrel, sample_path, tmp_path):
    out = tmp_path / "one.root"
    done = fullstats(sample_path, "--threads", 1, "--output", out)
    run = vostrel(sample_path)
    hists, counts = read_back(ROOT, out)
    assert done.stdout.splitlines()[-1] == run.summary()[0]
    assert_same_bins(hists, {n: contents(run.hist(n)) for n in HISTOGRAMS})
    for name in HISTOGRAMS:
        for axis in (1, 2):
            assert hists[name].GetMean(axis) == pytest.approx(run.hist(name).GetMean(axis), rel=1e-12, abs=1e-12)
            assert hists[name].GetStdDev(axis) == pytest.approx(run.hist(name).GetStdDev(axis), rel=1e-12, abs=1e-12)
    truth, reco = summary_counts(run.summary()[0])
    assert counts == {"truth_e": truth, "reco_e": reco, "entries": 1000, "files": 1, "files_skipped": 0}
    assert [l for l in done.stderr.splitlines() if l.startswith("fullstats:")] == [f"fullstats: written: results {out}"], \
        "nothing said but where the results went"


def test_several_samples_on_the_pool_equal_the_sum_of_vostrel_runs(ROOT, vostrel, samples, mt_run):
    out, plots, done = mt_run
    assert_equals_vostrel(ROOT, vostrel, samples, out, done)
    flow = cut_flow(done)
    assert flow["entries read"] == 450 and flow["matched"] > 0
    assert sorted(p.name for p in plots.iterdir()) == sorted(f"{c}.{e}" for c in ("c0", "c1", "c2", "c3", "c6")
                                                             for e in ("pdf", "png"))


def test_output_reads_back_with_uproot(mt_run):
    import uproot

    out, _, _ = mt_run
    with uproot.open(out) as f:
        assert f["h_truth_e_ratio"].values().shape == (200,)
        assert f["h_reco_v_truth"].values().shape == (200, 200)
        passed, total = f["h_truth_e_match"].values(flow=True), f["h_truth_e_all"].values(flow=True)
        assert (passed <= total).all() and total.sum() > 0
        ratio = f["h_truth_e_ratio"].values()
        assert ratio == pytest.approx(np.divide(passed[1:-1], total[1:-1], out=np.zeros(200), where=total[1:-1] > 0))
        efficiency = f["efficiency"]
        assert efficiency.classname == "TEfficiency" and efficiency.member("fName") == "efficiency"
        assert efficiency.member("fTitle").startswith("matching efficiency")
        flow = f["h_cutflow"]
        assert list(flow.axis().labels())[0] == "entries read" and flow.values()[0] == 450
        assert f["entries"].member("fVal") == 450 and f["files"].member("fVal") == 3
        assert f["fullstats"].classname == "TNamed"


def test_local_dask_cluster_equals_the_pool_run(ROOT, samples, mt_run, tmp_path):
    out, scratch = tmp_path / "dask.root", tmp_path / "dask-scratch"
    done, seen, _ = watched([*samples, "--dask-workers", 2, "--dask-scratch", scratch, "--output", out])
    assert done.returncode == 0, done.stderr[-3000:]
    assert scratch.is_dir() and len(seen) >= 3, "a client and two workers"
    assert alive(seen) == [], "no process of the run outlives it"
    mt_hists, mt_counts = read_back(ROOT, mt_run[0])
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, {n: contents(h) for n, h in mt_hists.items()})
    assert counts == mt_counts
    assert done.stdout.splitlines()[-1] == mt_run[2].stdout.splitlines()[-1]


def test_a_worker_killed_mid_run_changes_no_bin(ROOT, samples, mt_run, tmp_path):
    def kill_a_working_worker(proc, pids):
        for pid in pids - own_processes(proc):
            try:
                p = psutil.Process(pid)
                if holds_module(p):
                    p.kill()
                    return True
            except psutil.NoSuchProcess:
                pass
        return False

    out = tmp_path / "killed.root"
    done, seen, killed = watched([*samples, "--dask-workers", 2, "--chunk-entries", 3,
                                  "--dask-scratch", tmp_path / "scratch", "--output", out], kill_a_working_worker)
    assert killed, "a worker was killed while the run went on"
    assert done.returncode == 0, done.stderr[-3000:]
    assert alive(seen) == []
    assert_same_bins(read_back(ROOT, out)[0], {n: contents(h) for n, h in read_back(ROOT, mt_run[0])[0].items()})


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Every malformed or unreadable entry that vostrel skips, each in a file of good events; a
    file of counted [Ntrack][4] arrays; a file of several clusters with an unreadable basket."""
    where = tmp_path_factory.mktemp("damaged")
    paths = [write_bad(where / f"bad-{k}.root", name) for k, name in enumerate(BAD)]
    counted, clustered, unreadable = counted_and_clustered(where)
    return paths, counted, (clustered, unreadable)


def test_skipped_entries_are_skipped_counted_and_named_as_vostrel_does(ROOT, vostrel, damaged, tmp_path):
    malformed, _, _ = damaged
    out = tmp_path / "malformed.root"
    done = fullstats(*malformed, "--threads", 3, "--chunk-entries", 2, "--output", out)
    assert_equals_vostrel(ROOT, vostrel, malformed, out, done)
    flow = cut_flow(done)
    assert sum(n for label, n in flow.items() if label.startswith("skipped")) == len(malformed)
    assert flow["skipped: a track count beyond its arrays"] == 3
    assert flow["skipped: the reco collection did not read"] == 2
    rows = [str(ROOT.vostrel_impl.cut_label(getattr(ROOT.vostrel_impl, row))) for *_, row in BAD.values()]
    assert {label: n for label, n in flow.items() if label.startswith("skipped")} == {r: rows.count(r) for r in rows}
    for path, (_, _, _, message, _) in zip(malformed, BAD.values()):
        assert f"fullstats: {path}: {message}" in done.stderr


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2], ["--serial"]])
def test_the_truth_count_is_vostrels_not_the_box_row(ROOT, vostrel, tmp_path, executor):
    """In the box, a truth electron of zero or NaN energy is no truth electron of positive energy:
    the summary and the results count what vostrel counts, bin for bin, not the box row."""
    odd = [Event([electron(energy=0.0)], [RECO]), Event([electron(energy=NAN)], [RECO]),
           Event([electron(energy=-1.0)], [RECO]),  # never selected: no electron, no box
           Event([electron(energy=NAN), electron(energy=1.2)], [RECO])]  # the later, positive one is taken
    path = write(tmp_path / "odd.root", GOOD[:2] + odd + GOOD[2:])
    out = tmp_path / "r.root"
    done = fullstats(path, *executor, "--chunk-entries", 3, "--dask-scratch", tmp_path / "s", "--output", out)
    assert_equals_vostrel(ROOT, vostrel, [path], out, done)
    assert done.stdout.splitlines()[-1] == "truth e: 5; reco e: 7"
    flow = cut_flow(done)
    assert flow["truth electron in the box"] == 7 and flow["truth electron of positive energy"] == 5


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2], ["--serial"]])
def test_counted_arrays_and_unreadable_baskets_alone_and_among_good_files(ROOT, vostrel, damaged, samples, tmp_path,
                                                                       executor):
    _, counted, (clustered, unreadable) = damaged
    for files in ([counted], [clustered], [samples[0], counted, clustered]):
        out = tmp_path / "r.root"
        done = fullstats(*files, *executor, "--chunk-entries", 10, "--dask-scratch", tmp_path / "s", "--output",
                         out, "--force")
        assert_equals_vostrel(ROOT, vostrel, files, out, done)
        if clustered in files:
            for entry in unreadable:
                assert f"fullstats: {clustered}: entry {entry} could not be read; skipped" in done.stderr
            assert cut_flow(done)["skipped: a basket did not read"] == len(unreadable)


@pytest.mark.parametrize("chunking", [[], ["--chunk-entries", 1], ["--chunk-entries", 7], ["--chunk-entries", 20],
                                      ["--chunk-entries", 45]], ids=["by cost", "1", "7", "20", "45"])
def test_chunk_boundaries_inside_and_at_the_edges_of_clusters_change_no_bin(ROOT, vostrel, damaged, tmp_path,
                                                                            chunking):
    """Clusters of 25 and of 20 (with an unreadable basket): chunks of single entries, chunks that
    cut clusters, chunks at their edges and across them, and the default sizing."""
    _, counted, (clustered, unreadable) = damaged
    out = tmp_path / "r.root"
    done = fullstats(counted, clustered, "--threads", 3, *chunking, "--output", out)
    assert_equals_vostrel(ROOT, vostrel, [counted, clustered], out, done)
    assert cut_flow(done)["skipped: a basket did not read"] == len(unreadable)


def test_a_bad_file_stops_the_run_or_is_skipped_whole(ROOT, vostrel, samples, tmp_path):
    bad = write(tmp_path / "bad.root", [Event()], layout=changed_layout(reco_pdg={"leaf": "D"}))
    out, plots = tmp_path / "results.root", tmp_path / "plots"
    stopped = fullstats(samples[0], bad, samples[1], "--threads", 2, "--output", out, "--plots", plots, check=False)
    assert stopped.returncode == 1
    assert f'{bad}: branch "reco_pdg" holds Double_t' in stopped.stderr
    assert "nothing written" in stopped.stderr and "truth e:" not in stopped.stdout
    assert not out.exists() and not plots.exists() and not list(tmp_path.glob("*.part"))

    vanished = str(tmp_path / "gone.root")
    skipped = fullstats(samples[0], bad, samples[1], vanished, "--threads", 2, "--skip-bad-files", "--output", out,
                        check=False)
    assert skipped.returncode == 3, skipped.stderr
    assert f"fullstats: {bad}: skipped:" in skipped.stderr and f"fullstats: {vanished}: skipped: no such file" in \
        skipped.stderr
    assert "files skipped: 2" in skipped.stdout
    assert_equals_vostrel(ROOT, vostrel, samples[:2], out, skipped)
    import uproot

    with uproot.open(out) as f:
        assert f["files_skipped"].member("fVal") == 2 and f["files"].member("fVal") == 2
        assert sorted(str(n.member("fName")) for n in f["skipped_files"]) == sorted([str(bad), vanished])


@pytest.mark.parametrize("case", ["an input", "a plot", "not a results file", "missing folder", "read-only folder",
                                  "plots is a file"])
def test_a_users_files_are_never_replaced(samples, tmp_path, case):
    target = tmp_path / "out.root"
    extra = []
    if case == "an input":
        target = samples[0]
    elif case == "a plot":
        extra, target = ["--plots", tmp_path / "p"], tmp_path / "p" / "c0.png"
    elif case == "not a results file":
        target.write_bytes(b"my notes")
    elif case == "missing folder":
        target = tmp_path / "none" / "out.root"
    elif case == "read-only folder":
        if os.geteuid() == 0:  # said before anything runs: the other cases hold as root
            pytest.skip("running as root, which writes into a read-only folder all the same")
        (tmp_path / "ro").mkdir()
        target = tmp_path / "ro" / "out.root"
        os.chmod(tmp_path / "ro", 0o555)
    elif case == "plots is a file":
        extra = ["--plots", samples[1]]
    before = {p: p.read_bytes() for p in samples}
    done = fullstats(*samples, "--threads", 2, "--output", target, *extra, check=False)
    os.chmod(tmp_path, 0o755)
    assert done.returncode == 1 and "nothing written" in done.stderr and "truth e:" not in done.stdout, done.stderr
    assert "entries read" not in done.stdout, "refused before any entry is read"
    assert {p: p.read_bytes() for p in samples} == before
    if case == "not a results file":
        assert target.read_bytes() == b"my notes" and "--force" in done.stderr
        assert fullstats(samples[0], "--output", target, "--force").returncode == 0
        assert target.read_bytes()[:4] == b"root"
        assert fullstats(samples[0], "--output", target).returncode == 0, "a results file is replaced"


@pytest.mark.parametrize("case,message", [
    ("--output through a linked folder", "--output {link}/in.root is one of the inputs"),
    ("--output by its own name, the input through a linked folder", "is one of the inputs"),
    ("--output a link to an input, forced", "is one of the inputs"),
    ("--output a relative link to a link to the inputs' folder, forced", "is one of the inputs"),
    ("--slim into a linked inputs' folder, forced", "would replace the input"),
    ("--output whose temporary file is an input, forced", "its temporary file {data}.part is one of the inputs"),
])
def test_a_destination_that_reaches_an_input_through_a_link_is_refused(samples, tmp_path, case, message):
    """Names are compared as the file system resolves them: a link to the inputs' folder, or to an
    input itself, reaches the input."""
    real = tmp_path / "data"
    real.mkdir()
    data = real / "in.root"
    data.write_bytes(samples[0].read_bytes())
    link = tmp_path / "link"
    link.symlink_to(real, target_is_directory=True)
    given, extra = data, []
    if case.startswith("--output through"):
        extra = ["--output", link / "in.root"]
    elif case.startswith("--output by its own name"):
        given, extra = link / "in.root", ["--output", data]
    elif case.startswith("--output a link"):
        (tmp_path / "out.root").symlink_to(data)
        extra = ["--output", tmp_path / "out.root", "--force"]
    elif case.startswith("--output a relative link"):
        (tmp_path / "hop").mkdir()
        (tmp_path / "hop" / "out.root").symlink_to("../link/in.root")  # resolved from the link's own folder
        extra = ["--output", tmp_path / "hop" / "out.root", "--force"]
    elif case.startswith("--output whose temporary"):
        given = data.rename(real / "in.root.part")  # written there before the rename into place
        extra = ["--output", link / "in.root", "--force"]
    else:
        extra = ["--slim", link, "--force"]
    before = given.read_bytes()
    done = fullstats(given, "--threads", 2, *extra, check=False)
    assert done.returncode == 1 and message.format(link=link, data=link / "in.root") in done.stderr, done.stderr
    assert "nothing written" in done.stderr and "entries read" not in done.stdout
    assert given.read_bytes() == before and sorted(p.name for p in real.iterdir()) == [given.name]


def test_names_are_literal_when_the_file_exists_and_absolute_for_workers(engine, samples, tmp_path):
    literal = tmp_path / "run[1].root"
    literal.write_bytes(samples[0].read_bytes())
    (tmp_path / "run1.root").write_bytes(samples[1].read_bytes())
    alone, relative = engine([("expand", [[str(literal)]]), ("expand", [["run[1].root", "run1*.root"]])],
                                   cwd=tmp_path)
    assert alone == ("ok", [str(literal)])
    assert relative == ("ok", [str(literal), str(tmp_path / "run1.root")])


NAMES_THAT_CANNOT_BE_USED = [
    (["{d}/none-*.root"], "no file matches the pattern"),
    (["{d}/a.root", "{d}/./a.root"], "named more than once"),
    (["{d}/empty.txt"], "the list names no file"),
]


def test_input_names_that_cannot_be_used(engine, tmp_path):
    (tmp_path / "a.root").write_bytes(b"")
    (tmp_path / "empty.txt").write_text("# nothing\n\n")
    said = engine([("expand", [[a.format(d=tmp_path) for a in args]]) for args, _ in NAMES_THAT_CANNOT_BE_USED])
    for (args, message), (kind, text) in zip(NAMES_THAT_CANNOT_BE_USED, said, strict=True):
        assert kind == "RunError" and message in text, (args, kind, text)


def test_names_from_lists_and_patterns_as_given(engine, tmp_path):
    """Lists relative to their own folder, blank lines and comments skipped; remote names passed
    through; matches sorted by code point, hidden files matched by name alone; names made
    absolute by their text; the same file by another name said, with every other problem, at once."""
    sub = tmp_path / "sub"
    sub.mkdir()
    for name in ("b.root", "a.root", "c10.root", "c9.root", ".hidden.root", "B.root"):
        (sub / name).write_bytes(b"")
    (sub / "link.root").symlink_to(sub / "a.root")
    (sub / "files.list").write_text("# the run's files\n\n  a.root  \nroot://host:1094//data/x.root\r\n"
                                    "more.txt\n")
    (sub / "more.txt").write_text("b.root\n")
    cases = [  # arguments, from the folder, what they give
        (["sub/files.list"], tmp_path,
         ("ok", [f"{sub}/a.root", "root://host:1094//data/x.root", f"{sub}/b.root"])),
        (["sub/[a-cB]*.root"], tmp_path,
         ("ok", [f"{sub}/{n}" for n in ("B.root", "a.root", "b.root", "c10.root", "c9.root")])),
        (["sub/*.root"], tmp_path, ("RunError", f"{sub}/link.root: named more than once")),
        (["./sub/../sub//c9.root", "missing.root"], tmp_path, ("ok", [f"{sub}/c9.root", f"{tmp_path}/missing.root"])),
        (["a.root", "link.root", "none-*.root", "c9.root", "./c9.root"], sub,
         ("RunError", f"none-*.root: no file matches the pattern; {sub}/link.root: named more than once; "
                      f"{sub}/c9.root: named more than once")),
    ]
    answers = {cwd: iter(engine([("expand", [a]) for a, c, _ in cases if c == cwd], cwd=cwd))
               for cwd in (tmp_path, sub)}
    for args, cwd, expected in cases:
        kind, got = next(answers[cwd])
        assert (kind, got) == expected, args


CLUSTERED = [  # entries, cluster starts, size, limit, the chunks expected
    (10, (0,), 4, None, [(0, 4), (4, 10)]),  # a big cluster is cut, the rest kept whole
    (10, (0, 3, 6, 9), 4, None, [(0, 6), (6, 10)]),  # whole clusters of at least the size
    (10, (0, 5), 5, 7, [(0, 5), (5, 7)]),  # the limit ends the last chunk
    (0, (0,), 4, None, []),
    (10, (0, 20, 3), 100, None, [(0, 10)]),
]


def test_chunks_follow_the_clusters(engine):
    found = engine([("chunks", [[input_file("f", entries, clusters)], size, -1 if limit is None else limit])
                          for entries, clusters, size, limit, _ in CLUSTERED])
    for (*case, expected), (kind, chunks) in zip(CLUSTERED, found, strict=True):
        assert kind == "ok" and [(first, last) for _, first, last in chunks] == expected, case


RAW_BYTES, COPY_BYTES = 2_400_000, 650  # per entry before compression: 30000-row arrays, and a copy's


class Chunk(NamedTuple):
    file: int
    first: int
    last: int


# the longest chunk wanted, in seconds, and what a long raw file's entries cost to read
LONGEST = [("constant", ["kMaxChunkS"])] + [
    ("cost", [input_file("long", 100_000, (0,), 100_000 * RAW_BYTES), n]) for n in range(0, 100_001, 100)]

COSTED = [
    ("raw files: several chunks per worker, of whole clusters",
     [input_file(f"r{k}", 1000, tuple(range(0, 1000, 100)), 1000 * RAW_BYTES) for k in range(4)], 4, None,
     lambda chunks, _: len(chunks) >= 2 * 4 and all(c.first % 100 == 0 for c in chunks)),
    ("small compact copies: a file a chunk",
     [input_file(f"c{k}", 5000, (0,), 5000 * COPY_BYTES) for k in range(200)], 15, None,
     lambda chunks, _: [(c.first, c.last) for c in chunks] == [(0, 5000)] * 200),
    ("one large copy: whole clusters, several per worker",
     [input_file("big", 1_000_000, tuple(range(0, 1_000_000, 10_000)), 1_000_000 * COPY_BYTES)], 15, None,
     lambda chunks, _: len(chunks) >= 2 * 15 and all(c.first % 10_000 == 0 for c in chunks)),
    ("a long raw file on one worker: no chunk beyond the longest wanted",
     [input_file("long", 100_000, tuple(range(0, 100_000, 100)), 100_000 * RAW_BYTES)], 1, None,
     lambda chunks, longest: all(longest["cost"][c.last - c.first] <= longest["max"] + 0.2 for c in chunks)),
    ("--entries of a long raw file: the entries read shared out, several chunks per worker",
     [input_file("long", 100_000, tuple(range(0, 100_000, 100)), 100_000 * RAW_BYTES)], 4, 3000,
     lambda chunks, _: len(chunks) >= 2 * 4 and all(c.first % 100 == 0 for c in chunks)),
    ("a file without metadata of its bytes, and an empty one",
     [input_file("n", 300, (0, 100, 200)), input_file("e", 0, (0,))], 2, None,
     lambda chunks, _: [(c.file, c.first, c.last) for c in chunks] == [(0, 0, 300)]),
]


def test_chunks_are_sized_by_what_they_cost(engine):
    found = engine(LONGEST + [("chunks_by_cost", [files, workers, -1 if limit is None else limit])
                                    for _, files, workers, limit, _ in COSTED])
    (_, most), costs = found[0], found[1:len(LONGEST)]
    longest = {"max": most, "cost": {n: cost for n, (_, cost) in zip(range(0, 100_001, 100), costs)}}
    for (case, files, workers, limit, check), (kind, got) in zip(COSTED, found[len(LONGEST):], strict=True):
        chunks = [Chunk(*c) for c in got]
        assert kind == "ok" and check(chunks, longest), (case, [(c.file, c.first, c.last) for c in chunks][:20])
        # every entry once, in order, whatever the sizing, up to the limit counted from the first file
        left = sum(f[1] for f in files) if limit is None else limit
        for k, f in enumerate(files):
            mine = [(c.first, c.last) for c in chunks if c.file == k]
            assert [e for first, last in mine for e in range(first, last)] == list(range(min(f[1], left)))
            left -= min(f[1], left)


def test_two_runs_build_the_libraries_side_by_side(tmp_path):
    """Runs started together on new sources share one build: a lock, and a folder per version."""
    code = ("import sys; sys.path.insert(0, %r); import ROOT; from fullstats import build; "
            "from pathlib import Path; libs = build.libraries(ROOT, Path(%r)); build.load(libs); "
            "print('OK', ROOT.vostrel_impl.cut_label(0))") % (str(TOP), str(tmp_path / "build"))
    procs = [subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              cwd=tmp_path) for _ in range(3)]
    outs = [p.communicate(timeout=600) for p in procs]
    assert [p.returncode for p in procs] == [0, 0, 0], [e[-2000:] for _, e in outs]
    assert all("OK entries read" in o for o, _ in outs)
    assert len(list((tmp_path / "build").glob("*/vostrel_C.so"))) == 1


def test_ctrl_c_stops_a_run_at_once_and_writes_nothing(samples, tmp_path):
    out = tmp_path / "r.root"
    # about 9 s of work on one thread: the interrupt falls well inside it
    many = [tmp_path / f"copy-{k}.root" for k in range(40)]
    for k, path in enumerate(many):
        path.write_bytes(samples[k % 3].read_bytes())
    proc = subprocess.Popen([*COMMAND, *map(str, [*many, "--threads", 1, "--chunk-entries", 10, "--output", out])],
                            cwd=TOP, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(4)
    assert proc.poll() is None, "still running"
    proc.send_signal(signal.SIGINT)
    start = time.monotonic()
    _, err = proc.communicate(timeout=120)
    took = time.monotonic() - start  # honoured at once, not after the files left: generous for a loaded machine
    assert took < 20, f"the run ended {took:.2f} s after Ctrl-C"
    assert proc.returncode == 130 and "interrupted; nothing written" in err
    assert not out.exists() and not list(tmp_path.glob("*.part"))


# A command as the Dask front makes it, at its end: its results in place, its status said, then two
# signals while what is left closes; what it still holds (a lock) is registered with the engine.
AFTER_THE_END = r"""
import os, signal, sys, time
sys.path.insert(0, sys.argv[1])
from fullstats import build, interrupt
ctrl_c = interrupt.CtrlC(build.ctrl_c_library(build.TOP / "build" / "fullstats"))
ctrl_c.hold(hear=True)
results, status = sys.argv[2], int(sys.argv[3])
with open(results + ".part", "w") as f:
    f.write("results\n")
os.replace(results + ".part", results)
lock = results + ".lock"
open(lock, "w").close()
ctrl_c.on_end(lambda: os.remove(lock))
print("truth e: 1; reco e: 1", flush=True)
ctrl_c.ended(status)
for _ in range(2):
    os.kill(os.getppid(), signal.SIGINT)  # the parent holds the signals
    time.sleep(0.2)
time.sleep(120)  # a cluster that would take its time to close
print("closed", flush=True)
"""


@pytest.mark.parametrize("status", [0, 1, 3])
def test_a_signal_once_the_command_has_said_its_end_ends_what_is_left(tmp_path, status):
    """Once the command has said its end, its status stands: a signal then neither ends it with
    130 nor says that nothing was written, but it does not wait for what is left either (a
    cluster closing), and what the command still held goes."""
    out = tmp_path / "r.root"
    done = subprocess.run([sys.executable, "-c", AFTER_THE_END, str(TOP), str(out), str(status)],
                          capture_output=True, text=True, timeout=100)
    assert (done.returncode, done.stdout, done.stderr) == (status, "truth e: 1; reco e: 1\n", "")
    assert out.read_text() == "results\n" and not (tmp_path / "r.root.lock").exists()


def test_help_and_version():
    helped = fullstats("--help")
    assert helped.stdout.count("fullstats ") >= 3 and "--skip-bad-files" in helped.stdout
    assert fullstats("--version").stdout.startswith("fullstats ")


def test_a_lost_scheduler_ends_the_run_with_one_line(samples, tmp_path):
    with cluster(tmp_path, workers=1) as c:
        out = tmp_path / "r.root"
        proc = subprocess.Popen([*COMMAND, *map(str, [*samples, *c.options, "--chunk-entries", 2, "--output", out])],
                                cwd=TOP, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        worker = psutil.Process(c.workers[0].pid)
        deadline = time.monotonic() + 120
        while not any(holds_module(p) for p in [worker, *worker.children(recursive=True)]):
            assert time.monotonic() < deadline and proc.poll() is None, "the worker never started on a chunk"
            time.sleep(0.1)
        c.kill(c.scheduler)
        lost = time.monotonic()
        stdout, stderr = proc.communicate(timeout=120)
        assert time.monotonic() - lost < 60
        assert proc.returncode == 1 and "truth e:" not in stdout
        assert stderr.strip().splitlines()[-1].startswith("fullstats: lost the Dask scheduler")
        assert "Traceback" not in stderr, stderr[-2000:]
        assert not out.exists() and not list(tmp_path.glob("*.part"))


def test_workers_with_several_threads_each_give_vostrels_bins(ROOT, vostrel, samples, damaged, tmp_path):
    """Dask's default: a worker's threads take chunks side by side, with Python's lock released."""
    _, counted, (clustered, _) = damaged
    files = [*samples, counted, clustered]
    out = tmp_path / "r.root"
    with cluster(tmp_path, workers=2, nthreads=3) as c:
        for _ in range(2):  # the second run on workers that hold the module already
            done = fullstats(*files, *c.options, "--chunk-entries", 10, "--output", out, "--force")
            assert_equals_vostrel(ROOT, vostrel, files, out, done)


def test_workers_holding_another_version_stop_the_run_and_blame_no_file(ROOT, samples, tmp_path):
    """Workers kept from a run of another checkout hold its libraries: the run stops with a line that
    says what to do, and no file is taken for bad, with --skip-bad-files too."""
    from fullstats import build

    other = tmp_path / "other"
    for folder in ("analysis", "selection", "display", "fullstats"):
        shutil.copytree(TOP / folder, other / folder, ignore=shutil.ignore_patterns("__pycache__"))
    out = tmp_path / "r.root"
    with cluster(tmp_path, workers=1) as c:
        fullstats(samples[0], *c.options)
        # the same sources, so the same version: the libraries are copied, not built again
        version = build.version()
        shutil.copytree(TOP / "build" / "fullstats" / version, other / "build" / "fullstats" / version)
        done = subprocess.run([*COMMAND, *map(str, [*samples, *c.options, "--skip-bad-files", "--output", out])],
                              cwd=other, env={**ENV, "PYTHONPATH": str(other)}, capture_output=True, text=True,
                              timeout=600)
    assert done.returncode == 1, done.stderr[-3000:]
    last = done.stderr.strip().splitlines()[-1]
    assert "another version of the module; restart the workers" in last and last.endswith("nothing written"), last
    assert "skipped" not in done.stderr and "truth e:" not in done.stdout and not out.exists()


def test_a_crash_names_the_file_and_the_chunk(samples, tmp_path):
    """The framework's readers can still crash on crafted bytes (a damaged record of the tree
    itself); the message says where. A header whose streamer-info length is shorter than its key,
    which crashed inside TFile::Open, is refused before the framework opens the file."""
    crafted = crashing(tmp_path / "crafted.root", samples[0])
    opened = fullstats(samples[1], crafted, "--threads", 2, check=False)
    assert opened.returncode == -signal.SIGSEGV
    assert f"fullstats: crashed while opening {crafted}" in opened.stderr
    header = tmp_path / "header.root"
    data = bytearray(samples[0].read_bytes())
    data[41:45] = (0).to_bytes(4, "big")  # the header's streamer-info length
    header.write_bytes(bytes(data))
    refused = fullstats(samples[1], header, "--threads", 2, check=False)
    assert refused.returncode == 1, refused.stderr[-3000:]
    assert f"fullstats: {header}: cut short or damaged: the file's header gives its streamer-info record 0 bytes" \
        in refused.stderr

    for chunk, doing in ((("g.root", 0, 0), "opening g.root"), (("f.root", 100, 200), "reading f.root, entries 100 to 199")):
        code = ("import os, signal, sys; sys.path.insert(0, %r); import ROOT; from fullstats import build; "
                "build.load(build.libraries(ROOT, build.TOP / 'build' / 'fullstats')); "
                "ROOT.vostrel_impl.name_chunks_on_crash(); ROOT.vostrel_impl.note_chunk(*%r); "
                "os.kill(os.getpid(), signal.SIGSEGV)") % (str(TOP), chunk)
        crashed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
        assert crashed.returncode == -signal.SIGSEGV
        assert f"fullstats: crashed while {doing}" in crashed.stderr, crashed.stderr[-3000:]


# the command with the framework made unimportable in its Python: a run on the pool or serially
# must not need it there (the runner program does the run)
WITHOUT_PYROOT = """
import builtins, sys
imported = builtins.__import__
def refused(name, *args, **kwargs):
    if name.split(".")[0] in ("ROOT", "cppyy"):
        raise ImportError(f"the test refuses to import {name}")
    return imported(name, *args, **kwargs)
builtins.__import__ = refused
from fullstats.__main__ import console
sys.argv[0] = "fullstats"
console()
"""


@pytest.mark.parametrize("executor", [["--threads", 2], ["--serial"]], ids=["pool", "serial"])
def test_a_local_run_never_imports_the_framework_into_python(samples, tmp_path, executor):
    args = [*samples, *executor, "--chunk-entries", 100, "--output", tmp_path / "r.root", "--slim", tmp_path / "slim",
            "--checkpoint", tmp_path / "ckpt", "--vary", "tight=x:0.25"]
    done = subprocess.run([sys.executable, "-c", WITHOUT_PYROOT, *map(str, args)], cwd=TOP, env=ENV,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1].startswith("truth e: ") and (tmp_path / "r.root").exists()
    assert cut_flow(done) == cut_flow(fullstats(*samples, "--threads", 2, "--vary", "tight=x:0.25"))


def test_a_merge_and_a_description_never_import_the_framework_into_python(samples, tmp_path):
    """`--merge` and `--describe` are the runner's too: the merged file says what a run over all
    the inputs says, and its description names every input."""
    halves = [tmp_path / "h0.root", tmp_path / "h1.root"]
    for half, inputs in zip(halves, (samples[:1], samples[1:])):
        fullstats(*inputs, "--threads", 2, "--output", half)
    without = [sys.executable, "-c", WITHOUT_PYROOT]
    merged = subprocess.run([*without, "--merge", str(tmp_path / "all.root"), *map(str, halves), "--plots",
                             str(tmp_path / "plots")], cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
    assert merged.returncode == 0, merged.stderr[-3000:]
    assert cut_flow(merged) == cut_flow(fullstats(*samples, "--threads", 2))
    assert len(list((tmp_path / "plots").iterdir())) == 10
    # a merge's plots are checked as a run's: one would have replaced this input
    beside = tmp_path / "beside"
    beside.mkdir()
    victim = beside / sorted(p.name for p in (tmp_path / "plots").iterdir())[0]
    shutil.copy(halves[0], victim)
    over = subprocess.run([*without, "--merge", str(tmp_path / "other.root"), str(victim), "--plots", str(beside)],
                          cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
    assert over.returncode == 1 and "would replace an input; nothing written" in over.stderr, over.stderr[-3000:]
    assert victim.read_bytes() == halves[0].read_bytes() and not (tmp_path / "other.root").exists()
    described = subprocess.run([*without, "--describe", str(tmp_path / "all.root")], cwd=TOP, env=ENV,
                               capture_output=True, text=True, timeout=600)
    assert described.returncode == 0, described.stderr[-3000:]
    assert all(str(s) in described.stdout for s in samples) and "--merge" in described.stdout
    refused = subprocess.run([*without, "--describe", str(samples[0])], cwd=TOP, env=ENV, capture_output=True,
                             text=True, timeout=600)
    assert refused.returncode == 1 and refused.stderr.count("\n") == 1 and str(samples[0]) in refused.stderr


def test_from_any_folder_with_a_progress_bar_on_a_terminal(samples, tmp_path):
    """The launcher in the environment, relative names from the user's own folder, and the bar on
    the error stream when that is a terminal; standard output keeps the cut flow and summary."""
    import pty

    for k, sample in enumerate(samples[:2]):
        (tmp_path / f"s{k}.root").write_bytes(sample.read_bytes())
    import fcntl
    import struct
    import termios

    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 120, 0, 0))
    proc = subprocess.Popen([str(TOP / ".venv" / "bin" / "fullstats"), "s0.root", "s1.root", "--threads", "2",
                             "--chunk-entries", "10", "--output", "r.root"], cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=terminal, text=True)
    os.close(terminal)
    shown = b""
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if not select.select([main], [], [], 1)[0]:
            continue
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    out, _ = proc.communicate(timeout=300)
    os.close(main)
    assert proc.returncode == 0
    assert out.splitlines()[-1].startswith("truth e: ") and "ev/s" not in out
    assert b"30/30 chunks" in shown and b"300/300" in shown and b"ev/s" in shown
    assert (tmp_path / "r.root").exists()


@pytest.mark.parametrize("executor", [["--threads", 2], ["--dask-workers", 2]])
def test_byte_level_damage_gives_what_vostrel_gives(ROOT, vostrel, tmp_path, executor):
    """Stored lengths beyond the basket and basket keys claiming too few bytes, through the
    command: the same entries skipped, the same bins, and no read that allocates gigabytes."""
    import resource

    paths = []
    for k, name in enumerate(DAMAGED):
        (tmp_path / str(k)).mkdir()
        paths.append(write_damaged(tmp_path / str(k), name)[0])
    out = tmp_path / "r.root"
    limit = lambda: resource.setrlimit(resource.RLIMIT_AS, (12 << 30, resource.RLIM_INFINITY))  # noqa: E731
    done = subprocess.run([*COMMAND, *map(str, [*paths, *executor, "--chunk-entries", 2, "--dask-scratch",
                                                tmp_path / "scratch", "--output", out])],
                          cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600, preexec_fn=limit)
    assert done.returncode == 0, done.stderr[-3000:]
    assert_equals_vostrel(ROOT, vostrel, paths, out, done)
    for path, (_, _, lost, message) in zip(paths, DAMAGED.values()):
        assert f"fullstats: {path}: {message}" in done.stderr
    flow = cut_flow(done)
    assert sum(n for label, n in flow.items() if label.startswith("skipped")) == sum(
        len(lost) for _, _, lost, _ in DAMAGED.values())


def test_ctrl_c_while_the_framework_starts_stops_the_run(samples):
    """The framework claims Ctrl-C as it starts up; one pressed then must still stop the run."""
    proc = subprocess.Popen([*COMMAND, *map(str, [*samples, "--threads", 1])], cwd=TOP, env=ENV,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and "interrupted; nothing written" in err and "truth e:" not in out


def test_ctrl_c_while_the_libraries_build_stops_the_run(samples):
    """Other flags make another version, built anew: Ctrl-C during that build ends the run as
    interrupted (130), not as failed, and what the build had begun is never taken for a build."""
    from fullstats import build

    flags = "-O2 -DVOSTREL_BUILD_STOPPED_BY_A_TEST"
    folder = build.TOP / "build" / "fullstats" / build.version(flags)
    shutil.rmtree(folder, ignore_errors=True)
    proc = subprocess.Popen([*COMMAND, *map(str, [*samples, "--threads", 1])], cwd=TOP,
                            env={**ENV, build.FLAGS_VARIABLE: flags}, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        deadline = time.monotonic() + 300
        while not folder.exists():
            assert proc.poll() is None, f"the run ended before its build began: {proc.communicate()[1][-3000:]}"
            assert time.monotonic() < deadline, "no build begun within 300 s"
            time.sleep(0.01)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 130 and err.splitlines()[-1] == "fullstats: interrupted; nothing written", err
        assert "truth e:" not in out and not (folder / "ready").exists()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(folder, ignore_errors=True)
        folder.with_name(f"{folder.name}.lock").unlink(missing_ok=True)


def test_one_ctrl_c_ends_a_dask_run_whose_thread_cannot_stop_by_itself(samples, tmp_path):
    """A Dask run of a checkout built nowhere yet builds its libraries on the command's thread,
    which looks at Ctrl-C only once that build is done: the grace ends the run from the signal's
    thread, the build with it, long before the build would have finished."""
    from fullstats import build

    other = tmp_path / "other"
    for folder in ("analysis", "selection", "display", "fullstats"):
        shutil.copytree(TOP / folder, other / folder, ignore=shutil.ignore_patterns("__pycache__"))
    building = other / "build" / "fullstats" / build.version()
    proc = subprocess.Popen([*COMMAND, *map(str, [*samples, "--dask-workers", 1, "--dask-scratch", tmp_path / "dask"])],
                            cwd=other, env={**ENV, "PYTHONPATH": str(other)}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    seen = set()
    try:
        deadline = time.monotonic() + 300
        while not building.exists():
            seen |= run_processes(proc)
            assert proc.poll() is None, f"the run ended before its build began: {proc.communicate()[1][-3000:]}"
            assert time.monotonic() < deadline, "no build begun within 300 s"
            time.sleep(0.01)
        seen |= run_processes(proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130 and err.splitlines()[-1] == "fullstats: interrupted; nothing written", err[-3000:]
    assert not (building / "ready").exists(), "ended by the grace, not after the build by the command's thread"
    deadline = time.monotonic() + 30
    while alive(seen) and time.monotonic() < deadline:  # the build's own processes go with the run
        time.sleep(0.1)
    assert not alive(seen)


def framework_lines(err):
    """The framework's own lines of a run, without the counters it keeps per process and per branch
    (a read's entry, its running count of bad baskets), which depend on which lane read what. A
    damaged basket is decompressed once by each handle that meets it, by the framework's reader or,
    on a branch of a handle that has failed before, by the module's probe: its decompression's
    lines come either way, the reader's own TBranch::GetBasket line only from the first, so those
    are left out."""
    import re

    return sorted(re.sub(r"entry:-?\d+|nerrors=\d+", "", line) for line in err.splitlines()
                  if not line.startswith("fullstats: ") and "<TBranch::GetBasket>" not in line)


def test_the_same_damaged_files_give_the_same_messages_in_every_run(damaged, tmp_path):
    """The binding's first call of a function sets the framework's error level to kFatal and back,
    unlocked: made by the command's thread while the pool reads, it dropped the pool's error lines or
    left the level at kFatal (an input without entries hands its result over before the pool starts).
    Eight runs, four at once, each line whole."""
    malformed, _, (clustered, _) = damaged
    empty = write(tmp_path / "empty.root", [])
    args = [*map(str, [empty, *malformed, clustered]), "--threads", "3", "--chunk-entries", "1"]
    said = []
    for _ in range(2):
        procs = [subprocess.Popen([*COMMAND, *args], cwd=TOP, env=ENV, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(4)]
        for proc in procs:
            out, err = proc.communicate(timeout=600)
            assert proc.returncode == 0, err[-3000:]
            said.append((set(framework_lines(err)), sorted(l for l in err.splitlines() if l.startswith("fullstats: "))))
    assert any("R__unzip" in line for line in said[0][0]), "the damaged baskets make the framework speak"
    # every damaged basket's lines at least once in every run (how often: as the lanes met them)
    assert all(lines == said[0] for lines in said), [len(f) for f, _ in said]


# A file of three chunks whose results reach the command in another order than their entries', as
# a Dask cluster's do: each line, the order of arrival and the chunks that fail.
ARRIVALS = r"""
import sys
sys.path.insert(0, sys.argv[1])
import ROOT
from fullstats import build
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
impl = ROOT.vostrel_impl
strings = ROOT.std.vector("std::string")
empty = impl.ChunkResult()
impl.start_chunk_result(empty)
data = impl.chunk_to_bytes(empty)
view = data.data()
view.reshape((data.size(),))
good = bytes(memoryview(view))
for line in sys.stdin:
    order, failing = ([int(k) for k in part.split(",") if k] for part in line.split())
    f = impl.InputFile()
    f.name, f.entries = "f.root", 300
    files = ROOT.std.vector("vostrel_impl::InputFile")([f])
    chunk_run = impl.ChunkRun()
    impl.add_run_plan(chunk_run, files, impl.chunks(files, 100), strings([""]), strings())
    for k in order:
        if k in failing:
            impl.deliver_chunk_failure(chunk_run, k, f"the file cannot be opened (chunk {k})")
        else:
            impl.deliver_chunk_bytes(chunk_run, k, good, len(good))
    out = impl.FileResult()
    assert impl.next_file_result(chunk_run, 1000, out) == 0
    print(out.failure, flush=True)
"""


def test_a_failure_names_the_chunk_that_failed_whatever_arrives_last():
    cases = [  # order of arrival, the chunks that fail, what the file's failure says
        ("1,0,2", "1", "entries 100 to 199: the file cannot be opened (chunk 1)"),
        ("2,1,0", "1", "entries 100 to 199: the file cannot be opened (chunk 1)"),
        ("0,2,1", "1", "entries 100 to 199: the file cannot be opened (chunk 1)"),
        ("2,1,0", "1,2", "entries 100 to 199: the file cannot be opened (chunk 1)"),  # the first in entry order
        ("2,0,1", "2", "entries 200 to 299: the file cannot be opened (chunk 2)"),
        ("1,2,0", "0,2", "entries 0 to 99: the file cannot be opened (chunk 0)"),
    ]
    done = subprocess.run([sys.executable, "-c", ARRIVALS, str(TOP)], capture_output=True, text=True, timeout=300,
                          input="".join(f"{order} {failing}\n" for order, failing, _ in cases))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [said for *_, said in cases]


CRASH_NOTES = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import ROOT
from fullstats import build
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
ROOT.vostrel_impl.name_chunks_on_crash()
ROOT.vostrel_impl.note_chunk("", 0, 0)  # its first call, which builds its wrapper, on one thread
ROOT.vostrel_impl.note_chunk.__release_gil__ = True
noted, hold = threading.Barrier(3), threading.Event()

def lane(name, first, last):
    ROOT.vostrel_impl.note_chunk(name, first, last)
    os.write(1, f"{threading.get_native_id()}\n".encode())
    noted.wait()
    hold.wait()

lanes = [threading.Thread(target=lane, args=a, daemon=True) for a in (("a.root", 0, 10), ("b.root", 10, 20))]
for t in lanes:
    t.start()
noted.wait()
os.write(1, f"{threading.get_native_id()}\n".encode())
victim = {"lane": lanes[1].ident, "command": threading.main_thread().ident}[sys.argv[2]]
signal.pthread_kill(victim, signal.SIGSEGV)
time.sleep(60)
"""


@pytest.mark.parametrize("crashed", ["lane", "command"])
def test_a_crash_names_what_every_thread_was_doing(crashed):
    """The crash of any thread names every thread's chunk and the command's thread; the process
    still dies by the signal."""
    done = subprocess.run([sys.executable, "-c", CRASH_NOTES, str(TOP), crashed], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == -signal.SIGSEGV, done.stderr[-3000:]
    import re

    *pair, command = done.stdout.split()  # the lanes' thread ids, then the command's
    lanes = {re.match(r"fullstats:   thread (\d+)", line)[1]: line for line in done.stderr.splitlines()
             if line.startswith("fullstats:   thread ")}
    assert sorted(lanes) == sorted([*pair, command])
    first = {"lane": "fullstats: crashed while reading b.root, entries 10 to 19",
             "command": "fullstats: crashed on the command's thread"}[crashed]
    assert first in done.stderr.splitlines() and "fullstats: the run's threads at the crash:" in done.stderr
    mark = {"lane": ("", " (crashed)"), "command": (" (crashed)", "")}[crashed]
    reading = {lanes[t].split(": ", 2)[2]: t for t in pair}
    assert set(reading) == {"reading a.root, entries 0 to 9", "reading b.root, entries 10 to 19"}
    assert lanes[command] == f"fullstats:   thread {command} (the command's){mark[0]}: in the command itself"
    victim = reading["reading b.root, entries 10 to 19"]
    assert lanes[victim] == f"fullstats:   thread {victim}{mark[1]}: reading b.root, entries 10 to 19"


def test_a_chunk_that_crashes_on_the_pool_names_itself_and_the_other_threads(samples, tmp_path):
    """A chunk of a file that the framework's reader crashes on (the input check is passed over: it
    would crash first), beside a long chunk of a good file."""
    crafted = crashing(tmp_path / "crafted.root", samples[0])
    code = f"""
import sys
sys.path.insert(0, {str(TOP)!r})
import ROOT
import threading
from fullstats import build
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
impl = ROOT.vostrel_impl
impl.name_chunks_on_crash()
files = ROOT.std.vector("vostrel_impl::InputFile")(2)
files[0].name, files[1].name, files[0].entries, files[1].entries = {str(samples[0])!r}, {str(crafted)!r}, 150, 150
chunks = impl.chunks(files, 150)
chunk_run, out = impl.ChunkRun(), impl.FileResult()
impl.add_run_plan(chunk_run, files, chunks, ROOT.std.vector("std::string")(["", ""]), ROOT.std.vector("std::string")())
impl.start_run(chunk_run)
impl.next_file_result(chunk_run, 0, out)  # the wrappers built before the lanes start
impl.run_pool.__release_gil__ = impl.next_file_result.__release_gil__ = True
# the pool on a thread of its own, this one waiting for the files as the runner's does
threading.Thread(target=impl.run_pool, args=(chunk_run, 2), daemon=True).start()
while impl.next_file_result(chunk_run, 200, out) != -2:
    pass
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == -signal.SIGSEGV, done.stderr[-3000:]
    said = [line for line in done.stderr.splitlines() if line.startswith("fullstats:")]
    assert said[:2] == [f"fullstats: crashed while reading {crafted}, entries 0 to 149",
                        "fullstats: the run's threads at the crash:"], said
    threads = [line.split(": ", 2)[2] for line in said[2:]]
    command = [line.split(": ", 2)[2] for line in said[2:] if "(the command's)" in line]
    assert command in (["waiting for the chunks' results"], ["in the command itself"]), said
    crashed = [line for line in said if "(crashed)" in line]
    assert len(crashed) == 1 and crashed[0].endswith(f"reading {crafted}, entries 0 to 149")
    # the other lane is in its chunk of the good file, or was the crashed one's before
    assert set(threads) - {"waiting for the chunks' results", "in the command itself",
                           f"reading {crafted}, entries 0 to 149", "between chunks"} <= {
        f"reading {samples[0]}, entries 0 to 149"}, said


def test_a_result_made_for_another_run_stops_the_run_and_blames_no_file(samples):
    """A chunk's result that does not read back into the run (made with other variations, or by
    another build of the module on a worker) is the run's fault: the run stops with a line that
    says so, and the file is neither failed nor left out."""
    code = f"""
import sys
sys.path.insert(0, {str(TOP)!r})
import ROOT
from fullstats import build, task
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
impl = ROOT.vostrel_impl
files = ROOT.std.vector("vostrel_impl::InputFile")(1)
files[0].name, files[0].entries = {str(samples[0])!r}, 150
chunks = impl.chunks(files, 150)
varied, why = ROOT.std.vector("vostrel_impl::Variation")(), ROOT.std.string()
assert impl.parse_variations("tight=x:0.25", varied, why)
chunk_run, out = impl.ChunkRun(), impl.FileResult()
impl.set_run_variations(chunk_run, varied)
impl.add_run_plan(chunk_run, files, chunks, ROOT.std.vector("std::string")([""]), ROOT.std.vector("std::string")())
made = task.raw_bytes(impl.analyse_chunk_for(task.job(ROOT, "other", {str(samples[0])!r}, 0, 150)))
impl.start_run(chunk_run)
ctrl_c = impl.CtrlC()
steps = impl.RunSteps(ctrl_c)
steps.begin(chunk_run, lambda: None)
# as an executor hands over a chunk's bytes, these made without the run's variation
if steps.deliver(0, made, len(made), "this process"):
    while impl.next_file_result(chunk_run, 0, out) >= 0:
        print("FILE", out.failure)
try:
    steps.rethrow()
except impl.RunError as exc:
    print("RUN", exc.what())
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines() == [
        f"RUN the result of {samples[0]}, entries 0 to 149, made by this process, does not read back here: it was "
        "made by another build of the module or for other variations; no file is blamed"], done.stdout
