"""The module's chunk analysis in this process: the same road as vostrel on every malformed
entry, a chunk that cannot be read at all, and its results' byte form."""

import ctypes

import pytest

from eventfile import Event, changed_layout
from support.cases import BAD, OUTSIDE, RECO, electron, photon, write_bad
from support.files import make_sample, write
from support.runs import HISTOGRAMS, contents


@pytest.mark.parametrize("name", list(BAD))
def test_chunks_of_a_file_with_a_bad_entry_add_up_to_vostrel(module, vostrel, tmp_path, name):
    message, row = BAD[name][3:]
    path = write_bad(tmp_path / "with.root", name)
    total = module.vostrel_impl.ChunkResult()
    module.vostrel_impl.start_chunk_result(total)
    for first, last in ((0, 2), (2, 3), (3, 6)):
        part = module.vostrel_impl.ChunkResult()
        module.vostrel_impl.analyse_chunk(str(path), first, last, part)
        assert not part.failure
        module.vostrel_impl.merge_chunk(total, part)
    run = vostrel(path)
    assert [str(m.second) for m in total.messages] == [message]
    assert f"truth e: {total.cuts[module.vostrel_impl.kCutTruthE]}; reco e: {total.cuts[module.vostrel_impl.kCutRecoE]}" == run.summary()[0]
    assert total.cuts[module.vostrel_impl.kCutRead] == 6
    skipped = {k: total.cuts[k] for k in range(module.vostrel_impl.kCutUnreadable, module.vostrel_impl.kCutInBox)}
    assert skipped == {k: int(k == getattr(module.vostrel_impl, row)) for k in skipped}, "counted in its own skip row"
    module_seven = [h for h in total.histograms if h.GetName() in HISTOGRAMS]  # then the study's
    for h in module_seven:
        assert h.ClassName() in ("TH1D", "TH2D")
        assert (contents(h) == contents(run.hist(h.GetName()))).all(), h.GetName()
        assert h.GetEntries() == run.hist(h.GetName()).GetEntries()
    assert [h.GetName() for h in module_seven] == list(HISTOGRAMS), "the seven first, in booking order"


def stats(h):
    """The sums that a histogram's mean and width come from."""
    sums = (ctypes.c_double * 13)()
    h.GetStats(sums)
    return list(sums)[:4]


def test_daughters_counts_are_those_of_a_fill_per_track(module, vostrel, tmp_path):
    """The scans tally the tracks by their number of daughters and add each number to its bin once:
    the bins, the entries and the statistics are those of a fill per track, numbers beyond the
    last bin included, in a chunk's histograms as in vostrel's."""
    numbers = [0, 1, 1, 7, 99, 100, 250]
    events = [Event([electron(daughters=tuple(range(n))) for n in numbers], [RECO, photon()]),
              Event([electron(OUTSIDE, daughters=(1, 2, 3)), photon()], [RECO])]  # its reco is not scanned
    path = write(tmp_path / "daughters.root", events)
    wanted = {"h_ndaughter_truth": numbers + [3, 2], "h_ndaughter_reco": [len(RECO.daughters), 2]}
    chunk = module.vostrel_impl.ChunkResult()
    module.vostrel_impl.analyse_chunk(str(path), 0, len(events), chunk)
    assert not chunk.failure
    run = vostrel(path)
    for name, per_track in wanted.items():
        reference = module.TH1D(f"{name}_reference", "", 100, -0.5, 99.5)
        reference.SetDirectory(module.nullptr)
        for n in per_track:
            reference.Fill(n)
        for h in (next(h for h in chunk.histograms if h.GetName() == name), run.hist(name)):
            assert (contents(h) == contents(reference)).all(), name
            assert h.GetEntries() == reference.GetEntries(), name
            assert stats(h) == stats(reference), name


@pytest.mark.parametrize("case,why", [("shrunk", "fewer than 150"), ("vanished", "cannot be opened"),
                                      ("not events", "layout")])
