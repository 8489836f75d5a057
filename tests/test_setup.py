"""Run setup on small fixture files: pointer lines, the histogram set, refused inputs."""

import math
import os
import re
import subprocess
import sys

import pytest

from eventfile import Event, Track, changed_layout
from support.files import write
from support.places import BUILD, root_exe

HISTOGRAMS = [  # name, class, x bins/low/high, y bins/low/high
    ("h_ndaughter_truth", "TH1F", (100, -0.5, 99.5), None),
    ("h_ndaughter_reco", "TH1F", (100, -0.5, 99.5), None),
    ("h_reco_m_truth", "TH1F", (200, -3, 3), None),
    ("h_reco_v_truth", "TH2F", (200, 0, 4), (200, 0, 4)),
    ("h_truth_e_all", "TH1F", (200, 0, 4), None),
    ("h_truth_e_match", "TH1F", (200, 0, 4), None),
    ("h_dtheta_theta", "TH2F", (100, 0, math.pi), (100, -math.pi, math.pi)),
]
ELECTRON = Track(11, 0, (100, 0, 500, 0), (0, 0, 1, 1.0), ())


@pytest.fixture
def good_file(tmp_path):
    return write(tmp_path / "good.root", [Event([ELECTRON], [ELECTRON])] * 3)


def test_pointer_lines_come_first(vostrel, good_file):
    run = vostrel(good_file)
    assert run.lines[0] == "0"
    assert re.fullmatch(r"0x[0-9a-f]+", run.lines[1])
    assert run.lines[2].startswith("processing:")
    assert not any(re.fullmatch(r"0x[0-9a-f]+|0", line) for line in run.lines[2:])


def axis(a):
    return a.GetNbins(), a.GetXmin(), a.GetXmax()


def check_binning(h, cls, x, y):
    assert h.ClassName() == cls
    assert axis(h.GetXaxis()) == pytest.approx(x)
    if y:
        assert axis(h.GetYaxis()) == pytest.approx(y)


def test_booking_names_titles_classes_binnings(module):
    module.gROOT.cd()
    booked = module.vostrel_impl.book_histograms()
    handles = [booked.ndaughter_truth, booked.ndaughter_reco, booked.reco_m_truth, booked.reco_v_truth,
               booked.truth_e_all, booked.truth_e_match, booked.dtheta_theta]
    for h, (name, cls, x, y) in zip(handles, HISTOGRAMS):
        assert (h.GetName(), h.GetTitle()) == (name, name)
        check_binning(h, cls, x, y)
        h.Delete()


def test_histogram_set_booked_in_order_in_the_input_file(vostrel, good_file):
    run = vostrel(good_file)
    names = [h[0] for h in HISTOGRAMS]
    assert [n for n in run.names() if n in names] == names
    for name, cls, x, y in HISTOGRAMS:
        h = run.hist(name)
        check_binning(h, cls, x, y)
        assert h.GetDirectory() == run.file
    assert [run.hist(n).GetTitle() for n in ("h_ndaughter_truth", "h_ndaughter_reco")] == [
        "h_ndaughter_truth", "h_ndaughter_reco"]


def test_two_calls_book_their_own(vostrel, good_file):
    first, second = vostrel(good_file), vostrel(good_file)
    assert first.file != second.file
    for name, *_ in HISTOGRAMS:
        a, b = first.hist(name), second.hist(name)
        assert a and b and a != b
    assert [first.lines[0], second.lines[0]] == ["0", "0"]
    assert first.summary() == second.summary() == ["truth e: 3; reco e: 3"]


def test_branch_addresses_released_after_the_call(vostrel, good_file):
    run = vostrel(good_file)
    tree = run.tree()
    assert all(not b.GetAddress() for b in tree.GetListOfBranches())


def refused(tmp_path, name):
    """Fixture files that must be refused, and a phrase the error names them by."""
    p = tmp_path / f"{name}.root"
    ev = [Event([ELECTRON], [ELECTRON])]
    if name == "text":
        p.write_text("truth_Ntrack 1\n")
    elif name == "no_directory":
        write(p, ev, directory="elsewhere")
    elif name == "no_tree":
        write(p, ev, tree_name="T_Other")
    elif name in ("directory_is_histogram", "tree_is_histogram"):
        import ROOT

        f = ROOT.TFile(str(p), "RECREATE")
        where = f if name == "directory_is_histogram" else f.mkdir("qorselection")
        where.cd()
        ROOT.TH1F("qorselection" if where == f else "T_PFDump", "", 1, 0, 1).Write()
        f.Close()
    else:
        write(p, ev, layout=changed_layout(**LAYOUTS[name][0]))
    return p


