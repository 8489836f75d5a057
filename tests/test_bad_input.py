"""Malformed input files: a clear message, no crash, no access outside the buffers, the tree left
unbound, and a later call on a good file unaffected."""

import math

import pytest

from eventfile import Collection, Event, Track, changed_layout, default_layout
from support.cases import NAN
from support.files import corrupt_basket, retouch, write

GOOD = Event([Track(11, 0, (100, 0, 500, 0), (0, 0, 1, 1.0))], [Track(11, 0, (100, 0.2, 500.3, 0), (0, 0.01, 1, 1.1))])
BRANCHES = [branch.name for branch in default_layout()]


@pytest.fixture
def good_file(tmp_path):
    return write(tmp_path / "good.root", [GOOD] * 4)


def unbound(run):
    return all(not b.GetAddress() for b in run.tree().GetListOfBranches())


def assert_refused(vostrel, run, phrase, good_file):
    assert "Error in <vostrel>" in run.err and phrase in run.err, run.err
    assert run.lines == [] and run.summary() == []
    assert vostrel(good_file).summary() == ["truth e: 4; reco e: 4"]


@pytest.mark.parametrize("branch", BRANCHES)
def test_each_missing_branch_is_named(vostrel, tmp_path, good_file, branch):
    path = write(tmp_path / "missing.root", [GOOD], layout=changed_layout(**{branch: None}))
    assert_refused(vostrel, vostrel(path), f'has no branch "{branch}"', good_file)


def variable(count_leaf="truth_Ntrack", **more):
    return changed_layout(truth_pdg={"rows": count_leaf}, truth_startXYZT={"rows": count_leaf}, **more)


@pytest.mark.parametrize("layout,phrase", [
    (changed_layout(reco_Ntrack={"leaf": "F"}), '"reco_Ntrack" holds Float_t'),
    (changed_layout(truth_pdg={"leaf": "F"}), '"truth_pdg" holds Float_t'),
    (changed_layout(truth_startXYZT={"leaf": "D"}), '"truth_startXYZT" holds Double_t'),
    (changed_layout(reco_daughters={"leaf": "vector<int>"}), '"reco_daughters" holds vector<int>'),
    (changed_layout(reco_mother={"rows": 40000}), "more rows than the capacity"),
    (changed_layout(reco_startMomentum={"rows": 40000}), "more rows than the capacity"),
    (changed_layout(reco_pdg={"rows": "truth_Ntrack"}), "counted by another leaf"),
])
def test_wrong_type_or_shape_is_refused(vostrel, tmp_path, good_file, layout, phrase):
    path = write(tmp_path / "odd.root", [GOOD], layout=layout)
    assert_refused(vostrel, vostrel(path), phrase, good_file)


CRAFTED = [  # branch, leaf property as stored in the file, phrase in the error
    # the framework adds a leaf's offset to the buffer address: wrong counts, writes far outside
    # the buffers, a corrupted heap
    ("reco_Ntrack", {"offset": 4}, 'branch "reco_Ntrack" has leaf offset 4, expected 0'),
    ("truth_pdg", {"offset": 4096}, 'branch "truth_pdg" has leaf offset 4096, expected 0'),
    ("truth_startMomentum", {"offset": 10_000_000}, "leaf offset 10000000, expected 0"),
    ("reco_mother", {"offset": -64}, 'branch "reco_mother" has leaf offset -64, expected 0'),
    ("truth_daughters", {"offset": 64}, 'branch "truth_daughters" has leaf offset 64, expected 0'),
    ("truth_pdg", {"len_type": 8}, 'branch "truth_pdg" has 8-byte values, expected 4'),
    ("reco_startXYZT", {"len_type": 2}, 'branch "reco_startXYZT" has 2-byte values, expected 4'),
    ("reco_startXYZT", {"length": 160000}, '"reco_startXYZT" holds Float_t reco_startXYZT[30000][4], expected '
                                          "Float_t[30000][4] (wrong shape)"),
    ("truth_Ntrack", {"length": 4}, '"truth_Ntrack" holds Int_t truth_Ntrack, expected Int_t (not a single number)'),
    ("reco_pdg", {"extra_leaf": True}, 'branch "reco_pdg" has 2 leaves, expected one'),
    # the framework ends the process on a basket buffer of negative size
    ("truth_pdg", {"basket_size": -1}, 'branch "truth_pdg" has basket size -1'),
    ("reco_daughters", {"basket_size": 0}, 'branch "reco_daughters" has basket size 0'),
]


