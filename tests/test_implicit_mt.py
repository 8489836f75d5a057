"""vostrel under the framework's implicit multi-threading: the same console lines, messages, counts,
bins and statistics as on one thread, on the sample and on a file with malformed entries."""

from __future__ import annotations

import os

import pytest

from eventfile import Collection, Event, Track
from support.files import corrupt_basket, write
from support.runs import run_with_threads


def e(start=(100, 0, 500, 0), energy=1.0, daughters=(1,)):
    return Track(11, 0, start, (0.3, 0.1, 1.0, energy), daughters)


@pytest.fixture(scope="module")
def malformed(tmp_path_factory):
    """Good events around every kind of malformed entry, spread so that several tasks meet one."""
    good = [Event([e(energy=0.2 + 0.1 * k), Track(22, 1, daughters=(2, 3))], [e(energy=0.25 + 0.1 * k)])
            for k in range(30)]
    bad = [Event(Collection([e(), e()], daughters=[()]), [e()]),
           Event([e()], Collection([e(), e()], daughters=[()])),
           Event(Collection([e()], count=40000, daughters=[()]), [e()]),
           Event(Collection([e()], count=-3, daughters=[]), [e()]),
           Event([e(energy=float("nan"))], [e()]),
           good[0]]  # its reco arrays are made unreadable below
    events = []
    for k, g in enumerate(good):
        events.append(g)
        if k % 5 == 4:
            events.append(bad[k // 5])
    path = write(tmp_path_factory.mktemp("imt") / "malformed.root", events)
    corrupt_basket(path, "reco_startXYZT", len(events) - 1)
    return path


@pytest.mark.skipif(os.environ.get("VOSTREL_SANITIZE") == "address", reason="needs the sanitizer runtime")
def test_implicit_mt_gives_the_single_threaded_run(module, sample_path, malformed):
    single = run_with_threads(1, [sample_path, malformed])
    assert not any(r["mt"] for r in single)
    assert any("entry skipped" in m for m in single[1]["messages"]), "the malformed file has skipped entries"
    assert single[0]["lines"][2:] == ["processing: 0%", "truth e: 600; reco e: 547"]
    for threads in (2, 4):
        for one, many in zip(single, run_with_threads(threads, [sample_path, malformed])):
            assert many["mt"]
            assert many["lines"][0] == "0" and many["lines"][2:] == one["lines"][2:]
            assert many["messages"] == one["messages"]
            assert many["directory"] == one["directory"], "the display's objects stay with the input file"
            assert many["hists"] == one["hists"], f"{threads} threads"
