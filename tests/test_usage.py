"""What a user gets wrong first, said at once and by its real cause: every bad input of a run in one
go, an option before any input is read, a long option spelt short, a results file merged twice."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from eventfile import Event, changed_layout
from support.files import write
from support.places import TOP
from support.runs import ENV, fullstats


def test_every_bad_input_is_named_with_its_cause_in_one_go(ROOT, sample_path, tmp_path):
    (tmp_path / "text.root").write_text("not a ROOT file at all\n")
    for name, folder in (("empty.root", None), ("no-tree.root", "qorselection")):
        f = ROOT.TFile(str(tmp_path / name), "RECREATE")
        if folder:
            f.mkdir(folder)
        f.Close()
    write(tmp_path / "layout.root", [Event()], layout=changed_layout(reco_pdg={"leaf": "D"}))
    (tmp_path / "folder").mkdir()
    os.mkfifo(tmp_path / "pipe.root")
    (tmp_path / "names.lst").write_text(f"{sample_path}\n")  # a list, but not by its name
    fullstats(sample_path, "--entries", 5, "--output", tmp_path / "results.root")
    expected = {  # input as given: its line
        "{d}/text.root": "{d}/text.root: not a ROOT file",
        "{d}/empty.root": '{d}/empty.root: no directory "qorselection"',
        "{d}/no-tree.root": '{d}/no-tree.root: no tree "qorselection/T_PFDump"',
        "{d}/layout.root": '{d}/layout.root: layout: branch "reco_pdg" holds Double_t',
        "{d}/gone.root": "{d}/gone.root: no such file",
        "{d}/folder": "{d}/folder: a folder, not a file: name its files, or a quoted pattern such as '{d}/folder/*.root'",
        "{d}/pipe.root": "{d}/pipe.root: not a regular file (a pipe, a socket or a device)",
        "{d}/names.lst": "{d}/names.lst: not a ROOT file (a list of files is read as one when its name ends in .txt or .list)",
        "{d}/results.root": "{d}/results.root: a results file of this command, not events: add results files up with "
                            "--merge, or see what one holds with --describe",
        "{d}/none-*.root": "{d}/none-*.root: no file matches the pattern",
        "{d}/./text.root": "{d}/text.root: named more than once",
    }
    out, kept = tmp_path / "r.root", tmp_path / "run.ckpt"
    done = fullstats(sample_path, *(a.format(d=tmp_path) for a in expected), "--threads", 2, "--output", out,
                     "--checkpoint", kept, check=False)
    assert done.returncode == 1 and "truth e:" not in done.stdout, done.stderr[-3000:]
    assert not out.exists() and not kept.exists(), "nothing written"
    said = [line for line in done.stderr.splitlines() if line.startswith("fullstats: ")]
    for line in expected.values():
        assert sum(s.startswith(f"fullstats: {line.format(d=tmp_path)}") for s in said) == 1, (line, said)
    assert len(said) == len(expected) and said[-1].endswith("; nothing written"), said


@pytest.mark.parametrize("vary,why", [
    ("tight=xx:0.2", '"xx:0.2" is no KEY:VALUE'),
    ("tight=x:0.25,y", '"y" is no KEY:VALUE'),
    ("tight=x_low:0", "its box must lie within the nominal one"),
])
def test_a_bad_variation_is_refused_before_any_input_is_read(tmp_path, vary, why):
    (tmp_path / "text.root").write_text("not a ROOT file at all\n")
    done = fullstats(tmp_path / "text.root", "--vary", vary, "--output", tmp_path / "r.root", check=False)
    assert done.returncode == 2, done.stderr[-3000:]  # a usage error, as --help gives it
    assert done.stderr.strip().splitlines()[-1].startswith(f"fullstats: --vary {vary}: {why}"), done.stderr[-3000:]
    assert "text.root" not in done.stderr, "the inputs were read first"


@pytest.mark.parametrize("command", [
    [sys.executable, "-m", "fullstats", "x.root", "--skip-bad-file"],
    [sys.executable, "-m", "fullstats", "x.root", "--out", "r.root"],
    [sys.executable, "-m", "figures", "x.root", "--output", "out/figures", "--edge", "0,1"],
    [sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--event", "10", "--output", "out/x.root"],
])
def test_a_long_option_is_never_taken_from_its_beginning(command, tmp_path):
    done = subprocess.run(command, cwd=tmp_path, env=ENV, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and "unrecognized arguments: " in done.stderr, done.stderr
    assert list(tmp_path.iterdir()) == []


def test_a_results_file_merged_twice_is_named(tmp_path):
    (tmp_path / "half.root").write_bytes(b"")
    done = fullstats("--merge", tmp_path / "all.root", tmp_path / "half.root", f"{tmp_path}/./half.root",
                     check=False)
    assert done.returncode == 1 and not (tmp_path / "all.root").exists()
    assert done.stderr.strip().splitlines()[-1] == (
        f"fullstats: {tmp_path}/./half.root: named more than once (as {tmp_path}/half.root); nothing written")


@pytest.mark.parametrize("kept", [(), ("--output", "r.root"), ("--output", "r.root", "--plots", "plots")])
def test_the_report_gives_the_efficiency_and_what_was_written(ROOT, sample_path, tmp_path, kept):
    done = fullstats(sample_path, "--entries", 400, *kept, cwd=tmp_path)
    lines = done.stdout.splitlines()
    rows = {line.strip().rpartition(" ")[0].strip(): int(line.split()[-1]) for line in lines
            if line.startswith("  ") and line.split()[-1].isdigit()}
    matched, truth = rows["matched"], rows["truth electron of positive energy"]
    low = ROOT.TEfficiency.ClopperPearson(truth, matched, 0.683, False)
    high = ROOT.TEfficiency.ClopperPearson(truth, matched, 0.683, True)
    assert lines[-2] == (f"efficiency: {matched} matched of {truth} = {matched / truth:.4f} "
                         f"(68.3% interval {low:.4f} to {high:.4f})")
    written = dict(zip(kept[::2], kept[1::2]))
    assert done.stderr.splitlines()[-1] == (
        "fullstats: written: nothing (--output FILE keeps the results, --plots DIR the canvases)" if not kept
        else "fullstats: written: " + "; ".join(f"{what} {written[option]}" for what, option in
                                                (("results", "--output"), ("plots", "--plots")) if option in written))
    assert lines[-1] == f"truth e: {truth}; reco e: {rows['reco electron of positive energy']}"
