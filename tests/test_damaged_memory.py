"""Damage costs no memory. The framework keeps, unfreed, every basket whose read fails, sized as its
key claims: each unreadable entry used to cost its basket again (a file with a fifth of its entries
damaged grew by a basket per damaged entry), and a basket key rewritten to claim a gigabyte cost a
gigabyte. A damaged file now peaks within a few MB of the intact one, in vostrel (on one thread and
under implicit MT) and in the command (serially and on the pool), with every damaged entry named."""

from __future__ import annotations

import re
import shutil
import subprocess
import sys

import pytest

from support.files import corrupt_basket, damage_key, toy
from support.memory import run_with_peak
from support.places import BUILD
from support.runs import COMMAND, ENV, RUNNER

ENTRIES = 600
DAMAGE = {  # name: (what is done to the file, the entries that it makes unreadable)
    "a fifth of the baskets corrupt": (
        lambda p, k: corrupt_basket(p, "truth_startXYZT", k, alone=False), range(1, ENTRIES, 5)),
    "basket keys claiming a gigabyte": (
        lambda p, k: damage_key(p, "truth_startMomentum", k, 1 << 30), range(7, ENTRIES, 100)),
}
RUNS = {  # name: the command line that reads the whole file
    "vostrel": lambda path: [sys.executable, "-c", RUNNER, str(BUILD / "aclic" / "vostrel_C.so"), "1", str(path)],
    "vostrel under implicit MT": lambda path: [sys.executable, "-c", RUNNER, str(BUILD / "aclic" / "vostrel_C.so"),
                                               "4", str(path)],
    "fullstats --serial": lambda path: [*COMMAND, str(path), "--serial"],
    "fullstats --threads 4": lambda path: [*COMMAND, str(path), "--threads", "4", "--chunk-entries", "100"],
}


@pytest.fixture(scope="module")
def files(module, tmp_path_factory):
    where = tmp_path_factory.mktemp("memory")
    intact = toy(where / "intact.root", ENTRIES, 5)
    damaged = {}
    for k, (name, (damage, entries)) in enumerate(DAMAGE.items()):
        damaged[name] = toy(where / f"damaged-{k}.root", ENTRIES, 5)
        for entry in entries:
            damage(damaged[name], entry)
    return intact, damaged


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("damage", list(DAMAGE))
def test_a_damaged_file_costs_no_more_memory_than_an_intact_one(files, run, damage):
    intact, damaged = files
    # the intact run's peak, the higher of two: a machine short of memory keeps fewer of a
    # process's pages resident, which lowers a peak, never raises it
    peaks = []
    for _ in range(2):
        status, out, err, peak_intact = run_with_peak(RUNS[run](intact), env=ENV)
        assert status == 0, err[-3000:]
        peaks.append(peak_intact)
    peak_intact = max(peaks)
    status, out, err, peak = run_with_peak(RUNS[run](damaged[damage]), env=ENV)
    assert status == 0, err[-3000:]
    said = out.split("RESULT ", 1)[1] if "RESULT " in out else err  # vostrel's runner gives its messages in JSON
    named = sorted(int(m) for m in re.findall(r"entry (\d+) could not be read; skipped", said))
    assert named == list(DAMAGE[damage][1]), err[-3000:]
    # a basket of the damaged branch is 480 kB: the hundred and twenty damaged ones were 58 MB
    assert peak - peak_intact < 24, f"{peak:.0f} MB damaged, {peak_intact:.0f} MB intact"


def test_the_frameworks_own_words_stay_off_standard_output(module, tmp_path):
    """The framework prints " file probably overwritten: stopping reporting error messages" with
    printf at its tenth failed basket of a process: the command's standard output is its report
    alone, and those words go to the error stream with the rest of the framework's."""
    first = toy(tmp_path / "d0.root", 20, 5)
    corrupt_basket(first, "truth_startXYZT", 3, alone=False)
    for k in range(1, 12):  # a handle of its own on each, each handle's first failure the framework's
        shutil.copy(first, tmp_path / f"d{k}.root")
    done = subprocess.run([*COMMAND, f"{tmp_path}/*.root", "--threads", "2"], capture_output=True, text=True,
                          timeout=600, env=ENV)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "probably overwritten" in done.stderr
    assert "probably overwritten" not in done.stdout
    assert done.stdout.splitlines()[0].startswith("cut flow") and done.stdout.splitlines()[-1].startswith("truth e:")
