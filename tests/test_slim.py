"""Compact copies (--slim): one pass gives the results and a copy of every input; vostrel and the
full-statistics command read a copy as they read the original, bin for bin, with malformed and
unreadable entries, counted arrays and several clusters; the copies never replace a user's file."""

from __future__ import annotations

import re
import shutil
import signal
import subprocess
import sys
import time

import awkward as ak
import numpy as np
import pytest
import uproot

from eventfile import Collection, Event

from fullstats.slim import compression_setting

from support.cases import BAD, GOOD, RECO, electron, photon, write_bad
from support.engine import engine_calls, input_file
from support.files import Removals, corrupt_basket, counted_and_clustered, make_sample, write
from support.places import TOP
from support.runs import (COMMAND, ENV, HISTOGRAMS, assert_equals_vostrel, assert_same_bins, contents, cut_flow,
                          fullstats, read_back)

QUANTITIES = ("pdg", "mother", "startXYZT", "startMomentum")


def records(path, stop=None):
    """Every branch of every entry, each array cut to its entry's (non-negative) track count."""
    t = uproot.open(path)["qorselection/T_PFDump"]
    out = {}
    for p in ("truth", "reco"):
        n = np.maximum(t[f"{p}_Ntrack"].array(library="np", entry_stop=stop), 0)
        out[f"{p}_Ntrack"] = n.tolist()
        for q in QUANTITIES:
            a = t[f"{p}_{q}"].array(entry_stop=stop)
            out[f"{p}_{q}"] = [ak.to_list(a[e][: n[e]]) for e in range(len(n))]
        out[f"{p}_daughters"] = ak.to_list(t[f"{p}_daughters"].array(entry_stop=stop))
    return out


def notes(path):
    with uproot.open(path) as f:
        return {int(n.member("fName")): str(n.member("fTitle")) for n in f["slim_notes"]}


def cluster_starts(module, path):
    facts = module.vostrel_impl.InputFacts()
    assert module.vostrel_impl.inspect_input(str(path), facts)
    return list(facts.cluster_starts)


@pytest.fixture(scope="module")
def inputs(ROOT, sample_path, tmp_path_factory):
    """The sample; every malformed entry of the BAD table, each in a file of good events; a negative
    count and an unreadable reco collection outside the box (analysed, but written otherwise);
    counted [Ntrack][4] arrays; several clusters with an unreadable basket; no entries at all."""
    where = tmp_path_factory.mktemp("slim-inputs")
    paths, skipped = [sample_path], {}
    for k, (name, case) in enumerate(BAD.items()):
        paths.append(write_bad(where / f"bad-{k}.root", name))
        skipped[paths[-1]] = {2: case[3]}
    negative = Event(Collection([electron()], count=-3, daughters=[()]), [RECO, photon()])
    negative = write(where / "negative.root", GOOD[:2] + [negative] + GOOD[2:])
    paths.append(negative)
    outside = write(where / "reco-unreadable-outside.root", GOOD)
    corrupt_basket(outside, "reco_startXYZT", 4)  # GOOD[4] starts outside the box
    paths.append(outside)
    counted, clustered, unreadable = counted_and_clustered(where)
    skipped[clustered] = {e: f"entry {e} could not be read; skipped" for e in unreadable}
    empty = write(where / "empty.root", [])
    return paths + [counted, clustered, empty], skipped, (negative, outside, counted, clustered)


@pytest.fixture(scope="module", params=[["--threads", 3], ["--dask-workers", 2], ["--serial"]],
                ids=["pool", "dask", "serial"])
def slimmed(request, inputs, tmp_path_factory):
    """One pass over every input, with results and copies; then a run over the copies."""
    paths, _, _ = inputs
    where = tmp_path_factory.mktemp("slim")
    first = fullstats(*paths, *request.param, "--chunk-entries", 10, "--dask-scratch", where / "scratch",
                      "--output", where / "first.root", "--slim", where / "copies")
    copies = [where / "copies" / p.name for p in paths]
    again = fullstats(*copies, *request.param, "--dask-scratch", where / "scratch", "--output", where / "again.root")
    return where, copies, first, again


