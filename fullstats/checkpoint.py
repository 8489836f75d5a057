"""Each file's merged result kept in a folder (--checkpoint DIR) as soon as the file is whole, so
that a run stopped half-way and started again takes it instead of reading the file again. A
stored result carries what it depends on and is taken only while all of it still holds."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
import secrets
import struct
import zlib
from dataclasses import dataclass

MAGIC = b"fullstats checkpoint 1\n"
SUFFIX = ".checkpoint"
COPY_MARK = ".copy"  # beside a file's stored result: the compact copy a run set out to make of it
DIGEST = 32  # sha256 of everything before it: a torn or altered file never reads as whole


class Stale(Exception):
    """The stored result was made of something else; the message says what changed."""


class Damaged(Exception):
    """The stored file does not read as a checkpoint; the message says why."""


@dataclass(frozen=True)
class Key:
    module: str  # the module's source version (fullstats.build.version)
    name: str  # the input, absolute
    size: int | None  # of a local input, with its modification time; None for a remote one
    mtime_ns: int | None
    uuid: str  # the ROOT file's own
    entries: int  # the tree's
    read: tuple  # (first, end) of the entries read, however the run cut them into chunks
    copy: tuple | None = None  # (name, size, mtime_ns) of its compact copy; compared in --slim runs only
    variations: tuple = ()  # the systematic variations evaluated beside the nominal choices, as text


def identity(path: str) -> tuple[int | None, int | None]:
    """Size and modification time of a local file; (None, None) when there is none to stat."""
    try:
        st = os.stat(path)
    except OSError:
        return None, None
    return st.st_size, st.st_mtime_ns


def path_of(folder: str, name: str) -> str:
    """One file per input, named after it (readable) and its hash (unique)."""
    base = os.path.basename(name.rstrip("/"))[:80] or "input"
    return os.path.join(folder, f"{base}.{hashlib.sha256(name.encode()).hexdigest()[:16]}{SUFFIX}")


def encode(key: Key, data: bytes) -> bytes:
    """The key as JSON, then the bytes compressed (mostly empty bins: 400 kB become a few kB)."""
    head = json.dumps(dataclasses.asdict(key), sort_keys=True).encode()
    data = zlib.compress(data, 1)
    body = MAGIC + struct.pack(">QQ", len(head), len(data)) + head + data
    return body + hashlib.sha256(body).digest()


def decode(blob: bytes) -> tuple[dict, bytes]:
    if not blob.startswith(MAGIC):
        raise Damaged("not a checkpoint file")
    fixed = len(MAGIC) + 16
    if len(blob) < fixed + DIGEST:
        raise Damaged(f"{len(blob)} bytes, too short")
    head, size = struct.unpack(">QQ", blob[len(MAGIC):fixed])
    if len(blob) != fixed + head + size + DIGEST:
        raise Damaged(f"{len(blob)} bytes where its lengths say {fixed + head + size + DIGEST}")
    if hashlib.sha256(blob[:-DIGEST]).digest() != blob[-DIGEST:]:
        raise Damaged("its checksum does not match")
    try:
        key = json.loads(blob[fixed:fixed + head])
    except ValueError as exc:
        raise Damaged(f"its key does not read: {exc}") from None
    if not isinstance(key, dict) or set(key) != {f.name for f in dataclasses.fields(Key)}:
        raise Damaged("its key is of another form")
    try:
        return key, zlib.decompress(blob[fixed + head:-DIGEST])
    except zlib.error as exc:
        raise Damaged(f"its result does not decompress: {exc}") from None


def read(folder: str, name: str) -> tuple[dict, bytes] | None:
    """The stored key (as a dict) and bytes of this input; None when nothing is stored."""
    try:
        with open(path_of(folder, name), "rb") as f:
            blob = f.read()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise Damaged(exc.strerror or str(exc)) from None
    return decode(blob)


def span(read) -> str:
    return f"entries {read[0]} to {read[1] - 1}" if read else "no entries"


# What a stored result depends on, field by field, and how a change of each is said.
CHANGES = (
    ("module", lambda was, now: f"the module changed from version {was} to {now}"),
    ("name", lambda was, now: f"it was made of {was}"),
    ("size", lambda was, now: f"its size changed from {was} to {now} bytes"),
    ("mtime_ns", lambda was, now: "its modification time changed"),
    ("uuid", lambda was, now: f"its UUID changed from {was} to {now}"),
    ("entries", lambda was, now: f"its entries changed from {was} to {now}"),
    ("read", lambda was, now: f"what is read changed from {span(was)} to {span(now)}"),
    ("variations", lambda was, now: "the variations evaluated beside the nominal choices changed"),
)


def copy_change(was, now) -> str | None:
    """A result made with --slim holds only while its copy is in place as it was made."""
    if now is None or was == now:
        return None
    if was is None:
        return "no compact copy was made with it"
    return f"its compact copy {now[0]} is missing" if now[1] is None else f"its compact copy {now[0]} changed"


def changes(stored: dict, wanted: Key) -> list[str]:
    """What differs between the stored key and the wanted one, in words."""
    now = json.loads(json.dumps(dataclasses.asdict(wanted)))
    said = [say(stored[field], now[field]) for field, say in CHANGES if stored[field] != now[field]]
    copy = copy_change(stored["copy"], now["copy"])
    return said + [copy] if copy else said


def load(folder: str, key: Key) -> bytes | None:
    """The stored bytes of this input when everything they depend on matches `key`; None when
    nothing is stored. Raises Stale (what changed) or Damaged (why it does not read)."""
    found = read(folder, key.name)
    if found is None:
        return None
    stored, data = found
    said = changes(stored, key)
    if said:
        raise Stale("; ".join(said))
    return data


def recorded_copy(folder: str, name: str) -> tuple | None:
    """The compact copy that a stored result of this input was made with, whatever else holds."""
    try:
        found = read(folder, name)
    except Damaged:
        return None
    copy = found[0]["copy"] if found else None
    return tuple(copy) if isinstance(copy, list) and len(copy) == 3 else None


def copy_mark_of(folder: str, name: str) -> str:
    return path_of(folder, name)[: -len(SUFFIX)] + COPY_MARK


def mark_copy(folder: str, name: str, copy: str) -> None:
    """Before the copy of this input is written: the copy is this checkpoint's to remake. A copy
    renamed into place just before a stop, whose result was never stored, is then taken for what it
    is on the rerun, not for somebody else's file."""
    mark = copy_mark_of(folder, name)
    text = json.dumps({"input": name, "copy": copy})
    try:
        with open(mark, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    temporary = f"{mark}.{os.getpid()}-{secrets.token_hex(4)}.part"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, mark)


def marked_copy(folder: str, name: str) -> str | None:
    """The copy that a run with this checkpoint set out to write of this input, if any."""
    try:
        with open(copy_mark_of(folder, name), encoding="utf-8") as f:
            found = json.loads(f.read())
    except (OSError, ValueError):
        return None
    copy = found.get("copy") if isinstance(found, dict) and found.get("input") == name else None
    return copy if isinstance(copy, str) else None


def sync_folder(folder: str) -> None:
    """The rename made durable; some shared file systems cannot sync a folder, and need not."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def store(folder: str, key: Key, data: bytes) -> str:
    """Written under a temporary name in the folder, synced, then renamed: a stop at any moment
    leaves the old file or the new one, never part of one. Gives the file's name."""
    final = path_of(folder, key.name)
    temporary = f"{final}.{os.getpid()}-{secrets.token_hex(4)}.part"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)  # as the umask allows, like any file
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(encode(key, data))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, final)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
    sync_folder(folder)
    return final