@pytest.mark.parametrize("branch,leaf,phrase", CRAFTED)
def test_crafted_leaf_is_refused_before_any_binding(vostrel, tmp_path, good_file, branch, leaf, phrase):
    path = retouch(write(tmp_path / "crafted.root", [GOOD] * 3), branch, **leaf)
    run = vostrel(path)
    assert run.err.count("Error in <vostrel>") == 1
    assert_refused(vostrel, run, phrase, good_file)


@pytest.mark.parametrize("maximum,phrase", [(40000, "its count reaches 40000, beyond the capacity"),
                                            (-1, "its count's recorded maximum is -1")])
def test_crafted_count_maximum_is_refused(vostrel, tmp_path, good_file, maximum, phrase):
    path = retouch(write(tmp_path / "crafted.root", [GOOD] * 3, layout=variable()), "truth_Ntrack", maximum=maximum)
    assert_refused(vostrel, vostrel(path), phrase, good_file)


def test_variable_length_arrays_that_can_exceed_the_capacity(vostrel, tmp_path, good_file):
    big = Event(Collection([GOOD.truth[0]], count=30001, daughters=[()] * 30001), [])
    path = write(tmp_path / "var.root", [GOOD, big], layout=variable())
    assert_refused(vostrel, vostrel(path), "its count reaches 30001, beyond the capacity", good_file)


def test_variable_length_arrays_within_the_capacity_are_read(vostrel, tmp_path):
    full = Event(Collection([GOOD.truth[0]] * 30000), [])
    run = vostrel(write(tmp_path / "var.root", [GOOD, full, GOOD], layout=variable()))
    assert run.summary() == ["truth e: 3; reco e: 2"]
    assert run.hist("h_ndaughter_truth").GetEntries() == 30002


def test_smaller_fixed_capacity_bounds_the_counts(vostrel, tmp_path):
    """Arrays of 100 rows: a count of 101 would read rows no entry filled."""
    layout = changed_layout(**{n: {"rows": 100} for n in ("reco_pdg", "reco_mother", "reco_startXYZT",
                                                         "reco_startMomentum")})
    over = Event([GOOD.truth[0]], Collection(GOOD.reco * 101))
    run = vostrel(write(tmp_path / "small.root", [GOOD, over], layout=layout))
    assert "entry 1: reco_Ntrack is 101, more than the 100 tracks its arrays hold; entry skipped" in run.err
    assert run.summary() == ["truth e: 1; reco e: 1"]


OUTSIDE = Event([Track(11, 0, (5, 0, 500, 0), (0, 0, 1, 1.0))], GOOD.reco)


@pytest.mark.parametrize("branch,event,message,truth_scans", [
    ("truth_startMomentum", GOOD, "entry 3 could not be read; skipped", 5),
    ("truth_pdg", GOOD, "entry 3 could not be read; skipped", 5),
    ("reco_startXYZT", GOOD, "entry 3: the reco collection could not be read; entry skipped", 5),
    # outside the box the reco arrays are never read, so their damage goes unnoticed and harmless
    ("reco_startXYZT", OUTSIDE, None, 6),
])
def test_unreadable_entry_reported_and_not_analysed(vostrel, tmp_path, branch, event, message, truth_scans):
    path = write(tmp_path / "corrupt.root", [GOOD] * 3 + [event] + [GOOD] * 2)
    corrupt_basket(path, branch, 3)
    run = vostrel(path)
    if message:
        assert message in run.err
    else:
        assert "could not be read" not in run.err
    assert run.summary() == ["truth e: 5; reco e: 5"]
    assert run.hist("h_ndaughter_truth").GetEntries() == truth_scans
    assert unbound(run)


