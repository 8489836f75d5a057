"""Files damaged at the byte level: a stored length beyond what the basket holds, a basket key that
claims too few bytes. The damaged entries are reported and skipped whole, the run ends as if they
were not in the file, single-threaded and under implicit MT alike; no read allocates gigabytes and
the process never aborts. What still crashes inside the framework's own reader is the framework's."""

from __future__ import annotations

import contextlib
import os
import re
import resource
import subprocess
import sys

import pytest

from support.cases import BAD, DAMAGED, EVENTS, write_bad, write_damaged
from support.files import corrupt_basket, header_field, toy, write
from support.places import BUILD, TOP
from support.runs import ENV, HISTOGRAMS, fullstats, run_with_threads

ASAN = os.environ.get("VOSTREL_SANITIZE") == "address"


@contextlib.contextmanager
def address_space(extra=3 << 30):
    """A read that tried to allocate gigabytes fails here instead of taking the machine's memory. The
    sanitizer reserves its shadow memory up front and bounds allocations itself (make asan)."""
    if ASAN:
        yield
        return
    with open("/proc/self/statm") as f:
        used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    saved = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used + extra, saved[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, saved)


def messages(err):
    return [line for line in err.splitlines() if "<vostrel>" in line]


def contents(h):
    return [h.GetBinContent(b) for b in range(h.GetNcells())]


@pytest.mark.parametrize("name", list(DAMAGED))
def test_damaged_entry_is_skipped_whole(vostrel, tmp_path, name):
    path, without, lost = write_damaged(tmp_path, name)
    with address_space():
        run = vostrel(path)
    message = DAMAGED[name][3]
    expected = [f"Error in <vostrel>: {message.replace('entry 2', f'entry {k}')}" for k in sorted(lost)]
    # the exact lines: refused from the basket's own records, before the framework read anything
    assert messages(run.err) == expected, run.err
    clean = vostrel(without)
    assert run.summary() == clean.summary()
    for h in HISTOGRAMS:
        assert contents(run.hist(h)) == contents(clean.hist(h)), h


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
def test_damaged_files_under_implicit_mt_as_on_one_thread(module, tmp_path):
    paths = []
    for k, name in enumerate(DAMAGED):
        (tmp_path / str(k)).mkdir()
        paths.append(write_damaged(tmp_path / str(k), name)[0])
    single = run_with_threads(1, paths, address_space=6 << 30)
    for name, run in zip(DAMAGED, single):
        assert f"Error in <vostrel>: {DAMAGED[name][3]}" in run["messages"], name
    for threads in (2, 4):
        for name, one, many in zip(DAMAGED, single, run_with_threads(threads, paths, address_space=6 << 30)):
            assert many["mt"]
            assert (many["lines"][2:], many["messages"], many["hists"]) == (
                one["lines"][2:], one["messages"], one["hists"]), f"{name}, {threads} threads"


