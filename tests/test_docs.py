"""Every command that the README and the pages of docs/ show works as written. They run here in a
fresh copy of the checkout, in the order a reader meets them (the README, then each page): the
shell lines as a shell runs them, the prompt's lines through root, the Python blocks through the
project's Python. Make targets other than the samples' are only checked to exist: CI and the
targets themselves run them. Lines that need what this test cannot give are named in ELSEWHERE
with the test that runs them."""

import fnmatch
import os
import re
import shutil
import subprocess
import sys

from support.places import NOT_SOURCES, TOP, fresh_checkout, root_exe

PAGES = ["README.md", *sorted(str(p.relative_to(TOP)) for p in (TOP / "docs").glob("*.md"))]
RUN_TARGETS = {"scale-demo"}  # the samples that the later lines read
ELSEWHERE = {  # what a line begins with: the test that runs it
    ".venv/bin/dask ": "tests/test_batch.py (the cluster recipe and the plain batch jobs, as written)",
    ".venv/bin/fullstats --new-credentials ": "tests/test_batch.py (the cluster recipe, in a home of its own)",
    ".venv/bin/fullstats out/files.txt --scheduler ": "tests/test_batch.py (the cluster recipe and both batch routes)",
    "sbatch ": "tests/test_batch.py (the plain batch jobs, on a real SLURM)",
    "build/cmake/run_vostrel ": "tests/test_cmake.py::test_example_program_prints_the_four_lines",
    'gSystem->AddDynamicPath("build/cmake")': "tests/test_cmake.py::test_loaded_at_the_prompt",
    "from dask_jobqueue import": "tests/test_batch.py (renders the job scripts from these arguments)",
    "cluster.scale(": "tests/test_batch.py (the job-queue route, on a real SLURM)",
}


def blocks(page: str) -> list[tuple[str, str]]:
    return re.findall(r"^```(\w*)\n(.*?)^```", (TOP / page).read_text(), re.S | re.M)


def shell_lines(text: str) -> list[str]:
    """Logical lines, continuations joined, comments and blank lines dropped."""
    joined = re.sub(r"\\\n\s*", "", text)
    lines = [re.sub(r"\s+#.*$", "", line).strip() for line in joined.splitlines()]
    return [line for line in lines if line and not line.startswith("#")]


def elsewhere(line: str) -> bool:
    return any(line.startswith(start) for start in ELSEWHERE)


def run(args, top, **kw):
    return subprocess.run(args, cwd=top, capture_output=True, text=True, timeout=900, **kw)


def check_shell(line: str, top) -> str | None:
    make = re.fullmatch(r"make (-j\d+ )?([\w-]+)(.*)", line)
    if make:  # never the set-up: the environment is the project's, shared, and must not point here
        dry = [] if make.group(2) in RUN_TARGETS else ["-n"]
        done = run(["make", *dry, *(make.group(1) or "").split(), "-o", ".venv/.installed", "-o",
                    ".venv/.installed-env", make.group(2), *make.group(3).split()], top)
    else:
        done = run(["bash", "-c", line], top)
    return None if done.returncode == 0 else f"{line}\n  exit {done.returncode}: {done.stderr[-1500:]}"


def check_prompt(text: str, top) -> str | None:
    """A prompt session: its lines run in one root process; the answers shown must come out."""
    said = [m.group(1) for m in re.finditer(r"^root \[\d+\] (.*)$", text, re.M)]
    if not said or any(elsewhere(line) for line in said):
        return None
    shown = [line for line in text.splitlines() if line.startswith("(")]
    args = [str(root_exe()), "-l", "-b", "-q"]
    for line in said:
        args += ["-e", line]
    done = run(args, top)  # its status is the last line's value
    missing = [line for line in shown if line not in done.stdout.splitlines()]
    if missing or "rror" in done.stderr:
        return f"{said}\n  missing {missing}: {done.stderr[-1500:]}"
    return None


def tree(top) -> set[str]:
    """Every file and folder of a checkout, by its relative path; not into the environment."""
    found = set()
    for folder, dirs, files in os.walk(top):
        here = os.path.relpath(folder, top)
        if here == ".":
            dirs.remove(".venv")
        found |= {os.path.normpath(os.path.join(here, n)) for n in dirs + files}
    return found


def built(path: str) -> bool:
    """What make, ACLiC and the tests write: the build folders at the top, by-products anywhere."""
    parts = path.split(os.sep)
    return parts[0] in NOT_SOURCES or any(fnmatch.fnmatch(part, pattern) for part in parts for pattern in NOT_SOURCES
                                          if "*" in pattern or pattern.startswith("__"))


def test_every_command_shown_works_as_written(tmp_path):
    top = fresh_checkout(tmp_path)
    sources = {p for p in tree(top) if not built(p)}
    built_here = TOP / "build" / "fullstats"
    if built_here.is_dir():  # the command's libraries of these very sources: not built twice
        shutil.copytree(built_here, top / "build" / "fullstats", ignore=shutil.ignore_patterns("dask", "*.lock"))
    failed, ran = [], 0
    for page in PAGES:
        for kind, text in blocks(page):
            if kind == "sh":
                for line in shell_lines(text):
                    if not elsewhere(line):
                        failed.append(check_shell(line, top))
                        ran += 1
            elif kind == "python" and not elsewhere(text.lstrip()):
                done = run([sys.executable, "-c", text], top)
                failed.append(None if done.returncode == 0 else f"{page}: python block: {done.stderr[-1500:]}")
                ran += 1
            elif kind == "":
                failed.append(check_prompt(text, top))
                ran += 1
    failed = [f for f in failed if f]
    assert not failed, "\n\n".join(failed)
    assert ran > 20
    written = sorted(p for p in tree(top) - sources if not built(p))
    assert written == [], "written outside out/ and the build folders"
    cleaned = run(["make", "clean"], top)
    assert cleaned.returncode == 0 and tree(top) == sources, (cleaned.stderr, sorted(tree(top) ^ sources))


def test_every_line_run_elsewhere_is_shown_somewhere():
    """An entry of ELSEWHERE that no page shows any more goes, so that the list stays true."""
    shown = "\n".join((TOP / page).read_text() for page in PAGES)
    assert [start for start in ELSEWHERE if start not in shown] == []