def test_one_pass_gives_the_results_and_copies_that_give_them_again(ROOT, vostrel, inputs, slimmed):
    paths, _, _ = inputs
    where, copies, first, again = slimmed
    assert_equals_vostrel(ROOT, vostrel, paths, where / "first.root", first)
    assert sorted(p.name for p in (where / "copies").iterdir()) == sorted(p.name for p in paths), \
        "one copy per input, no part or scratch folder left"
    hists, counts = read_back(ROOT, where / "again.root")
    first_hists, first_counts = read_back(ROOT, where / "first.root")
    assert_same_bins(hists, {n: contents(h) for n, h in first_hists.items()})
    assert counts == first_counts
    assert cut_flow(again) == cut_flow(first), "skipped entries recorded in the copies count as skipped again"
    assert again.stdout.splitlines()[-1] == first.stdout.splitlines()[-1]


# what is read of a copy whose entry 2 was skipped, and whether that skip counts
READ_OF_A_COPY = {"entries 0 and 1": (["--serial", "--entries", 2], False),
                  "entries 0 to 2": (["--serial", "--entries", 3], True),
                  # the skip in the second of several chunks: what is read ends at the last one's end
                  "every entry in chunks of 2": (["--threads", 2, "--chunk-entries", 2], True)}


@pytest.mark.parametrize("case", READ_OF_A_COPY)
def test_a_copys_skipped_entry_counts_with_entries_as_the_originals_does(inputs, tmp_path, case):
    """--entries N reads entries 0 to N-1 of a copy: its recorded skip of entry 2 counts from N = 3
    on, as the original's own skip does."""
    options, counted = READ_OF_A_COPY[case]
    original = inputs[0][1]  # a bad entry 2 among good events
    fullstats(original, "--serial", "--slim", tmp_path / "copies")
    copy = tmp_path / "copies" / original.name
    runs = [fullstats(path, *options) for path in (original, copy)]
    skips = [[line.split(": ", 2)[2].removesuffix(" (when the copy was made)") for line in done.stderr.splitlines()
              if line.startswith(f"fullstats: {path}: entry ")] for path, done in zip((original, copy), runs)]
    assert skips[0] == skips[1] and len(skips[0]) == counted, (case, skips)
    assert cut_flow(runs[0]) == cut_flow(runs[1]), case


def test_vostrel_reads_a_copy_as_the_original(vostrel, inputs, slimmed):
    paths, _, _ = inputs
    _, copies, _, _ = slimmed
    for path, copy in zip(paths, copies):
        original, slim = vostrel(path), vostrel(copy)
        assert slim.summary() == original.summary(), path
        for name in HISTOGRAMS:
            h, g = original.hist(name), slim.hist(name)
            assert (contents(g) == contents(h)).all() and g.GetEntries() == h.GetEntries(), (path, name)


