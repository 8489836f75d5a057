"""The TLS credentials of the Dask clusters a run uses. A local cluster gets Dask's temporary ones,
which live in its processes' memory alone. A cluster of the user's own (--scheduler, the batch
jobs) takes a key and certificate from a private folder (--new-credentials makes one), or the files
that Dask's configuration names (distributed.comm.tls.*). Either is checked as ssh checks a key: a
file or folder that someone else owns, or that others may read or write, is refused, and so is one
below a folder that others may write (they could swap it after the check)."""

from __future__ import annotations

import os
import stat
import sys

from . import RunError

FOLDER = "~/.vostrel-dask"  # the private folder of the batch jobs' workers when none is named
CERT, KEY = "cert.pem", "key.pem"  # one identity: the certificate is its own authority
SECURED = "tls://"


class Unsafe(RunError):
    """Credentials that another user could read, write or swap."""


def owner(uid: int) -> str:
    import pwd

    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def unsafe(st: os.stat_result, private: bool) -> str | None:
    """Why a file or folder (its lstat) is not safe to take credentials from: another's, a link, or
    open to others (to read as well, when `private`: a key, or a folder of one)."""
    if stat.S_ISLNK(st.st_mode):
        return "is a symbolic link"
    if st.st_uid != os.geteuid() and (private or st.st_uid != 0):  # a public certificate may be root's
        return f"belongs to {owner(st.st_uid)}, not to you"
    mode = stat.S_IMODE(st.st_mode)
    if mode & (0o077 if private else 0o022):
        others, fix = ("read or write", "go-rwx") if private else ("write", "go-w")
        return f"is mode {mode:04o}: others can {others} it; chmod {fix} it"
    return None


def swappable(path: str) -> str | None:
    """Why a folder above `path` lets someone else replace what lies below it: writable by others
    (unless sticky, as /tmp is) or owned by another than you or root."""
    folder = os.path.dirname(os.path.realpath(path))
    while True:
        st = os.stat(folder)
        if st.st_uid not in (0, os.geteuid()):
            return f"its folder {folder} belongs to {owner(st.st_uid)}"
        if st.st_mode & 0o022 and not st.st_mode & stat.S_ISVTX:
            return f"its folder {folder} is mode {stat.S_IMODE(st.st_mode):04o}: others can swap what it holds"
        if folder == "/":
            return None
        folder = os.path.dirname(folder)


def checked(path: str, private: bool) -> str:
    """`path`, once it is safe to read credentials from; Unsafe otherwise."""
    try:
        why = unsafe(os.lstat(path), private) or swappable(path)
    except OSError as exc:
        raise Unsafe(f"{path}: {(exc.strerror or str(exc)).lower()}") from None
    if why:
        raise Unsafe(f"{path} {why}")
    return path


def folder_files(folder: str) -> tuple[str, str]:
    """The certificate and key of a private credentials folder, each checked with the folder."""
    top = checked(os.path.expanduser(folder), private=True)
    if not os.path.isdir(top):
        raise Unsafe(f"{top} is no folder")
    return checked(os.path.join(top, CERT), private=True), checked(os.path.join(top, KEY), private=True)


def private_security(folder: str = FOLDER):
    """Dask's Security of the credentials in `folder`, for every role: the command's client, the
    scheduler and workers of a cluster of your own (dask-jobqueue's security=)."""
    from distributed import Security

    cert, key = folder_files(folder)
    return Security(require_encryption=True, tls_ca_file=cert, tls_client_cert=cert, tls_client_key=key,
                    tls_scheduler_cert=cert, tls_scheduler_key=key, tls_worker_cert=cert, tls_worker_key=key)


def configured_security():
    """The client's credentials that Dask's configuration names (distributed.comm.tls.*), each
    file checked; None when it names no authority."""
    from distributed import Security

    security = Security()
    if not security.tls_ca_file:
        return None
    for name, private in (("tls_ca_file", False), ("tls_client_cert", False), ("tls_client_key", True)):
        path = getattr(security, name)
        if path:  # a certificate's key may sit in its file: then that file is private
            checked(path, private or (name == "tls_client_cert" and not security.tls_client_key))
    return security


def for_scheduler(address: str, folder: str | None, insecure: bool):
    """The client's Security for the scheduler at `address`; None for an unsecured one, which only
    `insecure` (--insecure-scheduler) lets through, said in a line."""
    from . import say

    if not address.startswith(SECURED):
        if not insecure:
            raise RunError(f"--scheduler {address}: the scheduler is not secured, and any user of its machines "
                           f"who reaches it can join it and run code as you; start it with TLS ({SECURED}, "
                           "docs/shared-machine.md), or give --insecure-scheduler to run on it all the same")
        say(f"--scheduler {address}: not secured (--insecure-scheduler): any user who reaches it can join it "
            "and run code as you")
        return None
    try:
        security = private_security(folder) if folder else configured_security() or private_security()
    except Unsafe as exc:
        hint = "" if folder else (f" (no --credentials DIR given, nor distributed.comm.tls.ca-file in Dask's "
                                  "configuration; fullstats --new-credentials DIR makes a private folder)")
        raise Unsafe(f"the TLS credentials for --scheduler {address}: {exc}{hint}") from None
    return security


def worker_options(security) -> list[str]:
    """The options that give a `dask worker` the same credentials as `security`."""
    if security is None:
        return []
    cert = security.tls_worker_cert or security.tls_client_cert
    key = security.tls_worker_key or security.tls_client_key
    return ["--tls-ca-file", security.tls_ca_file, "--tls-cert", cert, *(["--tls-key", key] if key else [])]


def make(folder: str) -> str:
    """A new private folder (mode 0700) holding a new key (0600) and its certificate: Dask's own
    temporary credentials, valid for a year, written down. An existing folder is left alone."""
    from distributed import Security

    path = os.path.expanduser(folder)
    try:
        os.mkdir(path, 0o700)
    except OSError as exc:
        why = "it exists already; give a new folder" if isinstance(exc, FileExistsError) else exc.strerror.lower()
        raise RunError(f"--new-credentials {folder}: {why}") from None
    # what is written below goes into this folder and no other, whoever renames it meanwhile
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    try:
        os.fchmod(fd, 0o700)  # whatever the umask
        why = unsafe(os.fstat(fd), private=True)
        if why:
            raise Unsafe(f"--new-credentials {folder}: {path} {why}")
        temporary = Security.temporary()
        for name, text in ((CERT, temporary.tls_ca_file), (KEY, temporary.tls_client_key)):
            out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600, dir_fd=fd)
            with os.fdopen(out, "w", encoding="ascii") as f:
                f.write(text)
    finally:
        os.close(fd)
    return path


def main(argv: list[str]) -> int:
    """For examples/batch-worker.sh: the `dask worker` options of the private folder named (or the
    default one), checked, a word a line; one line and exit 1 otherwise."""
    try:
        print("\n".join(worker_options(private_security(argv[0] if argv else FOLDER))))
    except RunError as exc:
        print(f"batch-worker.sh: the TLS credentials: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
