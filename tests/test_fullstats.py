"""The full-statistics command against vostrel, bin for bin: one sample single-threaded, several
samples under implicit MT, a local Dask cluster, malformed entries, and bad input."""

from __future__ import annotations

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import TOP, make_sample, write
from eventfile import Collection, Event, Track, changed_layout

sys.path.insert(0, str(TOP))
from fullstats import inputs  # noqa: E402

HISTOGRAMS = ("h_ndaughter_truth", "h_ndaughter_reco", "h_reco_m_truth", "h_reco_v_truth", "h_truth_e_all",
              "h_truth_e_match", "h_dtheta_theta")


def fullstats(*args, cwd=TOP, check=True):
    out = subprocess.run([sys.executable, "-m", "fullstats", *map(str, args)], cwd=cwd, capture_output=True,
                         text=True, timeout=600, env={**os.environ, "PYTHONPATH": str(TOP)})
    if check:
        assert out.returncode == 0, out.stderr[-3000:]
    return out


def contents(h):
    return np.array([h.GetBinContent(b) for b in range(h.GetNcells())])


def read_back(ROOT, path):
    f = ROOT.TFile.Open(str(path))
    hists = {}
    for name in HISTOGRAMS:
        h = f.Get(name)
        h.SetDirectory(ROOT.nullptr)
        hists[name] = h
    counts = {n: f.Get(n).GetVal() for n in ("truth_e", "reco_e", "entries", "files")}
    f.Close()
    return hists, counts


def summed_vostrel(vostrel, paths):
    """Bin contents and counts of vostrel runs over each file, added up."""
    total, truth, reco = {}, 0, 0
    for path in paths:
        run = vostrel(path)
        t, r = (int(x.split(":")[1]) for x in run.summary()[0].split(";"))
        truth, reco = truth + t, reco + r
        for name in HISTOGRAMS:
            total[name] = total.get(name, 0) + contents(run.hist(name))
    return total, truth, reco


def assert_same_bins(hists, expected):
    for name in HISTOGRAMS:
        assert hists[name].ClassName() in ("TH1D", "TH2D"), name
        assert (contents(hists[name]) == expected[name]).all(), name


@pytest.fixture(scope="module")
def samples(ROOT, tmp_path_factory):
    where = tmp_path_factory.mktemp("fullstats")
    paths = []
    for seed in (31, 32, 33):
        paths.append(where / f"sample-{seed}.root")
        make_sample(paths[-1], 150, seed)
    return paths


@pytest.fixture(scope="module")
def mt_run(samples, tmp_path_factory):
    out = tmp_path_factory.mktemp("mt") / "results.root"
    plots = out.parent / "plots"
    listing = out.parent / "files.txt"
    listing.write_text(f"# two of the samples\n{samples[1]}\n\n{samples[2]}\n")
    done = fullstats(samples[0], listing, "--threads", 4, "--output", out, "--plots", plots)
    return out, plots, done


def test_one_sample_single_threaded_equals_vostrel(ROOT, vostrel, sample_path, tmp_path):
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
    assert counts == {"truth_e": int(run.summary()[0].split()[2].rstrip(";")), "reco_e": int(run.summary()[0].split()[-1]),
                      "entries": 1000, "files": 1}


def test_several_samples_under_mt_equal_the_sum_of_vostrel_runs(ROOT, vostrel, samples, mt_run):
    out, plots, done = mt_run
    expected, truth, reco = summed_vostrel(vostrel, samples)
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, expected)
    assert done.stdout.splitlines()[-1] == f"truth e: {truth}; reco e: {reco}"
    assert counts == {"truth_e": truth, "reco_e": reco, "entries": 450, "files": 3}
    assert "matched" in done.stdout and "entries read" in done.stdout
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
        assert f["efficiency"].classname == "TEfficiency"
        flow = f["h_cutflow"]
        assert list(flow.axis().labels())[0] == "entries read" and flow.values()[0] == 450
        assert f["entries"].member("fVal") == 450 and f["files"].member("fVal") == 3


def python_alive(pid):
    import psutil

    try:
        p = psutil.Process(pid)
        return "python" in p.name() and p.status() != psutil.STATUS_ZOMBIE and " ".join(p.cmdline())
    except psutil.NoSuchProcess:
        return False