def test_a_copy_holds_every_entry_in_order_in_the_counted_layout(module, inputs, slimmed):
    ROOT = module
    paths, skipped, (negative, outside, counted, clustered) = inputs
    _, copies, first, _ = slimmed
    for path, copy in zip(paths, copies):
        f = ROOT.TFile.Open(str(copy))
        tree, source = f.Get("qorselection/T_PFDump"), f.Get("slim_source")
        assert source.GetTitle() == str(path)
        assert tree.GetEntries() == uproot.open(path)["qorselection/T_PFDump"].num_entries
        for p in ("truth", "reco"):
            count = tree.GetLeaf(f"{p}_Ntrack")
            for q in QUANTITIES:
                leaf = tree.GetLeaf(f"{p}_{q}")
                assert leaf.GetLeafCount() == count and leaf.GetTitle().startswith(f"{p}_{q}[{p}_Ntrack]")
                assert leaf.GetTypeName() == ("Int_t" if q in ("pdg", "mother") else "Float_t")
            assert tree.GetBranch(f"{p}_daughters").GetClassName() == "vector<vector<int> >"
            written = uproot.open(copy)["qorselection/T_PFDump"][f"{p}_Ntrack"].array(library="np")
            assert count.GetMaximum() == max(written, default=0), "the recorded maximum is the true one"
        f.Close()
        emptied = skipped.get(path, {})
        recorded = notes(copy)
        assert {e for e, n in recorded.items() if n.startswith("skipped")} == set(emptied)
        for entry, message in emptied.items():
            assert message in recorded[entry]
            assert f"fullstats: {path}: {message}" in first.stderr
    # a negative count is written as no tracks, an unreadable reco collection outside the box as none
    assert "truth_Ntrack is -3, written as 0" in notes(copies[paths.index(negative)])[2]
    assert "no reco tracks" in notes(copies[paths.index(outside)])[4]
    # every other entry as read: the sample's first entries and the counted file whole
    for path in (paths[0], counted):
        copy = copies[paths.index(path)]
        assert records(copy, 100) == records(path, 100)
    assert cluster_starts(ROOT, clustered) == [0, 20, 40]
    (_, chunks), = engine_calls([("chunks", [[input_file(str(clustered), 60, (0, 20, 40))], 10, -1])])
    assert cluster_starts(ROOT, copies[paths.index(clustered)]) == [first for _, first, _ in chunks], \
        "a cluster per chunk"


@pytest.mark.parametrize("case,message", [
    ("into the inputs' folder", "would replace the input"),
    ("into the inputs' folder, forced", "would replace the input"),
    ("an existing copy", "exists; --force replaces it"),
    ("two inputs of one name", "would both be copied to"),
    ("onto the output", "would replace --output"),
    ("onto the output's lock file", "would replace the lock file of --output"),
    ("a file as the folder", "is not a folder"),
    ("with --entries", "does not go with --entries"),
])
def test_copies_never_replace_a_users_file(inputs, tmp_path, case, message):
    sample = inputs[0][0]
    folder, extra = tmp_path / "copies", []
    (tmp_path / "other").mkdir()
    twin = tmp_path / "other" / sample.name
    twin.write_bytes(sample.read_bytes())
    joined_twin = tmp_path / "other" / f"{sample.name}.part"  # a name beside a copy, which no run writes
    joined_twin.write_bytes(sample.read_bytes())
    files = [sample]
    if case.startswith("into the inputs' folder"):
        folder = sample.parent
        extra = ["--force"] if case.endswith("forced") else []
    elif case == "an existing copy":
        folder.mkdir()
        (folder / sample.name).write_bytes(b"my notes")
    elif case == "two inputs of one name":
        files = [sample, twin]
    elif case == "onto the output":
        folder.mkdir()
        extra = ["--output", folder / sample.name]
    elif case == "onto the output's lock file":  # an input named r.root.lock, copied beside --output r.root
        folder.mkdir()
        files = [twin.rename(twin.with_name("r.root.lock"))]
        twin.write_bytes(sample.read_bytes())
        extra = ["--output", folder / "r.root"]
    elif case == "a file as the folder":
        folder.write_bytes(b"my notes")
    elif case == "with --entries":
        extra = ["--entries", 10]
    before = {p: p.read_bytes() for p in (sample, twin, joined_twin)}
    done = fullstats(*files, "--threads", 2, "--slim", folder, *extra, check=False)
    assert done.returncode == (2 if case == "with --entries" else 1), done.stderr
    assert message in done.stderr and "entries read" not in done.stdout
    assert {p: p.read_bytes() for p in (sample, twin, joined_twin)} == before
    if case == "an existing copy":
        assert (folder / sample.name).read_bytes() == b"my notes"
        assert sorted(p.name for p in folder.iterdir()) == [sample.name]
        fullstats(sample, "--threads", 2, "--slim", folder, "--force")
        assert (folder / sample.name).read_bytes()[:4] == b"root"
    elif case == "a file as the folder":
        assert folder.read_bytes() == b"my notes"
    elif not case.startswith("into the inputs' folder"):
        assert not folder.exists() or not list(folder.iterdir()), "nothing made"


