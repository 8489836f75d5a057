"""Every input accounted for: results.root records the command line, the module's version and a
table of the inputs (name, UUID, entries read, skipped by reason, read or taken from the
checkpoint or left out, and why in the module's words), read by TFile::Open and uproot;
`--describe` prints it; `--merge` adds the results of runs over disjoint inputs into those of
the whole and refuses what would count an input twice; what `hadd` does instead."""

from __future__ import annotations

import shutil

import numpy as np
import pytest

from eventfile import Event, changed_layout
from support.files import counted_and_clustered, toy, write
from support.places import TOP, root_exe
from support.runs import cut_flow, fullstats, same_results

COUNTS = ("truth_e", "reco_e", "entries", "files", "files_skipped")
BAD_WORDS = 'branch "reco_pdg" holds Double_t'  # the module's error for the bad file


@pytest.fixture(scope="module")
def runs(ROOT, tmp_path_factory):
    """Five inputs (one with an unreadable basket, one refused by the layout check), run whole and
    in two halves, and the halves merged."""
    where = tmp_path_factory.mktemp("table")
    _, clustered, unreadable = counted_and_clustered(where)
    bad = write(where / "bad.root", [Event()], layout=changed_layout(reco_pdg={"leaf": "D"}))
    files = [toy(where / "a.root", 50, 301), clustered, bad, toy(where / "c.root", 50, 302),
             toy(where / "d.root", 50, 303)]
    out = {name: where / f"{name}.root" for name in ("whole", "first", "second", "merged")}
    done = {"whole": fullstats(*files, "--threads", 2, "--skip-bad-files", "--output", out["whole"], check=False),
            "first": fullstats(*files[:3], "--threads", 2, "--skip-bad-files", "--output", out["first"], check=False),
            "second": fullstats(*files[3:], "--threads", 2, "--output", out["second"], check=False)}
    done["merged"] = fullstats("--merge", out["merged"], out["first"], out["second"], check=False)
    return files, unreadable, out, done


def rows_of(path):
    import uproot

    with uproot.open(path) as f:
        arrays = f["inputs"].arrays(library="np")
    return [{k: (str(v[i]) if v.dtype == object else int(v[i])) for k, v in arrays.items()}
            for i in range(len(arrays["name"]))]


def test_two_halves_merged_equal_one_run_over_all(ROOT, runs):
    files, _, out, done = runs
    assert [done[k].returncode for k in ("whole", "first", "second", "merged")] == [3, 3, 0, 3], \
        done["merged"].stderr[-3000:]
    same_results(ROOT, out["merged"], out["whole"])
    assert cut_flow(done["merged"]) == cut_flow(done["whole"])
    assert done["merged"].stdout.splitlines()[-1] == done["whole"].stdout.splitlines()[-1]
    assert rows_of(out["merged"]) == rows_of(out["whole"])
    import uproot

    with uproot.open(out["merged"]) as merged, uproot.open(out["whole"]) as whole:
        assert {n: merged[n].member("fVal") for n in COUNTS} == {n: whole[n].member("fVal") for n in COUNTS}
        assert (merged["h_cutflow"].values() == whole["h_cutflow"].values()).all()
        # the ratio and the efficiency made from the summed histograms, not added
        assert merged["h_truth_e_ratio"].values() == pytest.approx(whole["h_truth_e_ratio"].values(), abs=1e-12)
        for part in ("fPassedHistogram", "fTotalHistogram"):
            assert (merged["efficiency"].member(part).values() == whole["efficiency"].member(part).values()).all()
        assert sorted(str(n.member("fName")) for n in merged["skipped_files"]) == [str(files[2])]
        assert merged["command_line"].member("fTitle") == f"fullstats --merge {out['merged']} {out['first']} " \
                                                          f"{out['second']}"
        assert {str(n.member("fName")): str(n.member("fTitle")) for n in merged["merged_from"]} == {
            str(out[k]): whole_line(files, out, k) for k in ("first", "second")}


def whole_line(files, out, half):
    chosen, extra = (files[:3], ["--skip-bad-files"]) if half == "first" else (files[3:], [])
    return " ".join(["fullstats", *map(str, chosen), "--threads", "2", *extra, "--output", str(out[half])])


