"""The compiled code of a run: the module and the engine, built by ACLiC once per
version of their sources into a folder of that version's own, under a lock, so that runs started
together never build over each other and a run with sources unchanged only loads the libraries."""

from __future__ import annotations

import fcntl
import hashlib
from contextlib import contextmanager
from pathlib import Path

TOP = Path(__file__).resolve().parents[1]
MODULE = TOP / "analysis" / "vostrel.C"
ENGINE = TOP / "fullstats" / "engine.C"
SOURCES = [p for folder in ("analysis", "selection", "display", "fullstats") for p in sorted((TOP / folder).glob("*.[Ch]"))]


def version(ROOT) -> str:
    """What the libraries depend on: every source byte, the framework's version, the compiler and
    its flags (a build under a sanitizer is another build)."""
    digest = hashlib.sha256(ROOT.gROOT.GetVersion().encode())
    digest.update(ROOT.gSystem.GetMakeSharedLib().encode())
    digest.update(ROOT.gSystem.GetFlagsOpt().encode())
    for path in SOURCES:
        digest.update(str(path.relative_to(TOP)).encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


@contextmanager
def locked(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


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


def libraries(ROOT, build_root: Path) -> list[str]:
    """The module's library and the pool's, built if this version has none yet; in load order."""
    folder = build_root / version(ROOT)
    built = [folder / "vostrel_C.so", folder / "engine_C.so"]
    ready = folder / "ready"
    if ready.exists():
        return [str(p) for p in built]
    with locked(build_root / f"{folder.name}.lock"):
        if not ready.exists():
            for source in (MODULE, ENGINE):
                compile_and_load(ROOT, source, folder)
            missing = [str(p) for p in built if not p.exists()]
            if missing:
                raise RuntimeError(f"ACLiC left no {', '.join(missing)}")
            ready.touch()
    return [str(p) for p in built]


def load(libs: list[str]) -> None:
    """Makes the compiled code known to this process's framework: on the client and, before
    its first chunk, on every Dask worker."""
    import ROOT

    ROOT.gROOT.SetBatch(True)
    for lib in libs:
        if ROOT.gSystem.Load(lib) < 0:
            raise RuntimeError(f"cannot load {lib}")