LAYOUTS = {  # fixture name: (branch changes, phrase in the error)
    "missing_branch": ({"reco_mother": None}, 'no branch "reco_mother"'),
    "float_count": ({"truth_Ntrack": {"leaf": "F"}}, '"truth_Ntrack" holds Float_t'),
    "double_arrays": ({"reco_startMomentum": {"leaf": "D"}}, '"reco_startMomentum" holds Double_t'),
    "vector_int_daughters": ({"truth_daughters": {"leaf": "vector<int>"}}, '"truth_daughters" holds vector<int>'),
    "rows_40000": ({"truth_pdg": {"rows": 40000}}, "more rows than the capacity"),
    "rows_of_4_ints": ({"truth_mother": {"kind": "rows4"}}, "wrong shape"),
}
OTHER = {
    "text": "cannot open input file",
    "no_directory": 'no directory "qorselection"',
    "directory_is_histogram": '"qorselection" is a TH1F, not a directory',
    "no_tree": 'no tree "qorselection/T_PFDump"',
    "tree_is_histogram": "is a TH1F, not a tree",
}
PHRASES = {**{k: v[1] for k, v in LAYOUTS.items()}, **OTHER}


def assert_refused(run, phrase):
    assert "Error in <vostrel>" in run.err and phrase in run.err, run.err
    assert run.lines == [], "nothing, not even a pointer line, is printed"
    assert not run.hist("h_truth_e_all"), "no histogram is booked"


@pytest.mark.parametrize("name", sorted(PHRASES))
def test_refused_input_ends_the_call_before_anything(vostrel, tmp_path, good_file, name):
    path = refused(tmp_path, name)
    assert_refused(vostrel(path), PHRASES[name])
    assert vostrel(good_file).summary() == ["truth e: 3; reco e: 3"]


@pytest.mark.parametrize("arg,phrase", [
    ("/nonexistent/events.root", 'cannot open input file "/nonexistent/events.root"'),
    ('("")', 'cannot open input file ""'),
    ("(nullptr)", "no input file name given"),
])
def test_missing_path_or_name(vostrel, good_file, arg, phrase):
    assert_refused(vostrel(arg), phrase)
    assert vostrel(good_file).summary() == ["truth e: 3; reco e: 3"]


@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "address", reason="needs the sanitizer runtime")
def test_module_carries_the_daughters_dictionary(module, tmp_path):
    """A fresh process that loads the module can read vector<vector<int> > before any request."""
    exe = root_exe()
    probe = ('std::cout << "dictionary " << TClass::GetClass("vector<vector<int> >")->HasDictionary()'
             ' << std::endl')
    out = subprocess.run([str(exe), "-l", "-b", "-q", "-e", f'gSystem->Load("{BUILD / "aclic" / "vostrel_C.so"}")',
                          "-e", probe, "-e", "0"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "dictionary 1" in out.stdout, out.stdout + out.stderr
    assert not list(tmp_path.glob("AutoDict*"))


SIDE_BY_SIDE = {  # how a batch job calls the module: the command for one call
    "root -b -q": lambda library, path: [str(root_exe()), "-l", "-b", "-q", "-e", f'gSystem->Load("{library}")', "-e",
                                         f'vostrel("{path}")'],
    "PyROOT": lambda library, path: [sys.executable, "-c", "import sys, ROOT; ROOT.gROOT.SetBatch(True); "
                                     "assert ROOT.gSystem.Load(sys.argv[1]) >= 0; ROOT.vostrel(sys.argv[2])",
                                     str(library), str(path)],
}


@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "address", reason="needs the sanitizer runtime")
@pytest.mark.parametrize("form", list(SIDE_BY_SIDE))
def test_twelve_calls_side_by_side_in_one_fresh_folder(module, good_file, tmp_path, form):
    """Jobs submitted together from one folder: none of them builds anything there to race for."""
    folder = tmp_path / "jobs"
    folder.mkdir()
    command = SIDE_BY_SIDE[form](BUILD / "aclic" / "vostrel_C.so", good_file)
    jobs = [subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(12)]
    done = [(*job.communicate(timeout=300), job.returncode) for job in jobs]
    for out, err, status in done:
        assert status == 0, err[-2000:]
        assert "truth e: 3; reco e: 3" in out.splitlines(), out + err[-2000:]
    assert list(folder.iterdir()) == []


def test_chain_in_place_of_the_tree_is_named(ROOT, vostrel, tmp_path, good_file):
    path = tmp_path / "chain.root"
    f = ROOT.TFile(str(path), "RECREATE")
    f.mkdir("qorselection").cd()
    chain = ROOT.TChain("T_PFDump")
    chain.Add(str(good_file))
    chain.Write()
    f.Close()
    assert_refused(vostrel(path), '"qorselection/T_PFDump" is a TChain, a list of other files')


def test_cycles_of_another_length_are_named(ROOT, vostrel, tmp_path):
    path = write(tmp_path / "cycles.root", [Event([ELECTRON], [ELECTRON])] * 3)
    f = ROOT.TFile.Open(str(path), "UPDATE")
    tree = f.Get("qorselection/T_PFDump")
    f.Get("qorselection").cd()
    tree.CloneTree(2).Write()  # cycle 2, the one that Get reads
    f.Close()
    run = vostrel(path)
    assert ('Warning in <vostrel>: ' + f'{path}: reading cycle 2 of "qorselection/T_PFDump", 2 entries, '
            'cycle 1 holds 3') in run.err
    assert run.summary() == ["truth e: 2; reco e: 2"]
    assert "cycle" not in vostrel(write(tmp_path / "plain.root", [Event([ELECTRON], [ELECTRON])])).err
