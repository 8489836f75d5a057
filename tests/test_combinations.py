"""Every combination of options gives the serial answer. The options of a run, each a factor
(executor, inputs, --slim, --checkpoint fresh or reused, --vary, --skip-bad-files, --merge of
parts), meet pairwise in a table of rows; each row's results are compared object by object, the
study and the variations included, with one --serial run over the same inputs.

The suite runs the rows that bring --vary and a reused --checkpoint together on each executor;
`make combinations` runs the whole table."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from itertools import combinations, product

import numpy as np
import pytest

from support.cases import write_bad
from support.files import make_samples
from support.places import TOP
from support.runs import fullstats

FACTORS = {
    "executor": ("pool", "serial", "dask"),
    "inputs": ("good", "damaged", "compact"),
    "slim": (False, True),
    "checkpoint": (None, "fresh", "reused"),
    "vary": (False, True),
    "skip": (False, True),
    "merge": (False, True),
}
EXECUTOR = {"pool": ("--threads", 3), "serial": ("--serial",), "dask": ("--dask-workers", 2)}
VARY = ("--vary", "tight=x:0.25,y:0.5,z:0.5", "--vary", "small=x_low:40,z_high:900")
# chunks smaller than a file, so that every executor merges chunks of one file
CHUNKS = ("--chunk-entries", 70)
# not compared: what tells how a run went rather than what it found
BOOKKEEPING = {"fullstats", "command_line", "module_version", "merged_from"}


def pairwise(factors: dict) -> list[dict]:
    """Rows in which every pair of two factors' values meets at least once: greedily, the row of
    the full product that covers most pairs not yet met (the first such, so the table is fixed)."""
    names, values = list(factors), list(factors.values())
    pairs = lambda row: {(i, row[i], j, row[j]) for i, j in combinations(range(len(row)), 2)}  # noqa: E731
    every = list(product(*(range(len(v)) for v in values)))
    left = set().union(*map(pairs, every))
    rows = []
    while left:
        best = max(every, key=lambda row: len(pairs(row) & left))
        left -= pairs(best)
        rows.append({n: v[k] for n, v, k in zip(names, values, best)})
    return rows


def row_id(row: dict) -> str:
    return "-".join(f"{n}={v}" for n, v in row.items())


TABLE = pairwise(FACTORS)
# the rows of a reused checkpoint with variations on each executor, all other options off
SLICE = [{**dict.fromkeys(FACTORS, False), "executor": e, "inputs": "good", "checkpoint": "reused", "vary": True}
         for e in FACTORS["executor"]]
ROWS = TABLE + SLICE if os.environ.get("VOSTREL_COMBINATIONS") == "all" else SLICE


# factors of other shapes than the suite's: one value alone, a lopsided pair, many of two values
OTHER_FACTORS = [{"a": (1,), "b": (1, 2, 3)}, {"a": tuple(range(5)), "b": (0, 1), "c": tuple("xyz")},
                 {f"f{k}": (False, True) for k in range(9)}, {"a": (1, 2), "b": (1, 2), "c": (1, 2), "d": tuple(range(4))}]


@pytest.mark.parametrize("factors", [FACTORS, *OTHER_FACTORS], ids=["the suite's", *map(str, range(len(OTHER_FACTORS)))])
def test_the_table_meets_every_pair(factors):
    """Every pair of two factors' values in some row, each row one value of every factor, and far
    fewer rows than the full product wherever there are more than two factors."""
    table = TABLE if factors is FACTORS else pairwise(factors)
    met = {(a, row[a], b, row[b]) for row in table for a, b in combinations(factors, 2)}
    assert met == {(a, x, b, y) for a, b in combinations(factors, 2) for x in factors[a] for y in factors[b]}
    assert all(list(row) == list(factors) and all(row[n] in factors[n] for n in factors) for row in table)
    product = np.prod([len(v) for v in factors.values()])
    largest = sorted(len(v) for v in factors.values())[-2:]
    assert len(table) < product or len(factors) <= 2 and len(table) == product
    assert len(table) >= np.prod(largest), "no table can meet every pair of the two largest factors in fewer"
    assert len({row_id(row) for row in table}) == len(table), "no row twice"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Good samples; the same with a file whose entry 2 is skipped and, with --skip-bad-files, a
    file that is no event file; compact copies of the good ones."""
    where = tmp_path_factory.mktemp("combinations")
    good = make_samples(where, (61, 62, 63), events=160)
    skipped_entry = write_bad(where / "skipped-entry.root", "reco arrays unreadable, in box")
    refused = where / "refused.root"
    refused.write_text("not an event file\n")
    fullstats(*good, "--slim", where / "compact", "--threads", 2)
    compact = [where / "compact" / p.name for p in good]
    return {"good": good, "damaged": [good[0], skipped_entry, good[1]], "refused": refused, "compact": compact}


def files_of(inputs: dict, row: dict) -> list:
    files = list(inputs[row["inputs"]])
    if row["inputs"] == "damaged" and row["skip"]:
        files.insert(1, inputs["refused"])
    return files


def options_of(row: dict) -> tuple:
    return (*(VARY if row["vary"] else ()), *(("--skip-bad-files",) if row["skip"] else ()))


@pytest.fixture(scope="module")
def serial_answer(inputs, tmp_path_factory):
    """The --serial run of the same inputs and options, once for every row that shares them."""
    made = {}

    def answer(row):
        files, options = files_of(inputs, row), options_of(row)
        key = (tuple(files), options)
        if key not in made:
            out = tmp_path_factory.mktemp("serial") / "serial.root"
            done = fullstats(*files, *options, "--serial", "--output", out, check=False)
            assert done.returncode in (0, 3), done.stderr[-3000:]
            made[key] = (out, done)
        return made[key]

    return answer


