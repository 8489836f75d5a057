"""A real XRootD server (Debian's `xrootd`, package xrootd-server) on 127.0.0.1, for tests of
root:// inputs: a configuration file and an exported folder of its own, started on a free port
and stopped by its own pid.

The files are exported under a name that is no local path (/vostrel-store/...): for a root://
name on this host whose path also exists locally, TFile::Open opens the local file and never
asks the server."""

from __future__ import annotations

import ipaddress
import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import psutil
import pytest

from .processes import free_port

XROOTD = shutil.which("xrootd")
STORE = "vostrel-store"  # the exported name
START_S = 60  # the longest wait for a server to listen, on a busy machine
STOP_S = 30

# xrootd 5.5 listens on the wildcard address and has no setting for another; this shim, preloaded
# into the server alone, makes its wildcard binds loopback ones (IPv6 ones the mapped 127.0.0.1).
LOOPBACK_SHIM = r"""
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>

extern "C" int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
   using Bind = int (*)(int, const struct sockaddr *, socklen_t);
   static const Bind real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
   if (addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
      sockaddr_in a;
      std::memcpy(&a, addr, sizeof a);
      if (a.sin_addr.s_addr == htonl(INADDR_ANY)) {
         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         return real(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
      }
   } else if (addr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
      sockaddr_in6 a;
      std::memcpy(&a, addr, sizeof a);
      if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) {
         static const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
         std::memcpy(&a.sin6_addr, mapped, sizeof mapped);
         return real(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
      }
   }
   return real(fd, addr, len);
}
"""


def loopback_shim(where: Path) -> Path:
    source, library = where / "loopback.cc", where / "libloopback.so"
    source.write_text(LOOPBACK_SHIM)
    subprocess.run(["g++", "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True,
                   capture_output=True, text=True, timeout=300)
    return library


def is_loopback(address: str) -> bool:
    ip = ipaddress.ip_address(address)
    return (getattr(ip, "ipv4_mapped", None) or ip).is_loopback


class XRootDServer:
    """One xrootd process serving `folder`/export read-only as root://127.0.0.1:PORT//vostrel-store/.

    As root the server runs as nobody (-R): it then cannot pass the test's own folders (pytest
    makes them 0700), so it runs in a mount namespace of its own where its folder is bound to
    /mnt; nothing is mounted for anyone else, and the binding goes with the process."""

    def __init__(self, folder: Path, shim: Path):
        self.folder = folder
        self.shim = shim
        self.store = folder / "export" / STORE
        self.log = folder / "logs" / "xrootd.log"
        self.proc: subprocess.Popen | None = None
        self.port = 0
        assert not os.path.exists(f"/{STORE}"), f"/{STORE} exists here: root:// names would be opened locally"
        for sub in ("admin", "run", "logs"):
            (folder / sub).mkdir(parents=True, exist_ok=True)
        self.store.mkdir(parents=True, exist_ok=True)
        self.as_root = os.geteuid() == 0
        if self.as_root:
            for sub in ("admin", "run", "logs"):  # the server writes these as nobody
                shutil.chown(folder / sub, user="nobody")
            for path in (folder, folder / "export", self.store):
                path.chmod(0o755)
        seen = "/mnt" if self.as_root else str(folder)
        (folder / "xrootd.cfg").write_text(
            f"oss.localroot {seen}/export\n"
            f"all.export /{STORE} r/o\n"
            f"all.adminpath {seen}/admin\n"
            f"all.pidpath {seen}/run\n")

    def url(self, name: str) -> str:
        return f"root://127.0.0.1:{self.port}//{STORE}/{name}"

    def export(self, path: Path, name: str | None = None) -> str:
        """A copy of the file in the exported folder, readable by the server; gives its root:// name."""
        target = self.store / (name or path.name)
        shutil.copyfile(path, target)
        target.chmod(0o644)
        return self.url(target.name)

    def command(self) -> list[str]:
        if not self.as_root:
            return [XROOTD, "-c", str(self.folder / "xrootd.cfg"), "-p", str(self.port), "-l", str(self.log)]
        script = ('mount --bind "$0" /mnt && export LD_PRELOAD="$1" && '
                  'exec "$2" -c /mnt/xrootd.cfg -p "$3" -R nobody -l /mnt/logs/xrootd.log')
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, str(self.folder),
                str(self.shim), XROOTD, str(self.port)]

    def launch(self) -> bool:
        """Starts the server on its port; true once it accepts connections there."""
        env = {**os.environ, "LD_PRELOAD": str(self.shim)} if not self.as_root else dict(os.environ)
        with open(self.folder / "stderr", "ab") as err:
            self.proc = subprocess.Popen(self.command(), cwd=self.folder, env=env, stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err)
        return self.wait_listening()

    def start(self) -> "XRootDServer":
        """Starts the server on a free port and waits until it accepts connections; a port taken
        meanwhile by another process is tried again with another."""
        for _ in range(5):
            self.port = free_port()
            if self.launch():
                return self
            self.stop()
        raise RuntimeError(f"xrootd did not start: {self.log_tail()}")

    def restart(self) -> "XRootDServer":
        """The server back on the same port after it was lost, so that its names stay the same;
        the port may be held a moment after the kill."""
        self.stop()
        deadline = time.monotonic() + START_S
        while not self.launch():
            self.stop()
            if time.monotonic() > deadline:
                raise RuntimeError(f"xrootd did not start again on {self.port}: {self.log_tail()}")
            time.sleep(0.5)
        return self

    def listening(self) -> list[tuple[str, int]]:
        try:
            return [c.laddr for c in psutil.Process(self.proc.pid).net_connections(kind="inet")
                    if c.status == psutil.CONN_LISTEN]
        except psutil.NoSuchProcess:
            return []

    def wait_listening(self) -> bool:
        deadline = time.monotonic() + START_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # the port was taken, or the set-up is wrong (the log says)
            if any(port == self.port for _, port in self.listening()):
                bound = self.listening()
                assert all(is_loopback(address) for address, _ in bound), f"xrootd listens beyond 127.0.0.1: {bound}"
                with socket.create_connection(("127.0.0.1", self.port), timeout=10):
                    return True
            time.sleep(0.05)
        raise RuntimeError(f"xrootd did not listen on {self.port} within {START_S} s: {self.log_tail()}")

    def served_bytes(self) -> int:
        """What the server has read so far (its files, through the kernel)."""
        return psutil.Process(self.proc.pid).io_counters().read_chars

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def kill(self) -> None:
        """The server gone at once, as in a crash."""
        if self.alive():
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(STOP_S)

    def stop(self) -> None:
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(STOP_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        if self.proc is not None:
            self.proc.wait(STOP_S)

    def log_tail(self, lines: int = 20) -> str:
        text = ""
        for path in (self.folder / "stderr", self.log):
            if path.exists():
                text += "\n".join(path.read_text(errors="replace").splitlines()[-lines:]) + "\n"
        return text


@pytest.fixture(scope="session")
def xrootd_shim(tmp_path_factory) -> Path:
    if XROOTD is None:
        pytest.skip("no xrootd here: Debian's package xrootd-server (.ci/run installs it)")
    return loopback_shim(tmp_path_factory.mktemp("xrootd-shim"))


@pytest.fixture
def xrootd(tmp_path, xrootd_shim):
    """A running XRootD server of this test's own, on 127.0.0.1; stopped after the test."""
    server = XRootDServer(tmp_path / "xrootd", xrootd_shim)
    try:
        yield server.start()
    finally:
        server.stop()
