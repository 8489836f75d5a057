"""docs/results.md against a real results file: every object that the page names is in it, of the
class and the binning the page gives, and the file holds nothing that the page does not name."""

from __future__ import annotations

import math
import re

import pytest

from support.files import make_samples
from support.places import TOP
from support.runs import fullstats

PAGE = TOP / "docs" / "results.md"
AXIS = re.compile(r"(\d+) bins \[([^,\]]+), ([^\]]+)\]")
VARIED = ("tight=x:0.25,y:0.5,z:0.5", "small-box=x_low:40,x_high:220")


def number(text: str) -> float:
    text = text.strip().replace("−", "-")
    return {"π": math.pi, "-π": -math.pi}.get(text) or float(text)


def named_objects() -> list[dict]:
    """A row per object of the page's tables: a pattern of its name (NAME: one of VARIED's), its
    class, and the binning of each axis given."""
    found = []
    for line in PAGE.read_text().splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("| `") or len(cells) < 4:
            continue
        names = re.findall(r"`([^`]+)`", cells[0])
        kinds = [k.strip().replace("&lt;", "<").replace("&gt;", ">") for k in cells[1].split(",")]
        axes = [tuple(map(number, m)) for cell in cells[2:4] for m in AXIS.findall(cell)[:1]]
        for k, name in enumerate(names):
            names_varied = "|".join(re.escape(v.split("=")[0]) for v in VARIED)
            found.append({"name": name, "pattern": re.escape(name).replace("NAME", f"(?:{names_varied})"),
                          "class": kinds[min(k, len(kinds) - 1)], "axes": axes})
    return found


def binning(obj) -> list[tuple]:
    h = obj.GetTotalHistogram() if obj.InheritsFrom("TEfficiency") else obj
    axes = [h.GetXaxis(), h.GetYaxis()][:h.GetDimension()]
    return [(float(a.GetNbins()), a.GetXmin(), a.GetXmax()) for a in axes]


@pytest.fixture(scope="module")
def results(ROOT, tmp_path_factory):
    """Two runs over disjoint samples with two variations, merged: every kind of object there is."""
    where = tmp_path_factory.mktemp("results-page")
    samples = make_samples(where, (61, 62), events=100)
    varied = [a for v in VARIED for a in ("--vary", v)]
    halves = [where / f"half-{k}.root" for k in (1, 2)]
    for sample, half in zip(samples, halves):
        fullstats(sample, "--threads", 2, *varied, "--output", half)
    fullstats("--merge", where / "all.root", *halves)
    return where / "all.root"


def test_the_page_names_every_object_of_a_results_file_and_no_other(ROOT, results):
    named = named_objects()
    assert len(named) > 40, "the page's tables were not read"
    f = ROOT.TFile.Open(str(results))
    try:
        keys = [(str(k.GetName()), int(k.GetCycle()), str(k.GetClassName())) for k in f.GetListOfKeys()]
        unnamed = [k for k in keys if not any(re.fullmatch(n["pattern"], k[0]) for n in named)]
        assert unnamed == [], "in the file, not on the page"
        for n in named:
            found = [k for k in keys if re.fullmatch(n["pattern"], k[0])]
            expected = len(VARIED) if "NAME" in n["name"] else 1
            assert len(found) == expected and {k[1] for k in found} == {1}, (n["name"], found)
            for name, _, kind in found:
                assert kind == n["class"], (name, kind, n["class"])
                if n["axes"]:
                    flat = [v for axis in binning(f.Get(name)) for v in axis]
                    assert flat == pytest.approx([v for axis in n["axes"] for v in axis], abs=1e-12), name
    finally:
        f.Close()
