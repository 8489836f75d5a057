"""The toy-MC generator writes the analysis' input layout, deterministically, with plausible physics."""

import subprocess
import sys
import time

import numpy as np
import pytest
import uproot

from support.files import make_sample
from support.places import TOP
from support.processes import ctrl_c_of_the_group

BRANCHES = [  # name, leaf type, leaf title (the extents) or class
    ("Ntrack", "Int_t", "{p}_Ntrack"),
    ("pdg", "Int_t", "{p}_pdg[30000]"),
    ("mother", "Int_t", "{p}_mother[30000]"),
    ("startXYZT", "Float_t", "{p}_startXYZT[30000][4]"),
    ("startMomentum", "Float_t", "{p}_startMomentum[30000][4]"),
    ("daughters", None, "vector<vector<int> >"),
]
LAYOUT = [(f"{p}_{q}", t, title.format(p=p)) for p in ("truth", "reco") for q, t, title in BRANCHES]
FIDUCIAL_LOW, FIDUCIAL_HIGH = np.array([23, -93, 23]), np.array([233, 93, 1014])


@pytest.fixture(scope="module")
def small_sample(ROOT, tmp_path_factory):
    path = tmp_path_factory.mktemp("sample") / "small.root"
    make_sample(path, 40, 7)
    return path


def test_layout_read_back_with_root(ROOT, small_sample):
    f = ROOT.TFile.Open(str(small_sample))
    d = f.Get("qorselection")
    assert d.InheritsFrom("TDirectory")
    tree = d.Get("T_PFDump")
    assert tree.InheritsFrom("TTree") and tree.GetEntries() == 40
    assert [b.GetName() for b in tree.GetListOfBranches()] == [name for name, _, _ in LAYOUT]
    for name, leaf_type, shape in LAYOUT:
        branch = tree.GetBranch(name)
        if leaf_type is None:
            assert branch.GetClassName() == shape, name
        else:
            leaf = branch.GetLeaf(name)
            assert (leaf.GetTypeName(), leaf.GetTitle()) == (leaf_type, shape), name
            assert not leaf.GetLeafCount(), f"{name} has a fixed extent"
    f.Close()


def read(path, prefix):
    """The collection's branches, each event's rows cut to its count, and whether the rows past the
    count are empty: a branch holds 30000 rows an event, and read whole the demo's sample took 2.4 GB."""
    t = uproot.open(path)["qorselection/T_PFDump"]
    fixed = [q for q, _, _ in BRANCHES if q not in ("Ntrack", "daughters")]
    c = {q: [] for q in fixed} | {"tail_empty": []}
    for batch in t.iterate([f"{prefix}_{q}" for q in ["Ntrack", *fixed]], step_size=100, library="np"):
        counts = batch[f"{prefix}_Ntrack"]
        for q in fixed:
            c[q] += [r[:n].copy() for r, n in zip(batch[f"{prefix}_{q}"], counts)]  # not a view: the batch goes
        c["tail_empty"] += [not r[n:].any() for r, n in zip(batch[f"{prefix}_pdg"], counts)]
    c["Ntrack"] = t[f"{prefix}_Ntrack"].array(library="np")
    c["daughters"] = t[f"{prefix}_daughters"].array(library="ak")
    return c