CALL = r"""
import sys, ROOT
ROOT.gROOT.SetBatch(True)
assert ROOT.gSystem.Load(sys.argv[1]) >= 0
if int(sys.argv[2]) > 1:
    ROOT.EnableImplicitMT(int(sys.argv[2]))
ROOT.vostrel(sys.argv[3])
print("returned")
"""


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("size", [0, 1, 8, 28])
def test_a_streamer_info_record_shorter_than_its_key_is_refused(module, tmp_path, threads, size):
    """ROOT 6.40 hashes a streamer-info record shorter than its key with a negative length and
    crashes inside TFile::Open: the header and that key are read before the framework opens the
    file, by vostrel and by the command's check of its inputs alike."""
    path = header_field(write(tmp_path / "header.root", EVENTS), "nbytes_info", size)
    done = subprocess.run([sys.executable, "-c", CALL, str(BUILD / "aclic" / "vostrel_C.so"), str(threads),
                           str(path)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and "returned" in done.stdout, done.stderr[-3000:]
    why = re.escape(f"{path}: cut short or damaged: the file's header gives its streamer-info record {size} bytes, "
                    "fewer than the ") + r"\d+ of that record's key"
    assert re.search("^Error in <vostrel>: " + why + "$", done.stderr, re.M), done.stderr[-3000:]
    assert "truth e:" not in done.stdout
    if not ASAN:  # the command's runner is not built with the sanitizer
        refused = fullstats(path, "--threads", threads, check=False)
        assert refused.returncode != 0 and re.search(why, refused.stderr), refused.stderr[-3000:]


# where a file (of 13 toy events) is cut short within the list of keys of its event directory, which
# the framework reads from wherever the directory's record says and, its read failed, parses from a
# buffer it never filled
CUT_SHORT = {  # name: the length the file keeps, from its length and where that list begins and ends
    "0.1 % short": lambda size, begin, end: size - size // 1000,
    "within the list's first key": lambda size, begin, end: begin + 20,
    "the list's last byte missing": lambda size, begin, end: end - 1,
}


def cut_within_its_keys(ROOT, path, cut):
    """The file cut as the case says, and the refusal that it must give."""
    f = ROOT.TFile.Open(str(path))
    d = f.Get("qorselection")
    begin, end = d.GetSeekKeys(), d.GetSeekKeys() + d.GetNbytesKeys()
    f.Close()
    data = path.read_bytes()
    length = CUT_SHORT[cut](len(data), begin, end)
    assert begin < length < end, (cut, begin, length, end)  # the file of the case, not another one
    path.write_bytes(data[:length])
    return (f'cut short or damaged: the list of keys of "qorselection" ({end - begin} bytes at byte {begin}) is not '
            f"within the file's {length} bytes")


@pytest.mark.parametrize("cut", list(CUT_SHORT))
def test_a_file_cut_short_within_its_keys_is_refused_alike_every_time(module, tmp_path, capfd, cut):
    """One line naming the file and what is cut, the same on every open: before the check, the
    framework's parse of what its failed read left in the buffer gave another refusal on another
    run, now and then a crash. The lanes' own open of a chunk refuses it in the same words, and
    the framework never reads past the file's end to say a line of its own."""
    path = toy(tmp_path / "cut.root", 13, 5)
    reason = cut_within_its_keys(module, path, cut)
    capfd.readouterr()
    errors, failures = set(), set()
    for _ in range(20):
        facts = module.vostrel_impl.InputFacts()
        assert not module.vostrel_impl.inspect_input(str(path), facts)
        errors.add(str(facts.error))
        result = module.vostrel_impl.ChunkResult()
        module.vostrel_impl.analyse_chunk(str(path), 0, 13, result)
        failures.add(str(result.failure))
    assert len(errors) == 1 and next(iter(errors)).endswith(f"{path}: {reason}"), errors
    assert failures == {reason}
    assert "<TFile::ReadBuffer>" not in capfd.readouterr().err  # its read past the end says so


def test_files_cut_short_give_the_same_stored_reasons_serially_and_on_the_pool(ROOT, module, tmp_path):
    """The reason that the results keep of each refused file, from runs of the command."""
    paths = []
    for k, cut in enumerate(CUT_SHORT):
        paths.append(toy(tmp_path / f"cut-{k}.root", 13, 5))
        cut_within_its_keys(module, paths[-1], cut)
    good = toy(tmp_path / "good.root", 8, 5)
    reasons = []
    for how in (["--serial"], ["--threads", "3"], ["--serial"], ["--threads", "3"]):
        out = tmp_path / "results.root"
        done = fullstats(*paths, good, *how, "--skip-bad-files", "--output", out, "--force", check=False)
        assert done.returncode == 3, done.stderr[-3000:]  # complete, files skipped
        import uproot

        with uproot.open(out) as f:
            rows = f["inputs"].arrays(["name", "reason"], library="np")
        reasons.append(sorted(zip(map(str, rows["name"]), map(str, rows["reason"]))))
    assert all(r == reasons[0] for r in reasons), reasons
    assert all("cut short or damaged" in reason for name, reason in reasons[0] if name != str(good))


HANDLER_COUNT = r"""
import sys
import ROOT
from fullstats import build
ROOT.gROOT.SetBatch(True)
ROOT.gInterpreter.ProcessLine("SetErrorHandler(DefaultErrorHandler);")
build.load(build.libraries(ROOT, build.TOP / "build" / "fullstats"))
handlers = ROOT.gROOT.GetListOfMessageHandlers()
handler = handlers.First()
names = sys.argv[1:]
impl = ROOT.vostrel_impl
files = impl.usable(impl.inspect_all(ROOT.std.vector("std::string")(names), 2))
run = impl.ChunkRun()
none = ROOT.std.vector("std::string")()
impl.add_run_plan(run, files, impl.chunks(files, 1), none, none)  # a chunk an entry
ROOT.vostrel_impl.start_run(run)
ROOT.vostrel_impl.run_pool(run, 2)
print("HANDLERS", handlers.GetSize(), handlers.First() == handler, handler.GetTotalMessageCount())
"""


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
def test_threads_reading_side_by_side_leave_the_framework_message_handlers_alone(tmp_path):
    """TObject::Error and Warning count each message in the framework's handlers, in arrays that
    they grow without a lock: the pool's lanes and the check's threads, reporting damaged files
    side by side, corrupted the heap that way (1 run in about 20 of make stress crashed). While
    they run the handlers are out of the list, and back after: none counts a message of theirs."""
    cut = toy(tmp_path / "cut.root", 8, 5)
    data = cut.read_bytes()
    cut.write_bytes(data[: len(data) * 3 // 4])  # the framework recovers it, and says so
    names = [cut]
    for k, name in enumerate(["truth arrays unreadable", "reco arrays unreadable, in box"]):
        names.append(write_bad(tmp_path / f"bad-{k}.root", name))
    names.append(write_damaged(tmp_path, "a zeroed momenta basket")[0])
    done = subprocess.run([sys.executable, "-c", HANDLER_COUNT, *map(str, names)], capture_output=True, text=True,
                          timeout=600, env=ENV, cwd=TOP)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Error in <TBasket::ReadBasketBuffers>" in done.stderr and "Error in <TFile::Init>" in done.stderr
    assert done.stdout.splitlines()[-1] == "HANDLERS 1 True 0", done.stdout


@pytest.mark.skipif(ASAN, reason="needs the sanitizer runtime")
def test_the_pools_stress_run_over_damaged_files():
    """make stress, its damaged files in short: runs side by side, each on 5 threads with a
    checkpoint, skipping the bad files; every run ends so and reports alike."""
    done = subprocess.run([sys.executable, str(TOP / "stress" / "pool_slim.py"), "--damaged", "--runs", "2",
                           "--parallel", "2"], capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, (done.stdout[-3000:], done.stderr[-3000:])
    assert done.stdout.splitlines()[-1] == "stress: 2 runs of damaged files, 2 at once, all alike"