TAGS = {"zlib": b"ZL", "lzma": b"XZ", "lz4": b"L4", "zstd": b"ZS"}  # how a compressed block begins


def basket_tags(path):
    """How every basket of the file's tree is stored: its compressed block's algorithm, or None
    for a basket kept as it is (one that compression would not make smaller)."""
    import struct

    tags = []
    with uproot.open(path) as f, open(path, "rb") as raw:
        for branch in f["qorselection/T_PFDump"].branches:
            for seek in branch.member("fBasketSeek")[: branch.num_baskets]:
                raw.seek(int(seek))
                nbytes, _, objlen, _, keylen = struct.unpack(">ihiIh", raw.read(16))
                raw.seek(int(seek) + keylen)
                tags.append(raw.read(2) if nbytes - keylen < objlen else None)
    return tags


@pytest.mark.parametrize("executor,setting", [("pool", "zlib:6"), ("pool", "lzma:2"), ("pool", "lz4:1"),
                                              ("pool", "zstd:3"), ("dask", "zlib:1")])
def test_a_copy_is_compressed_as_asked(ROOT, tmp_path, executor, setting):
    """Every basket of the copy as the user asked, the parts' included (the join copies their
    baskets as written)."""

    sample = tmp_path / "in.root"
    make_sample(sample, 200, 41)
    where = ["--threads", 2] if executor == "pool" else ["--dask-workers", 2, "--dask-scratch", tmp_path / "s"]
    fullstats(sample, *where, "--chunk-entries", 50, "--slim", tmp_path / "copies", "--slim-compression", setting)
    copy = tmp_path / "copies" / "in.root"
    tags = basket_tags(copy)
    algorithm = setting.split(":")[0]
    assert tags.count(TAGS[algorithm]) >= len(tags) // 2 and set(tags) <= {TAGS[algorithm], None}, tags
    f = ROOT.TFile.Open(str(copy))
    assert f.GetCompressionSettings() == compression_setting(setting)
    f.Close()