def same_rows(a, b) -> bool:
    return len(a) == len(b) and all(np.array_equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("prefix", ["truth", "reco"])
def test_daughters_lists_agree_with_counts_and_mothers(small_sample, prefix):
    c = read(small_sample, prefix)
    for i, n in enumerate(c["Ntrack"]):
        lists = c["daughters"][i].tolist()
        assert len(lists) == n
        mothers = c["mother"][i][:n]
        # track numbers are 1-based; mother 0 means none
        for k, kids in enumerate(lists, start=1):
            assert all(mothers[d - 1] == k for d in kids)
        assert sorted(d for kids in lists for d in kids) == [k for k, m in enumerate(mothers, start=1) if m]
        assert c["tail_empty"][i], "rows past the count stay empty"


def test_same_seed_same_file_content(tmp_path):
    make_sample(tmp_path / "a.root", 25, 11)
    make_sample(tmp_path / "b.root", 25, 11)
    make_sample(tmp_path / "c.root", 25, 12)
    a, b, c = (read(tmp_path / f"{x}.root", "reco") for x in "abc")
    assert all(same_rows(a[q], b[q]) for q in ("Ntrack", "pdg", "startXYZT", "startMomentum"))
    assert not same_rows(a["startMomentum"], c["startMomentum"])


def primary_electrons(c):
    """Per event: number of primary electrons and the index of the most energetic one."""
    rows = []
    for i, n in enumerate(c["Ntrack"]):
        sel = np.flatnonzero((c["pdg"][i][:n] == 11) & (c["mother"][i][:n] == 0))
        best = sel[np.argmax(c["startMomentum"][i][sel, 3])] if len(sel) else -1
        rows.append((len(sel), best))
    return rows


def test_toy_mc_is_physically_plausible(sample_path):
    truth, reco = read(sample_path, "truth"), read(sample_path, "reco")
    prim = primary_electrons(truth)
    counts = np.array([n for n, _ in prim])
    assert 0.8 < np.mean(counts == 1) < 0.95 and np.mean(counts == 0) > 0.02 and np.mean(counts == 2) > 0.02

    with_e = [(i, k) for i, (_, k) in enumerate(prim) if k >= 0]
    vtx = np.array([truth["startXYZT"][i][k][:3] for i, k in with_e])
    energy = np.array([truth["startMomentum"][i][k][3] for i, k in with_e])
    inside = np.all((vtx > FIDUCIAL_LOW) & (vtx < FIDUCIAL_HIGH), axis=1)
    assert 0.5 < inside.mean() < 0.95, "a share of vertices falls outside the fiducial box"
    assert energy.min() >= 0 and energy.max() <= 4 and np.median(energy) > 1

    secondaries = np.concatenate([truth["pdg"][i][:n][truth["mother"][i][:n] != 0]
                                  for i, n in enumerate(truth["Ntrack"])])
    assert {22, -11, 11, 2212, 211} <= set(secondaries.tolist())

    # reco electrons: resolution and bias of the vertex, efficiency rising with energy
    found, shifts = [], []
    for (i, k), e in zip(with_e, energy):
        n = reco["Ntrack"][i]
        sel = np.flatnonzero((reco["pdg"][i][:n] == 11) & (reco["mother"][i][:n] == 0))
        close = [j for j in sel if np.all(np.abs(reco["startXYZT"][i][j][:3] - truth["startXYZT"][i][k][:3]) < 2)]
        found.append(bool(close))
        if close:
            shifts.append(reco["startXYZT"][i][close[0]][:3] - truth["startXYZT"][i][k][:3])
    found, shifts = np.array(found), np.array(shifts)
    assert found[energy < 0.3].mean() < 0.6 < 0.85 < found[energy > 2].mean()
    assert abs(np.median(shifts[:, 0]) + 0.1) < 0.05 and 0.2 < np.std(shifts[:, 1]) < 0.45


@pytest.mark.parametrize("args,message", [
    (["--events", "-1", "--output", "{tmp}/x.root"], "--events must not be negative"),
    (["--events", "2", "--output", "{tmp}/missing/x.root"], "make_sample:"),
])
def test_generator_refuses_bad_arguments(tmp_path, args, message):
    out = subprocess.run([sys.executable, str(TOP / "samplegen" / "make_sample.py"),
                          *[a.format(tmp=tmp_path) for a in args]], capture_output=True, text=True)
    assert out.returncode != 0 and message in out.stderr
    assert not list(tmp_path.rglob("*.root*"))


def test_clusters_of_100_entries_for_parallel_readers(ROOT, tmp_path):
    path = tmp_path / "clusters.root"
    make_sample(path, 250, 3)
    assert list(uproot.open(path)["qorselection/T_PFDump"].common_entry_offsets()) == [0, 100, 200, 250]


def test_one_cycle_of_the_tree_however_many_events(tmp_path):
    """Beyond 300 MB the framework autosaves a tree: the file held the autosave beside the whole."""
    path = tmp_path / "s300.root"
    make_sample(path, 300, 5)
    with uproot.open(path) as f:
        assert f["qorselection"].keys(cycle=True) == ["T_PFDump;1"]
        assert f["qorselection/T_PFDump"].num_entries == 300


def test_ctrl_c_of_the_generator_leaves_nothing_and_says_one_line(tmp_path):
    """As a terminal's Ctrl-C does: SIGINT to the whole process group, while the file is written."""
    out = tmp_path / "big.root"
    part = tmp_path / "big.root.part"
    seen = []  # when the file being written first showed: half a second later, the signal

    def ready():
        if not seen and part.exists():
            seen.append(time.monotonic())
        return bool(seen) and time.monotonic() - seen[0] > 0.5

    code, err = ctrl_c_of_the_group([sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", "1500",
                                     "--output", str(out)], ready)
    said = [line for line in err.splitlines() if line.startswith("make_sample")]
    assert code == 130 and said == [f"make_sample: interrupted; {out} not written"], err
    assert "Traceback" not in err and list(tmp_path.iterdir()) == []