def test_empty_variable_length_entries_read_as_no_tracks(vostrel, tmp_path):
    path = write(tmp_path / "var0.root", [Event([], []), GOOD, Event(GOOD.truth, [])],
                 layout=variable(reco_pdg={"rows": "reco_Ntrack"}, reco_startMomentum={"rows": "reco_Ntrack"}))
    run = vostrel(path)
    assert "could not be read" not in run.err
    assert run.summary() == ["truth e: 2; reco e: 1"]


@pytest.mark.parametrize("cut", [0.5, 0.9, 0.02])
def test_truncated_file(vostrel, tmp_path, good_file, cut):
    path = write(tmp_path / "cut.root", [GOOD] * 10)
    data = path.read_bytes()
    path.write_bytes(data[: int(len(data) * cut)])
    run = vostrel(path)
    assert "Error in <" in run.err
    if run.summary():  # the header still opened: every lost entry is named
        n = int(run.summary()[0].split(";")[0].split(":")[1])
        assert run.err.count("could not be read; skipped") == 10 - n
    assert vostrel(good_file).summary() == ["truth e: 4; reco e: 4"]


def track(start, momentum, pdg=11):
    return Track(pdg, 0, start, momentum)


INF = math.inf
IN = (100, 0, 500, 0)
NUMERIC = [  # event, adds to (truth count, reco count, matched)
    (Event([track((NAN, 0, 500, 0), (0, 0, 1, 1))], [track(IN, (0, 0, 1, 1))]), (0, 0, 0)),
    (Event([track((100, INF, 500, 0), (0, 0, 1, 1))], [track(IN, (0, 0, 1, 1))]), (0, 0, 0)),
    (Event([track(IN, (0, 0, 1, INF))], [track(IN, (0, 0, 1, 1))]), (1, 1, 1)),
    (Event([track(IN, (0, 0, 1, 1))], [track((NAN, NAN, NAN, NAN), (NAN, NAN, NAN, NAN))]), (1, 0, 1)),
    # both polar angles pi/2, azimuths -pi/4 and pi/4: rejected on the azimuth
    (Event([track(IN, (INF, -INF, 0, 1))], [track(IN, (INF, INF, 0, 1))]), (1, 1, 0)),
    # never selected, so the truth vertex stays at 0, outside the box
    (Event([track(IN, (0, 0, 1, -INF))], [track(IN, (0, 0, 1, 1))]), (0, 0, 0)),
]


def test_nan_and_infinite_values_follow_the_comparison_rules(vostrel, tmp_path):
    run = vostrel(write(tmp_path / "nan.root", [e for e, _ in NUMERIC]))
    truth, reco, matched = (sum(x) for x in zip(*(n for _, n in NUMERIC)))
    assert run.summary() == [f"truth e: {truth}; reco e: {reco}"]
    assert run.hist("h_truth_e_match").GetEntries() == matched
    assert unbound(run)


def test_branch_with_another_number_of_entries_is_refused(ROOT, vostrel, tmp_path, good_file):
    path = write(tmp_path / "uneven.root", [GOOD] * 3)
    f = ROOT.TFile.Open(str(path), "UPDATE")
    tree = f.Get("qorselection/T_PFDump")
    tree.GetBranch("reco_mother").Fill()  # one entry more than the tree
    f.Get("qorselection").cd()
    tree.Write("", ROOT.TObject.kOverwrite)
    f.Close()
    assert_refused(vostrel, vostrel(path), 'branch "reco_mother" holds 4 entries, the tree 3', good_file)