def slow_slimming(sample, where, copies: int, *extra):
    """A run on one thread slimming `copies` copies of the sample into where/copies, in small chunks:
    its inputs, the copies' folder and the process."""
    many = [where / f"in-{k}.root" for k in range(copies)]
    for path in many:
        path.write_bytes(sample.read_bytes())
    folder = where / "copies"
    proc = subprocess.Popen([*COMMAND, *map(str, [*many, "--threads", 1, "--chunk-entries", 10, "--slim", folder,
                                                  *extra])],
                            cwd=TOP, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return many, folder, proc


def test_ctrl_c_while_slimming_leaves_no_part(inputs, tmp_path):
    _, folder, proc = slow_slimming(inputs[0][0], tmp_path, 12)
    # once parts are being written, not after a fixed time (a fast machine had finished by then)
    deadline = time.monotonic() + 300
    while not list(folder.glob(".fullstats-parts-*/*.root")):
        assert proc.poll() is None, "the run ended before it wrote a part"
        assert time.monotonic() < deadline, "no part written within 300 s"
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 130 and "interrupted" in err
    assert not folder.exists() or not [p for p in folder.iterdir() if p.suffix != ".root"], "no part, no scratch"


def test_a_second_signal_while_slimming_leaves_no_lock_and_no_scratch_and_the_lock_goes_last(inputs, tmp_path):
    """A second signal ends the run from the signal's thread at once, by the steps that its scopes
    left there: each removes what it made, newest first, so that the output's lock is the last to go
    and no second command can take the output while a scratch folder of this one is still there.
    Ctrl-C, then a batch system's SIGTERM: two of one signal sent together would arrive as one."""
    out = tmp_path / "out" / "r.root"
    out.parent.mkdir()
    (tmp_path / "copies").mkdir()
    removals = Removals(out.parent, tmp_path / "copies")
    try:
        _, folder, proc = slow_slimming(inputs[0][0], tmp_path, 12, "--output", out)
        deadline = time.monotonic() + 300
        while not list(folder.glob(".fullstats-parts-*/*.root")):
            assert proc.poll() is None, "the run ended before it wrote a part"
            assert time.monotonic() < deadline, "no part written within 300 s"
            time.sleep(0.01)
        for sig in (signal.SIGINT, signal.SIGTERM):
            proc.send_signal(sig)
        _, err = proc.communicate(timeout=120)
        gone = [p.name for p in removals.removed()]
    finally:
        removals.close()
    assert proc.returncode == 130 and err.count("interrupted") == 1, err[-3000:]
    assert [p.name for p in out.parent.iterdir()] == [] and [p for p in folder.iterdir() if p.suffix != ".root"] == []
    scratch = [k for k, name in enumerate(gone) if name.startswith(".fullstats-")]
    assert scratch and gone[-1] == out.name + ".lock", gone


def test_a_part_that_cannot_be_written_names_it(module, sample_path, tmp_path):
    r = module.vostrel_impl.ChunkResult()
    part = tmp_path / "missing" / "part.root"
    module.vostrel_impl.slim_chunk(str(sample_path), 0, 10, str(part), 505, r)
    assert str(part) in str(r.slim_error) and not str(r.failure)
    assert r.cuts[module.vostrel_impl.kCutRead] == 10, "the analysis itself is whole"


def test_a_copy_of_a_copy_keeps_its_notes(inputs, slimmed, tmp_path):
    paths, skipped, _ = inputs
    _, copies, first, _ = slimmed
    damaged = [c for p, c in zip(paths, copies) if p in skipped]
    again = fullstats(*damaged, "--threads", 2, "--slim", tmp_path)
    for copy in damaged:
        assert notes(tmp_path / copy.name) == notes(copy)
    flow = cut_flow(again)
    assert {k: n for k, n in flow.items() if k.startswith("skipped")} == \
        {k: n for k, n in cut_flow(fullstats(*damaged, "--threads", 2)).items() if k.startswith("skipped")}
    assert sum(n for k, n in flow.items() if k.startswith("skipped")) == sum(len(e) for e in skipped.values())


def test_slim_chunks_joined_in_process_read_as_the_original(module, vostrel, inputs, tmp_path):
    """The writer and the join inside this process (and under the sanitizer with make asan): parts of
    three entries, every malformed entry, counted arrays."""
    paths, _, _ = inputs
    for k, path in enumerate(paths[1:]):
        n = uproot.open(path)["qorselection/T_PFDump"].num_entries
        parts = []
        for first in range(0, n, 3):
            parts.append(str(tmp_path / f"{k}-{first}.root"))
            r = module.vostrel_impl.ChunkResult()
            module.vostrel_impl.slim_chunk(str(path), first, min(first + 3, n), parts[-1], 404, r)
            assert not str(r.slim_error) and not str(r.failure), path
        copy = tmp_path / f"copy-{k}.root"
        error = module.vostrel_impl.join_slim_parts(module.std.vector("std::string")(parts), str(copy), str(path), n, 404)
        assert not str(error), error
        original, slim = vostrel(path), vostrel(copy)
        assert slim.summary() == original.summary(), path
        for name in HISTOGRAMS:
            assert (contents(slim.hist(name)) == contents(original.hist(name))).all(), (path, name)


def test_a_join_names_a_missing_or_short_part(module, sample_path, tmp_path):
    part = str(tmp_path / "p.root")
    module.vostrel_impl.slim_chunk(str(sample_path), 0, 10, part, 404, module.vostrel_impl.ChunkResult())
    parts = module.std.vector("std::string")
    short = module.vostrel_impl.join_slim_parts(parts([part]), str(tmp_path / "a.root"), str(sample_path), 20, 404)
    assert "its parts hold 10 entries" in str(short) and str(sample_path) in str(short)
    missing = module.vostrel_impl.join_slim_parts(parts([part, str(tmp_path / "none.root")]), str(tmp_path / "b.root"),
                                     str(sample_path), 20, 404)
    assert f"its part {tmp_path / 'none.root'} cannot be read" in str(missing)


def test_the_pools_stress_run_over_copies_of_damaged_copies():
    """make stress, in short: runs side by side, each its pool writing copies of damaged copies,
    all ending well and alike."""
    done = subprocess.run([sys.executable, str(TOP / "stress" / "pool_slim.py"), "--runs", "6", "--parallel", "3"],
                          cwd=TOP, env=ENV, capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "stress: 6 runs, 3 at once, all alike"


def test_writing_copies_leaves_the_interrupt_signal_alone(sample_path, tmp_path):
    """The framework's own file write sets SIGINT's action to "ignore" and back around every write:
    done by the pool's lanes at once, it left Ctrl-C ignored, and each switch discarded a Ctrl-C not
    yet taken by the command's interrupt thread. The module's files write without it; what is left
    is the framework's creation of each file (its header and first record)."""
    if not shutil.which("strace"):
        pytest.skip("no strace here: Debian's package strace (.ci/run installs it)")
    chunks = 6
    entries = 1000
    fullstats(sample_path, "--entries", 1, "--threads", 1)  # the libraries built first: the compiler sets SIGINT too
    args = [sample_path, "--threads", 3, "--chunk-entries", entries // chunks + 1, "--slim", tmp_path / "slim",
            "--output", tmp_path / "r.root"]
    done = subprocess.run(["strace", "-f", "-e", "trace=rt_sigaction", "-e", "signal=none", "-o",
                           str(tmp_path / "trace"), *COMMAND, *map(str, args)],
                          cwd=TOP, env=ENV, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    trace = (tmp_path / "trace").read_text()
    ignored = trace.count("rt_sigaction(SIGINT, {sa_handler=SIG_IGN")
    created = chunks + 2  # the parts, the copy and the results
    assert ignored <= 2 * created, f"SIGINT set to be ignored {ignored} times for {created} files written"
    # two lanes' switches interleaved: the later one switches "back" to the earlier one's "ignore"
    left_ignored = re.findall(r"rt_sigaction\(SIGINT, \{sa_handler=SIG_IGN[^}]*\}, NULL", trace)
    assert not left_ignored, f"SIGINT left ignored {len(left_ignored)} times"


def test_a_second_command_on_the_same_slim_folder_is_refused_naming_the_first(inputs, tmp_path):
    """Two runs' copies in one folder would replace each other's (one run's data1/x.root by another's
    data2/x.root): while a run writes its copies there, a second is refused before any of its
    chunks runs, naming the first, which goes on and keeps its copies."""
    sample = inputs[0][0]
    many, folder, first = slow_slimming(sample, tmp_path, 24)
    try:
        deadline = time.monotonic() + 300
        while not list(folder.glob(".fullstats-parts-*/.held")):
            assert first.poll() is None, "the first run ended before it held its folder"
            assert time.monotonic() < deadline, "the first run never held its folder"
            time.sleep(0.02)
        second = fullstats(sample, "--threads", 1, "--slim", folder, check=False)
        assert first.poll() is None, "the second was refused while the first still wrote"
        assert second.returncode == 1 and "truth e:" not in second.stdout, second.stderr[-3000:]
        said = re.fullmatch(rf"fullstats: --slim {re.escape(str(folder))} is being written by process (\d+) on "
                            r"\S+, in \S+: wait for it to end, or give another folder \(its copies and these would "
                            r"replace each other\); nothing written", second.stderr.strip().splitlines()[-1])
        assert said, second.stderr[-3000:]
        import psutil
        assert int(said.group(1)) in {first.pid, *(c.pid for c in psutil.Process(first.pid).children(recursive=True))}
        _, err = first.communicate(timeout=600)
        assert first.returncode == 0, err[-3000:]
    finally:
        if first.poll() is None:
            first.kill()
            first.communicate()
    assert sorted(p.name for p in folder.iterdir()) == sorted(p.name for p in many), "the first run's copies, whole"