def test_the_table_accounts_for_every_input_in_both_readers(ROOT, runs):
    import uproot

    files, unreadable, out, done = runs
    rows = rows_of(out["whole"])
    assert [r["name"] for r in rows] == [str(f) for f in files]
    assert [r["status"] for r in rows] == ["read", "read", "left out", "read", "read"]
    for f, r in zip(files, rows):
        with uproot.open(f) as events:
            assert r["uuid"] == str(events.file.uuid), "the ROOT file's own UUID"
    bad = rows[2]
    assert BAD_WORDS in bad["reason"] and "see the error above" not in bad["reason"], bad
    assert bad["entries"] == 0 and f"fullstats: {files[2]}: skipped: " in done["whole"].stderr
    assert rows[1]["skipped_unreadable"] == len(unreadable) and rows[1]["entries"] == 60
    flow = cut_flow(done["whole"])
    assert sum(r["entries"] for r in rows) == flow["entries read"]
    assert sum(r["skipped_unreadable"] for r in rows) == flow["skipped: a basket did not read"]
    f = ROOT.TFile.Open(str(out["whole"]))
    try:
        tree = f.Get("inputs")
        assert tree.GetEntries() == len(files)
        assert [str(e.name) for e in tree] == [str(p) for p in files]
        assert str(f.Get("command_line").GetTitle()) == " ".join(
            ["fullstats", *map(str, files), "--threads", "2", "--skip-bad-files", "--output", str(out["whole"])])
        version = str(f.Get("module_version").GetTitle())
        assert (TOP / "build" / "fullstats" / version / "vostrel_C.so").exists(), "the version the libraries carry"
        assert tree.GetBranch("skipped_unreadable").GetTitle() == "skipped: a basket did not read"
    finally:
        f.Close()


@pytest.mark.parametrize("which", ["whole", "merged"])
def test_describe_shows_every_input(runs, which):
    files, unreadable, out, _ = runs
    done = fullstats("--describe", out[which])
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"{out[which]}: results of the full-statistics command, version ")
    assert lines[1].startswith("command line: fullstats ") and lines[2].startswith("module version: ")
    assert lines[3] == "inputs: 5 (4 read, 0 from the checkpoint, 1 left out)"
    for name, status in zip(files, ["read", "read", "left out", "read", "read"]):
        row = [line for line in lines if line.split()[:1] == [str(name)]]
        assert len(row) == 1 and row[0].endswith(status), row
    assert any(line.strip() == f"skipped: a basket did not read {len(unreadable)}" for line in lines)
    assert any(line.strip().startswith("why: ") and BAD_WORDS in line for line in lines)


def strip_table(path, to):
    """A results file as an older version of the command wrote it: no table."""
    import ROOT

    shutil.copy(path, to)
    f = ROOT.TFile.Open(str(to), "UPDATE")
    f.Delete("inputs;*")
    f.Close()
    return to


@pytest.mark.parametrize("case,message", [
    ("overlapping inputs", "is also in"),
    ("the same file under another name", "(the same UUID"),
    ("a results file twice", "named more than once"),
    ("an event file", "not a results file of this command"),
    ("OUT is one of them", "is one of the results to merge"),
    ("OUT's temporary file is one of them", "its temporary file"),
    ("OUT is somebody's file", "exists and is none of the results to merge; --force replaces it"),
    ("a truncated results file", "damaged (the framework had to recover its records)"),
    ("no table", "holds no table of its inputs"),
])
def test_a_merge_that_would_be_wrong_is_refused(ROOT, runs, tmp_path, case, message):
    files, _, out, _ = runs
    target = tmp_path / "m.root"
    given = [out["first"], out["second"]]
    if case == "overlapping inputs":
        given = [out["first"], out["whole"]]
    elif case == "the same file under another name":
        copy = tmp_path / "copy-of-d.root"
        copy.write_bytes(files[4].read_bytes())
        fullstats(copy, "--threads", 2, "--output", tmp_path / "copy.root")
        given = [out["second"], tmp_path / "copy.root"]
    elif case == "a results file twice":
        given = [out["first"], out["first"]]
    elif case == "an event file":
        given = [out["first"], files[0]]
    elif case == "OUT is one of them":
        target = out["second"]
    elif case == "OUT's temporary file is one of them":
        given = [out["first"], tmp_path / "m.root.part"]  # OUT is written there before its rename
        given[1].write_bytes(out["second"].read_bytes())
    elif case == "OUT is somebody's file":
        target.write_text("my notes\n")
    elif case == "a truncated results file":
        data = out["first"].read_bytes()
        (tmp_path / "first.root").write_bytes(data[: len(data) - 100])  # every record but the last ones
        given = [tmp_path / "first.root", out["second"]]
    elif case == "no table":
        given = [strip_table(out["first"], tmp_path / "old.root"), out["second"]]
    before = {p: p.read_bytes() for p in [*given, target] if p.exists()}
    done = fullstats("--merge", target, *given, check=False)
    assert done.returncode == 1 and message in done.stderr and "nothing written" in done.stderr, done.stderr[-3000:]
    assert "Traceback" not in done.stderr and "truth e:" not in done.stdout
    assert {p: p.read_bytes() for p in before} == before
    assert target.exists() == (target in before) and set(tmp_path.glob("*.part")) <= set(before)