def everything(ROOT, path) -> dict:
    """Every object of a results file as numbers and texts: each histogram's cells with its
    entries and statistics, each efficiency's passed and total cells, each parameter, each named
    text, and each input's row but for how it was obtained (read or taken from a checkpoint)."""
    f = ROOT.TFile.Open(str(path))
    assert f and not f.IsZombie(), path
    found = {}
    for key in f.GetListOfKeys():
        name = key.GetName()
        if name in BOOKKEEPING:
            continue
        obj = key.ReadObj()
        if obj.InheritsFrom("TH1"):
            stats = np.zeros(13)
            obj.GetStats(stats)
            found[name] = (np.array([obj.GetBinContent(b) for b in range(obj.GetNcells())]), obj.GetEntries(),
                           stats)
        elif obj.InheritsFrom("TEfficiency"):
            found[name] = tuple(np.array([h.GetBinContent(b) for b in range(h.GetNcells())])
                                for h in (obj.GetPassedHistogram(), obj.GetTotalHistogram()))
        elif obj.InheritsFrom("TParameter<Long64_t>"):
            found[name] = obj.GetVal()
        elif obj.InheritsFrom("TNamed") and obj.ClassName() == "TNamed":
            found[name] = obj.GetTitle()
        elif obj.InheritsFrom("TObjArray"):
            found[name] = [(o.GetName(), o.GetTitle()) for o in obj]
        elif obj.InheritsFrom("TTree"):
            branches = [b.GetName() for b in obj.GetListOfBranches() if b.GetName() != "status"]
            found[name] = [tuple(str(getattr(e, b)) for b in branches) for e in obj]
        else:
            raise AssertionError(f"{path}: {name} is a {obj.ClassName()}, which this test does not compare")
    f.Close()
    return found


def differences(one: dict, other: dict) -> list[str]:
    def same(a, b):
        if isinstance(a, tuple) and len(a) == 3 and isinstance(a[2], np.ndarray):  # a histogram
            return np.array_equal(a[0], b[0]) and a[1] == b[1] and np.allclose(a[2], b[2], rtol=1e-9, atol=1e-12)
        if isinstance(a, tuple):
            return all(np.array_equal(x, y) for x, y in zip(a, b))
        return a == b

    return sorted(set(one) ^ set(other)) + [n for n in sorted(set(one) & set(other)) if not same(one[n], other[n])]


def run(files, options, row, out, where, expect, check_taken=False):
    """The row's executor and options over `files` into `out`; the same again when the row
    reuses its checkpoint, which must then take every file it stored."""
    args = [*files, *options, *EXECUTOR[row["executor"]], *CHUNKS, "--output", out]
    if row["executor"] == "dask":
        args += ["--dask-scratch", where / "dask"]
    if row["slim"]:
        args += ["--slim", where / "slim"]
    if row["checkpoint"]:
        args += ["--checkpoint", where / "checkpoint"]
    done = fullstats(*args, check=False)
    assert done.returncode == expect, done.stderr[-3000:]
    if row["checkpoint"] == "reused":
        again = fullstats(*args, check=False)
        assert again.returncode == expect, again.stderr[-3000:]
        stored = sum(1 for f in files if "refused" not in str(f))
        assert f"{stored} of {stored} files taken from the checkpoint" in again.stderr, again.stderr[-3000:]
        return again
    return done


@pytest.mark.parametrize("row", ROWS, ids=row_id)
def test_every_combination_gives_the_serial_answer(ROOT, inputs, serial_answer, tmp_path, row):
    files, options = files_of(inputs, row), options_of(row)
    reference, serial = serial_answer(row)
    if not row["merge"]:
        done = run(files, options, row, tmp_path / "r.root", tmp_path, serial.returncode)
    else:
        halves = [files[: len(files) // 2], files[len(files) // 2:]]
        parts = [tmp_path / f"part{k}.root" for k in (1, 2)]
        for half, part in zip(halves, parts):
            refused = any("refused" in str(f) for f in half)
            run(half, options, row, part, tmp_path, 3 if refused else 0)
        done = fullstats("--merge", tmp_path / "r.root", *parts, check=False)
        assert done.returncode == serial.returncode, done.stderr[-3000:]
    assert differences(everything(ROOT, tmp_path / "r.root"), everything(ROOT, reference)) == []
    assert done.stdout.splitlines()[-1] == serial.stdout.splitlines()[-1]
    varied = [line for line in done.stdout.splitlines() if line.startswith("variation ")]
    assert varied == [line for line in serial.stdout.splitlines() if line.startswith("variation ")]
    assert len(varied) == (2 if row["vary"] else 0)
    if row["slim"]:
        # the copies made on the way read as their originals
        copies = [tmp_path / "slim" / f.name for f in files if "refused" not in str(f)]
        again = fullstats(*copies, *options, "--serial", "--output", tmp_path / "copies.root", check=False)
        assert again.returncode in (0, 3), again.stderr[-3000:]
        mine, theirs = everything(ROOT, tmp_path / "copies.root"), everything(ROOT, reference)
        for table in (mine, theirs):  # the copies are other files, of other names
            table.pop("inputs"), table.pop("skipped_files"), table.pop("files"), table.pop("files_skipped")
        assert differences(mine, theirs) == []
    shutil.rmtree(tmp_path / "dask", ignore_errors=True)


def test_the_stress_run_of_interrupted_runs_and_shared_outputs_in_short():
    """make stress, in short: runs interrupted and run again, pairs of commands on one output."""
    done = subprocess.run([sys.executable, str(TOP / "stress" / "interrupted_runs.py"), "--runs", "3", "--pairs", "2",
                           "--parallel", "3", "--events", "300"], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "stress: 3 interrupted runs and 2 pairs, 3 at once, all alike"
