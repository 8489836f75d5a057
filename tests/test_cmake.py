"""The CMake build: libvostrel.so with its dictionary and rootmap, reached from the root prompt
and from compiled programs; the example program's run gives the module's own console lines."""

import os
import subprocess

import pytest

from support.places import BUILD, TOP

CMAKE_BUILD = BUILD / "cmake"  # kept between runs: a second run only checks that it is up to date
SUMMARY = "truth e: 600; reco e: 547"

PROBE = r"""
#include "vostrel.h"
#include <cstdio>
int main()
{
   const TLorentzVector inside(100, 0, 500, 0), outside(5, 0, 500, 0), p(0, 0, 1, 1);
   std::printf("%d %d %d\n", fv_shwr_vtx(inside), fv_shwr_vtx(outside), match_e(inside, inside, p, p));
   std::printf("%d\n", match_e(TLorentzVector(100, 5, 500, 0), inside, p, p));
   return 0;
}
"""


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)


@pytest.fixture(scope="module")
def library(ROOT):
    for step in (["cmake", "-S", str(TOP), "-B", str(CMAKE_BUILD)], ["cmake", "--build", str(CMAKE_BUILD), "-j4"]):
        out = run(step)
        assert out.returncode == 0, out.stdout + out.stderr
    return CMAKE_BUILD


def test_library_comes_with_dictionary_and_rootmap(library):
    assert {"libvostrel.so", "libvostrel.rootmap", "libvostrel_rdict.pcm", "run_vostrel"} <= {p.name for p in library.iterdir()}


def test_example_program_prints_the_four_lines(library, sample_path, tmp_path):
    out = run([str(library / "run_vostrel"), str(sample_path)], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 4 and lines[0] == "0" and lines[1].startswith("0x") and lines[2:] == ["processing: 0%", SUMMARY]


@pytest.mark.parametrize("args,status,message", [([], 2, "usage:"), (["/nonexistent.root"], 0, "cannot open input file")])
def test_example_program_on_bad_arguments(library, tmp_path, args, status, message):
    out = run([str(library / "run_vostrel"), *args], cwd=tmp_path)
    assert out.returncode == status and message in out.stderr and "truth e:" not in out.stdout


def test_loaded_at_the_prompt(library, sample_path, tmp_path):
    out = run([str(TOP / ".venv" / "bin" / "root"), "-l", "-b", "-q",
               "-e", f'gSystem->AddDynamicPath("{library}")', "-e", 'gSystem->Load("libvostrel")',
               "-e", f'vostrel("{sample_path}")', "-e", "fv_shwr_vtx(TLorentzVector(100, 0, 500, 0))",
               "-e", "match_e(TLorentzVector(100, 9, 500, 0), TLorentzVector(100, 0, 500, 0), "
                     "TLorentzVector(0, 0, 1, 1), TLorentzVector(0, 0, 1, 1))"], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert SUMMARY in lines and lines[-2:] == ["(bool) true", "(bool) false"], out.stdout


def test_compiled_program_reaches_the_tests(ROOT, library, tmp_path):
    probe = tmp_path / "probe.cxx"
    probe.write_text(PROBE)
    libdir = str(ROOT.TROOT.GetLibDir())
    bundled = os.path.normpath(os.path.join(libdir, "..", "..", "root.libs"))
    build = run(["c++", "-std=c++17", str(probe), "-o", str(tmp_path / "probe"), f"-I{TOP / 'analysis'}",
                 f"-I{ROOT.TROOT.GetIncludeDir()}", f"-L{library}", "-lvostrel", f"-L{libdir}", "-lCore", "-lPhysics",
                 f"-Wl,-rpath,{library}", f"-Wl,-rpath,{libdir}", f"-Wl,-rpath-link,{bundled}"])
    assert build.returncode == 0, build.stderr
    out = run([str(tmp_path / "probe")])
    assert out.returncode == 0 and out.stdout.splitlines() == ["1 0 1", "0"], out.stdout + out.stderr
