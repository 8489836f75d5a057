"""The compiled code of a run: the module, the engine and the runner, built by ACLiC in root.exe
once per version of their sources into a folder of that version's own, under a lock, so that runs
started together never build over each other and a run with sources unchanged only finds them.
Nothing here imports the framework into Python: a local run never needs it there."""

from __future__ import annotations

import fcntl
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
MODULE = TOP / "analysis" / "vostrel.C"
ENGINE = TOP / "fullstats" / "engine"
BUILDER = ENGINE / "build.C"
# not the files that ACLiC writes for a while beside a source built at the prompt in place
SOURCES = [p for folder in ("analysis", "selection", "display", "fullstats/engine") for p in sorted((TOP / folder).glob("*.[Ch]"))
           if "_ACLiC_" not in p.name]
# the front's signal library and what it includes
CTRL_C_SOURCES = [ENGINE / name for name in ("ctrl_c.C", "interrupt.C", "interrupt.h", "say.h", "credentials.h")]


@dataclass(frozen=True)
class Built:
    version: str  # of the sources and what builds them
    libraries: list  # in load order
    runner: str


def root_exe() -> str:
    """The framework's own program: the wheel's in this environment, else the one on PATH."""
    for entry in sys.path:  # where `import ROOT` would find the package, without running it
        wheel = Path(entry or ".") / "ROOT" / "bin" / "root.exe"
        if wheel.exists():
            return str(wheel)
    found = shutil.which("root.exe")
    if not found:
        raise RuntimeError("no root.exe: neither the ROOT package of this Python nor one on PATH has it")
    return found


def identity(path: str) -> bytes:
    real = os.path.realpath(path)
    st = os.stat(real)
    return f"{real}\0{st.st_size}\0{st.st_mtime_ns}\0".encode()


def version(flags: str = "", sources=SOURCES) -> str:
    """What the build depends on: every source byte, the framework's installation, the compiler
    and the flags (a build under a sanitizer is another build)."""
    exe = root_exe()
    digest = hashlib.sha256(identity(exe))
    core = Path(os.path.realpath(exe)).parents[1] / "lib" / "libCore.so"
    if core.exists():
        digest.update(identity(str(core)))
    compiler = shutil.which("c++")
    if compiler:
        digest.update(identity(compiler))
    digest.update(flags.encode() + b"\0")
    for path in sources:
        digest.update(str(path.relative_to(TOP)).encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


WAIT_S = 0.1  # between looks at Ctrl-C while a build runs or another's is waited for


@contextmanager
def locked(path: Path, between=lambda: None):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as lock:
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                between()
                time.sleep(WAIT_S)
        try:
            yield lock.fileno()
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def build(build_root: Path, flags: str = "", between=lambda: None) -> Built:
    """The libraries and the runner of this version, built if it has none yet; `between()` is
    called while it waits, and what it raises stops the build."""
    if "-fsanitize" in flags:
        # a sanitizer's build in a tree of its own: its libraries load only under its runtime, and
        # one found where the plain build is looked for ended every later run
        build_root = build_root.with_name(build_root.name + "-sanitized")
    folder = build_root / version(flags)
    built = Built(folder.name, [str(folder / "vostrel_C.so"), str(folder / "engine_C.so")], str(folder / "runner"))
    built_once(folder, f'{BUILDER}("{folder}", "{flags}")', [*built.libraries, built.runner], between)
    return built


def ctrl_c_library(build_root: Path) -> str:
    """The front's signal library (fullstats/engine/ctrl_c.C), plain code built on its own, once per
    version, in a second or two; a signal meanwhile waits for it, blocked."""
    folder = build_root / f"ctrl-c-{version(sources=CTRL_C_SOURCES)}"
    library = folder / "ctrl_c.so"
    built_once(folder, f'gSystem->Exit(build_ctrl_c("{folder}"))', [str(library)], lambda: None, load=BUILDER)
    return str(library)


def built_once(folder: Path, call: str, made: list, between, load: Path | None = None) -> None:
    """`call` run by root.exe into `folder`, unless an earlier build made it whole (`made`, all of
    them): under a lock, so that runs started together never build over each other."""
    ready = folder / "ready"
    if ready.exists():
        return
    with locked(folder.with_name(f"{folder.name}.lock"), between) as held:
        if not ready.exists():
            shutil.rmtree(folder, ignore_errors=True)  # what a stopped build left is not trusted
            folder.mkdir(parents=True)
            returncode, words = built_by_root(call, between, held, load)
            missing = [p for p in made if not os.path.exists(p)]
            if returncode != 0 or missing or ("(int) 0" not in words and load is None):
                raise RuntimeError(f"the build in {folder} failed:\n" + "\n".join(words.splitlines()[-20:]))
            ready.touch()


def built_by_root(call: str, between, lock_fd: int, load: Path | None = None) -> tuple[int, str]:
    """root.exe running `call` (after loading the macro `load`), its words; stopped (with what it
    runs) when `between()` raises.
    It holds the build's lock too: a build that outlives a command killed meanwhile keeps the next
    one waiting, never building beside it."""
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as words:
        # ended with this process however it ends (util-linux's setpriv, where there is one)
        tied = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []
        calls = ["-e", f".L {load}", "-e", call] if load else [call]
        proc = subprocess.Popen([*tied, root_exe(), "-l", "-b", "-q", *calls], cwd=TOP, stdout=words,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True,
                                pass_fds=(lock_fd,))
        try:
            while proc.poll() is None:
                between()
                try:
                    proc.wait(WAIT_S)
                except subprocess.TimeoutExpired:
                    pass
        except BaseException:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        words.seek(0)
        return proc.returncode, words.read()


def compile_and_load(ROOT, source: Path, folder: Path) -> None:
    """`source` built by ACLiC in `folder` (unless built there already) and loaded, as `.L
    source+` does at the prompt. Each caller keeps a folder of its own: a library that ACLiC
    links inside Python does not load at the root prompt, and the prompt's is analysis/vostrel_C.so."""
    ROOT.gSystem.SetBuildDir(str(folder), True)
    if ROOT.gSystem.CompileMacro(str(source), "k") != 1:
        raise RuntimeError(f"ACLiC could not build {source}")


def load_module(ROOT, folder: Path) -> None:
    """The module, for the figures, the notebook and the tests."""
    compile_and_load(ROOT, MODULE, folder)


FLAGS_VARIABLE = "VOSTREL_BUILD_FLAGS"  # the command's builds with other flags (a sanitizer's)


def command_flags() -> str:
    return os.environ.get(FLAGS_VARIABLE, "")


def libraries(ROOT, build_root: Path) -> list[str]:
    """The module's library and the engine's, for a process with the framework in Python (a Dask
    worker, a test); built as the runner's are, with this process's sanitizer flags if it has them."""
    flags = str(ROOT.gSystem.GetFlagsOpt())
    return build(build_root, flags if "-fsanitize" in flags else "").libraries


def load(libs: list[str]) -> None:
    """Makes the compiled code known to this process's framework: on the client and, before
    its first chunk, on every Dask worker."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    for lib in libs:
        if ROOT.gSystem.Load(lib) < 0:
            raise RuntimeError(f"cannot load {lib}")