def test_local_dask_cluster_equals_the_mt_run(ROOT, samples, mt_run, tmp_path):
    import psutil

    out, scratch = tmp_path / "dask.root", tmp_path / "dask-scratch"
    before = set(psutil.pids())
    done = fullstats(*samples, "--dask-workers", 2, "--npartitions", 3, "--dask-scratch", scratch, "--output", out)
    assert scratch.is_dir()
    assert [python_alive(pid) for pid in set(psutil.pids()) - before if python_alive(pid)] == [], "no worker outlives"
    mt_hists, mt_counts = read_back(ROOT, mt_run[0])
    hists, counts = read_back(ROOT, out)
    assert_same_bins(hists, {n: contents(h) for n, h in mt_hists.items()})
    assert counts == mt_counts
    assert done.stdout.splitlines()[-1] == mt_run[2].stdout.splitlines()[-1]
    assert "Completed" not in done.stdout, "no progress bar on standard output"


def test_malformed_entries_are_skipped_counted_and_agree_with_vostrel(ROOT, vostrel, tmp_path):
    def e(start=(100, 0, 500, 0), energy=1.0):
        return Track(11, 0, start, (0.0, 0.0, 1.0, energy), (1,))

    events = [Event([e()], [e()]), Event(Collection([e(), e()], daughters=[()]), [e()]),
              Event([e()], Collection([e(), e()], daughters=[()])), Event([e((5, 0, 0, 0))], Collection([e()], daughters=[])),
              Event(Collection([e()], count=40000, daughters=[()]), [e()]), Event([e(energy=2.0)], [e(energy=2.1)])]
    path = write(tmp_path / "odd.root", events)
    out = tmp_path / "odd-results.root"
    done = fullstats(path, "--threads", 2, "--output", out)
    run = vostrel(path)
    hists, _ = read_back(ROOT, out)
    assert_same_bins(hists, {n: contents(run.hist(n)) for n in HISTOGRAMS})
    assert done.stdout.splitlines()[-1] == run.summary()[0]
    lines = {line.rsplit(None, 1)[0].strip(): int(line.split()[-1]) for line in done.stdout.splitlines()[1:-1]}
    assert lines["skipped: a track count beyond its arrays"] == 1
    assert lines["skipped: fewer truth daughters lists than tracks"] == 1
    assert lines["skipped: fewer reco daughters lists than tracks"] == 1


def test_bad_file_among_good_ones_stops_before_any_event(samples, tmp_path):
    bad = write(tmp_path / "bad.root", [Event()], layout=changed_layout(reco_pdg={"leaf": "D"}))
    out, plots = tmp_path / "results.root", tmp_path / "plots"
    done = fullstats(samples[0], bad, samples[1], "--threads", 2, "--output", out, "--plots", plots, check=False)
    assert done.returncode == 1
    assert f'{bad}: branch "reco_pdg" holds Double_t' in done.stderr
    assert "nothing written" in done.stderr and "truth e:" not in done.stdout
    assert not out.exists() and not plots.exists() and not list(tmp_path.glob("*.part"))


@pytest.mark.parametrize("args,message", [
    (["{d}/none-*.root"], "no file matches the pattern"),
    (["{d}/a.root", "{d}/./a.root"], "named more than once"),
    (["{d}/empty.txt"], "the list names no file"),
])
def test_input_names_that_cannot_be_used(tmp_path, args, message):
    (tmp_path / "a.root").write_bytes(b"")
    (tmp_path / "empty.txt").write_text("# nothing\n\n")
    with pytest.raises(inputs.InputError, match=message):
        inputs.expand([a.format(d=tmp_path) for a in args])


def test_input_names_expand_in_order(tmp_path):
    for name in ("b.root", "a.root", "c.root"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "more.list").write_text(f"{tmp_path / 'c.root'}\n")
    got = inputs.expand([f"{tmp_path}/[ab].root", str(tmp_path / "more.list"), "root://server//store/x.root"])
    assert got == [str(tmp_path / "a.root"), str(tmp_path / "b.root"), str(tmp_path / "c.root"),
                   "root://server//store/x.root"]