def test_a_chunk_that_cannot_be_read_counts_nothing(module, tmp_path, case, why):
    """A file replaced or removed after the check: its chunk fails beyond an entry."""
    path = tmp_path / "f.root"
    if case == "shrunk":
        make_sample(path, 20, 5)
    elif case == "not events":
        write(path, [Event()], layout=changed_layout(truth_pdg={"leaf": "D"}))
    r = module.vostrel_impl.ChunkResult()
    module.vostrel_impl.analyse_chunk(str(path), 0, 150 if case == "shrunk" else 1, r)
    assert why in str(r.failure)
    assert all(r.cuts[k] == 0 for k in range(module.vostrel_impl.kCutCount)), "nothing of the chunk counts"


@pytest.mark.parametrize("change", ["grown", "cut short"])
def test_a_file_that_changes_between_two_chunks_of_one_reader_fails_the_second(module, tmp_path, change):
    """A reader keeps its handle from chunk to chunk; the sizes it trusts were checked against the
    file as it was opened, so a file written to since is named, not read on."""
    path = make_sample(tmp_path / "f.root", 40, 5) and tmp_path / "f.root"
    reader = module.vostrel_impl.ChunkReader()
    first = module.vostrel_impl.ChunkResult()
    module.vostrel_impl.analyse_chunk(reader, str(path), 0, 20, first)
    assert not first.failure and first.cuts[module.vostrel_impl.kCutRead] == 20
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.truncate(size + 4096 if change == "grown" else size - 4096)
    second = module.vostrel_impl.ChunkResult()
    module.vostrel_impl.analyse_chunk(reader, str(path), 20, 40, second)
    now = path.stat().st_size
    assert str(second.failure) == f"the file changed while it was read ({size} bytes when opened, now {now})"
    assert all(second.cuts[k] == 0 for k in range(module.vostrel_impl.kCutCount)), "nothing of the chunk counts"


def test_chunk_results_survive_the_wire_and_refuse_damaged_bytes(module, sample_path):
    ROOT = module
    r = ROOT.vostrel_impl.ChunkResult()
    ROOT.vostrel_impl.analyse_chunk(str(sample_path), 100, 300, r)
    data = ROOT.vostrel_impl.chunk_to_bytes(r)
    view = data.data()
    view.reshape((data.size(),))
    raw = bytes(memoryview(view))
    back = ROOT.vostrel_impl.ChunkResult()
    assert ROOT.vostrel_impl.chunk_from_bytes(raw, len(raw), back)
    assert [back.cuts[k] for k in range(ROOT.vostrel_impl.kCutCount)] == [r.cuts[k] for k in range(ROOT.vostrel_impl.kCutCount)]
    for a, b in zip(r.histograms, back.histograms):
        assert (contents(a) == contents(b)).all() and a.GetMean() == b.GetMean() and a.GetEntries() == b.GetEntries()
    for broken in (raw[:-1], raw + b"x", b"vostrel0" + raw[8:], raw[:100]):
        assert not ROOT.vostrel_impl.chunk_from_bytes(broken, len(broken), ROOT.vostrel_impl.ChunkResult())


@pytest.mark.parametrize("content", ["no tree", "other layout", "not ROOT"])
def test_the_input_check_leaves_no_file_open_and_a_users_own_handle_alone(module, tmp_path, content):
    ROOT = module
    path = tmp_path / "refused.root"
    if content == "no tree":
        f = ROOT.TFile.Open(str(path), "RECREATE")
        ROOT.TNamed("other", "thing").Write()
        f.Close()
    elif content == "other layout":
        write(path, [Event()], layout=changed_layout(truth_pdg={"leaf": "D"}))
    else:
        path.write_bytes(b"not a ROOT file at all")

    def held():
        return [f for f in ROOT.gROOT.GetListOfFiles() if f.GetName() == str(path)]

    assert not module.vostrel_impl.inspect_input(str(path), ROOT.vostrel_impl.InputFacts())
    assert held() == []
    if content != "not ROOT":
        own = ROOT.TFile.Open(str(path))
        assert not module.vostrel_impl.inspect_input(str(path), ROOT.vostrel_impl.InputFacts())
        assert [f.GetName() for f in held()] == [str(path)] and own.IsOpen()
        own.Close()
