"""notebooks/efficiency.ipynb runs headless on a kernel from the project's environment, every cell
without error, and shows what it says: the console lines, the five canvases, the figures, the
full-statistics efficiency."""

import re

import pytest

from support.places import TOP

NOTEBOOK = TOP / "notebooks" / "efficiency.ipynb"


@pytest.fixture(scope="module")
def out(tmp_path_factory):
    """The notebook's output folder for the suite: make notebook's out/notebook/ may be in use."""
    return tmp_path_factory.mktemp("notebook")


@pytest.fixture(scope="module")
def executed(sample_path, monkeypatch_module, out):
    import nbformat
    from nbclient import NotebookClient

    # the kernel that .venv describes first: its "python" is this interpreter, whatever else is installed
    monkeypatch_module.setenv("JUPYTER_PATH", str(TOP / ".venv" / "share" / "jupyter"))
    monkeypatch_module.setenv("VOSTREL_NOTEBOOK_OUT", str(out))
    nb = nbformat.read(NOTEBOOK, as_version=4)
    NotebookClient(nb, timeout=600, kernel_name="python3",
                   resources={"metadata": {"path": str(NOTEBOOK.parent)}}).execute()  # raises on a cell's error
    return [c for c in nb.cells if c.cell_type == "code"]


@pytest.fixture(scope="module")
def monkeypatch_module():
    with pytest.MonkeyPatch.context() as mp:
        yield mp


def text(cell):
    return "".join(o.get("text", "") for o in cell.outputs if o.output_type == "stream" and o.name == "stdout")


def images(cell):
    return sum(1 for o in cell.outputs if "image/png" in o.get("data", {}))


def test_every_cell_ran_and_showed_its_results(executed, out):
    assert all(o.output_type != "error" for c in executed for o in c.outputs)
    setup, module, figures, fullstats, efficiency, study = executed
    lines = text(module).splitlines()
    assert lines[0] == "0" and lines[1].startswith("0x") and lines[2:] == ["processing: 0%", "truth e: 600; reco e: 547"]
    assert images(module) == 5, "the module's five canvases"
    assert images(figures) == 5 and re.search(r"energy_difference: mean \S+ ± \S+, sigma", text(figures))
    assert re.search(r"^truth e: \d+; reco e: \d+$", text(fullstats), re.M), "the full-statistics summary"
    found = re.search(r"efficiency (\d+)/(\d+) = ([\d.]+) \(68.3% interval ([\d.]+) to ([\d.]+)\)", text(efficiency))
    assert found and images(efficiency) == 1
    passed, total, value, low, high = (float(g) for g in found.groups())
    assert passed <= total and low < value < high and value == pytest.approx(passed / total, abs=5e-4)
    assert (out / "figures" / "efficiency.pdf").exists()
    assert images(study) == 4, "a map, the map against energy and angle, the energy resolution, the variation"
