"""Whichever way loads the module first (the README's PyROOT lines, make demo, the root prompt),
every other way still compiles or loads it afterwards, in a fresh checkout."""

import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

from support.places import TOP, fresh_checkout, root_exe

SUMMARY = "truth e: 600; reco e: 547"  # of the demo's sample


def readme_pyroot_lines() -> str:
    """The README's PyROOT example, as a user would paste it."""
    blocks = re.findall(r"```python\n(.*?)```", (TOP / "README.md").read_text(), re.S)
    found = [b for b in blocks if '.L analysis/vostrel.C+' in b]
    assert len(found) == 1, "the README has one PyROOT example that loads the module"
    return found[0]


def pyroot(top):
    code = readme_pyroot_lines() + "\nimport sys; sys.stdout.flush()\n"
    return [str(top / ".venv" / "bin" / "python"), "-c", code]


def prompt(top):
    return [str(top / ".venv" / "bin" / "root"), "-l", "-b", "-q", "-e", ".L analysis/vostrel.C+",
            "-e", 'vostrel("out/sample.root")']


def demo(top):
    # the environment is the project's, shared: setting it up from this copy would point it here
    return ["make", "-o", ".venv/.installed", "-o", ".venv/.installed-env", "demo"]


# make demo builds in a folder of its own, so the reverse order needs no second run of it
ORDERS = {"pyroot-first": (pyroot, demo, prompt), "prompt-first": (prompt, pyroot)}


def run_in_order(top, order):
    """Each way in turn in one checkout: what went wrong first, or None."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "MAKEFLAGS", "MAKELEVEL")}
    for way in order:
        out = subprocess.run(way(top), cwd=top, env=env, capture_output=True, text=True, timeout=600)
        if out.returncode != 0 or SUMMARY not in out.stdout.splitlines():
            return f"{way.__name__}: status {out.returncode}\n{out.stdout}\n{out.stderr}"
    return None


def test_every_loader_after_any_other(sample_path, tmp_path):
    tops = {name: fresh_checkout(tmp_path / name) for name in ORDERS}
    with ThreadPoolExecutor(len(ORDERS)) as pool:  # the two orders' compilations side by side
        failed = dict(zip(ORDERS, pool.map(run_in_order, tops.values(), ORDERS.values())))
    assert failed == dict.fromkeys(ORDERS), failed
    assert (tops["pyroot-first"] / "out" / "c0.png").exists()
    for top in tops.values():
        needed = subprocess.run(["readelf", "-d", str(top / "build" / "aclic" / "prompt" / "vostrel_C.so")],
                                capture_output=True, text=True, check=True).stdout
        assert "libcppyy" not in needed, "the prompt's library is the prompt's own"
        assert list((top / "build" / "aclic" / "pyroot").glob("vostrel_C.so")), "PyROOT builds in its own folder"
        assert not list((top / "analysis").glob("*_C*")), "nothing built beside the sources, outside build/"


# A user's own helpers, named as the module's inside is; `reason` and the templates with the very
# signatures the module once exported, so that one library's calls could land in the other's.
USER_MACRO = r"""
#include <TDirectory.h>
#include <TTree.h>
#include <stdexcept>
#include <string>

std::string reason(const std::exception &e) { return std::string("user: ") + e.what(); }
int said = 0;
void say(const char *) { ++said; }
template <typename T> bool bind(TTree &, const char *, T *) { return false; }
template <typename T> T *fetch(TDirectory &, const char *, const char *, const char *, const char *) { return nullptr; }

int user_helpers()
{
   say("hello");
   TTree tree("t", "");
   int value = 0;
   TTree *none = fetch<TTree>(*gDirectory, "t", "t", "tree", "f");
   return (reason(std::runtime_error("e")) == "user: e") + 2 * (said == 1) + 4 * !bind(tree, "b", &value) +
          8 * (none == nullptr);
}
"""


def test_a_users_macro_with_the_modules_inner_names_loads_beside_it(sample_path, tmp_path):
    (tmp_path / "user.C").write_text(USER_MACRO)
    module = ['.L ' + str(TOP / "analysis" / "vostrel.C") + '+', f'vostrel("{sample_path}")']
    user = [".L user.C+", '(void)printf("user helpers %d\\n", user_helpers())']
    for order, lines in {"module-first": module + user, "user-first": user + module}.items():
        build = tmp_path / order
        args = [str(root_exe()), "-l", "-b", "-q", "-e", f'gSystem->SetBuildDir("{build}", true)']
        for line in lines:
            args += ["-e", line]
        out = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=600)
        said = out.stdout.splitlines()
        assert out.returncode == 0 and SUMMARY in said and "user helpers 15" in said, (order, out.stdout, out.stderr)


def test_make_clean_leaves_the_sources_alone(tmp_path):
    """After the prompt, PyROOT and the demo have built and run, the checkout is its sources again."""
    top = fresh_checkout(tmp_path)
    sources = {p.relative_to(top) for p in top.rglob("*") if ".venv" not in p.parts}
    assert run_in_order(top, (prompt, pyroot, demo)) is None
    done = subprocess.run(["make", "clean"], cwd=top, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    left = {p.relative_to(top) for p in top.rglob("*") if ".venv" not in p.parts}
    assert left - sources == set() and not (top / "out").exists()