def retype_table(path, to):
    """A results file whose table holds a number where a name belongs: input, read as such."""
    import ROOT

    shutil.copy(path, to)
    f = ROOT.TFile.Open(str(to), "UPDATE")
    f.Delete("inputs;*")
    tree = ROOT.TTree("inputs", "")
    texts = {b: ROOT.std.string() for b in ("uuid", "status", "reason")}
    name, entries = np.zeros(1, dtype=np.int64), np.zeros(1, dtype=np.int64)
    tree.Branch("name", name, "name/L")
    tree.Branch("entries", entries, "entries/L")
    for b, text in texts.items():
        tree.Branch(b, text)
    tree.Fill()
    tree.Write()
    tree.ResetBranchAddresses()
    f.Close()
    return to


@pytest.mark.parametrize("case,message", [
    ("an event file", "not a results file of this command (no 'fullstats' record)"),
    ("a table of other types", "its table of inputs holds no text in name"),
    ("no such file", "no such file"),
    ("a text file", "not a results file of this command (not a ROOT file)"),
    ("no table", "holds no table of its inputs"),
    ("a truncated results file", "damaged (the framework had to recover its records)"),
])
def test_describe_of_what_is_no_results_file_says_so(runs, tmp_path, case, message):
    files, _, out, _ = runs
    path = {"an event file": files[0], "no such file": tmp_path / "none.root", "a text file": tmp_path / "notes.root",
            "no table": tmp_path / "old.root", "a truncated results file": tmp_path / "cut.root",
            "a table of other types": tmp_path / "retyped.root"}[case]
    if case == "a text file":
        path.write_text("my notes\n")
    elif case == "no table":
        strip_table(out["whole"], path)
    elif case == "a table of other types":
        retype_table(out["whole"], path)
    elif case == "a truncated results file":
        data = out["whole"].read_bytes()
        path.write_bytes(data[: len(data) - 100])  # every record but the last ones
    done = fullstats("--describe", path, check=False)
    assert done.returncode == 1 and done.stdout == "", done.stdout
    assert done.stderr.splitlines()[-1].startswith(f"fullstats: {path}: {message}"), done.stderr


@pytest.mark.parametrize("args", [["--describe", "r.root", "x.root"], ["--merge", "m.root", "a.root", "--threads", 2],
                                  ["--merge", "m.root", "a.root", "--checkpoint", "c"], ["--threads", 2]])
def test_modes_that_do_not_go_together_are_usage_errors(args):
    done = fullstats(*args, check=False)
    assert done.returncode == 2 and "fullstats: error:" in done.stderr, done.stderr


def test_hadd_adds_the_ratios_and_keeps_every_command_line(ROOT, runs, tmp_path):
    """Why the README points to --merge: hadd sums the counts and joins the tables, but adds the
    ratio histograms and keeps each command line as a cycle of its own."""
    import subprocess

    import uproot

    _, _, out, _ = runs
    hadd = root_exe().parent / "hadd"
    added = tmp_path / "hadd.root"
    subprocess.run([str(hadd), "-f", str(added), str(out["first"]), str(out["second"])], check=True,
                   capture_output=True, timeout=300)
    with uproot.open(added) as h, uproot.open(out["whole"]) as whole:
        assert {n: h[n].member("fVal") for n in COUNTS} == {n: whole[n].member("fVal") for n in COUNTS}
        assert h["inputs"].num_entries == whole["inputs"].num_entries
        assert (h["h_truth_e_all"].values() == whole["h_truth_e_all"].values()).all()
        assert not np.allclose(h["h_truth_e_ratio"].values(), whole["h_truth_e_ratio"].values())
        assert len([k for k in h.keys(cycle=True) if k.startswith("command_line;")]) == 2
