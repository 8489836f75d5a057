"""The framework comes from the project's own environment and compiles macros with ACLiC."""

import os
import subprocess
from pathlib import Path

from support.places import TOP

VENV = TOP / ".venv"


def test_pyroot_is_the_projects_own(ROOT):
    """The wheel in .venv/, or with make setup ROOT=env the environment's ROOT and never a wheel
    left in .venv/: its root-config on PATH names the same version."""
    inside = Path(ROOT.__file__).resolve().is_relative_to(VENV.resolve())
    if os.environ.get("VOSTREL_ROOT") == "env":
        assert not inside
        version = subprocess.run(["root-config", "--version"], capture_output=True, text=True, check=True).stdout
        assert version.strip() == ROOT.gROOT.GetVersion().replace("/", ".")
    else:
        assert inside
    assert ROOT.gROOT.GetVersion().startswith("6.")
    assert ROOT.gROOT.IsBatch()


def test_root_command_runs_in_batch_mode():
    out = subprocess.run([str(VENV / "bin" / "root"), "-l", "-b", "-q", "-e", "std::cout << 6*7 << std::endl", "-e", "0"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "42" in out.stdout.split()


def test_aclic_compiles_and_loads_a_macro(ROOT, tmp_path):
    macro = tmp_path / "aclic_probe.C"
    macro.write_text('#include <TH1F.h>\n'
                     'double aclic_probe() { TH1F h("probe", "", 10, 0, 1); h.Fill(0.25, 3); return h.GetSumOfWeights(); }\n')
    previous = str(ROOT.gSystem.GetBuildDir())
    ROOT.gSystem.SetBuildDir(str(tmp_path / "build"), True)
    try:
        assert ROOT.gSystem.CompileMacro(str(macro), "k") == 1
    finally:
        ROOT.gSystem.SetBuildDir(previous, True)
    assert list((tmp_path / "build").rglob("aclic_probe_C.so"))
    assert ROOT.aclic_probe() == 3.0


def test_the_environments_programs_say_nothing_of_the_wheels_alpha_stage(tmp_path):
    """The wheel warns in five lines that it is in an alpha stage, before every call of root or of a
    script of the project's Python: make setup silences that notice alone, for every such call,
    whatever the caller's environment (make test's own PYTHONWARNINGS is left out here)."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONWARNINGS"}
    calls = [[str(TOP / ".venv" / "bin" / "root"), "-l", "-b", "-q", "-e", "0"],
             [str(TOP / ".venv" / "bin" / "python"), str(TOP / "samplegen" / "make_sample.py"), "--events", "3",
              "--seed", "1", "--output", str(tmp_path / "s.root")],
             [str(TOP / ".venv" / "bin" / "python"), "-c", "import warnings, ROOT; warnings.warn('other')"]]
    for call in calls:
        done = subprocess.run(call, capture_output=True, text=True, timeout=300, env=env, cwd=tmp_path)
        assert done.returncode == 0 and "alpha stage" not in done.stderr, (call, done.stderr[-2000:])
    assert "UserWarning: other" in done.stderr, "other warnings are still shown"
