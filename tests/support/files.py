"""Event files as the tests write them, and damage done to them afterwards at the byte level or
in the tree's metadata."""

from __future__ import annotations

import shutil
import struct
import subprocess
import sys

from eventfile import changed_layout, write_events

from .places import TOP


def make_sample(path, events: int, seed: int) -> subprocess.CompletedProcess:
    """A toy-MC sample written by the generator's own command."""
    return subprocess.run(
        [sys.executable, str(TOP / "samplegen" / "make_sample.py"), "--events", str(events), "--seed", str(seed),
         "--output", str(path)],
        check=True, capture_output=True, text=True)


def make_samples(where, seeds, events=150):
    """One toy-MC sample of `events` per seed, in `where`."""
    paths = [where / f"sample-{seed}.root" for seed in seeds]
    for seed, path in zip(seeds, paths):
        make_sample(path, events, seed)
    return paths


def toy(path, events, seed):
    """Toy-MC events written by the tests' writer (faster than the generator's command)."""
    from make_sample import toy_events

    return write(path, toy_events(events, seed))


def variable(*prefixes):
    """A layout with the arrays of these collections counted by their Ntrack."""
    return changed_layout(**{f"{p}_{q}": {"rows": f"{p}_Ntrack"} for p in prefixes
                             for q in ("pdg", "mother", "startXYZT", "startMomentum")})


def write(path, events, **kw):
    write_events(str(path), events, **kw)
    return path


def corrupt_basket(path, branch, entry, alone=True):
    """Overwrites the middle of the basket that holds this entry (alone, unless told otherwise);
    gives the entries of that basket."""
    import uproot

    b = uproot.open(path)["qorselection/T_PFDump"][branch]
    first = list(b.member("fBasketEntry")[: b.num_baskets + 1])
    k = max(n for n, start in enumerate(first[:-1]) if start <= entry)
    assert not alone or first[k] == entry and first[k + 1] == entry + 1, f"{branch}: entry {entry} shares its basket"
    seek, size = b.member("fBasketSeek")[k], b.member("fBasketBytes")[k]
    with open(path, "r+b") as f:
        f.seek(int(seek) + size // 2)
        f.write(b"\xa5" * 64)
    return range(int(first[k]), int(first[k + 1]))


def basket_of(path, branch, entry):
    """The basket that holds this entry: its seek, its key as uproot reads it, the entry's index in it."""
    import uproot

    b = uproot.open(path)["qorselection/T_PFDump"][branch]
    first = list(b.member("fBasketEntry")[: b.num_baskets + 1])
    k = max(n for n in range(b.num_baskets) if first[n] <= entry)
    return int(b.member("fBasketSeek")[k]), b.basket(k), entry - first[k]


def damage_key(path, branch, entry, objlen):
    """Makes the key of this entry's basket claim another object length (the length of the data
    after the key, uncompressed), the data left as written."""
    seek, _, _ = basket_of(path, branch, entry)
    with open(path, "r+b") as f:
        f.seek(seek + 6)  # after the key's byte count (4) and version (2)
        f.write(struct.pack(">i", objlen))
    return path


def damage_entry(path, branch, entry, at, value):
    """Writes the big-endian 32-bit `value` at byte `at` of this entry's bytes in its basket, which
    must be stored uncompressed (a file written with compression=0). For a daughters entry byte 6
    holds the number of lists and byte 10 the first list's length."""
    seek, basket, n = basket_of(path, branch, entry)
    keylen, objlen = basket.member("fKeylen"), basket.member("fObjlen")
    assert basket.member("fNbytes") == keylen + objlen, f"{branch}: basket of entry {entry} is compressed"
    begin = int(basket.byte_offsets[n]) if basket.byte_offsets is not None else n * basket.member("fNevBufSize")
    with open(path, "r+b") as f:
        f.seek(seek + keylen + begin + at)
        f.write(struct.pack(">i", value))
    return path


def zero_basket(path, branch, entry, after_key=False):
    """Overwrites with zeros the basket that holds this entry, whole or (after_key) all of it after
    its key: what a disk gives back of a block it lost."""
    seek, basket, _ = basket_of(path, branch, entry)
    size = basket.member("fNbytes")
    start = basket.member("fKeylen") if after_key else 0
    with open(path, "r+b") as f:
        f.seek(seek + start)
        f.write(bytes(size - start))
    return path


def cut_short(path, fraction=0.001):
    """The file without its last `fraction` of bytes, as a copy that stopped early leaves it."""
    data = path.read_bytes()
    path.write_bytes(data[: len(data) - max(1, int(len(data) * fraction))])
    return path


def crashing(path, like):
    """A copy of `like` that ROOT 6.40 crashes on while it streams the tree (TDirectoryFile::Get),
    before the module sees anything of it: the tree's record rewritten uncompressed, and 0x7fffffff
    written 218 bytes into it (among its branches' counts). What the module cannot check for, for
    the tests of what a crash says."""
    import ROOT

    shutil.copy(like, path)
    f = ROOT.TFile.Open(str(path), "UPDATE")
    f.SetCompressionSettings(0)
    folder = f.GetDirectory("qorselection")
    folder.cd()
    folder.Get("T_PFDump").Write("", ROOT.TObject.kOverwrite)
    f.Close()
    f = ROOT.TFile.Open(str(path))
    key = f.GetDirectory("qorselection").GetKey("T_PFDump")
    seek, keylen, stored = key.GetSeekKey(), key.GetKeylen(), key.GetNbytes() - key.GetKeylen() == key.GetObjlen()
    f.Close()
    assert stored, "the tree's record is written as it is"
    with open(path, "r+b") as out:
        out.seek(seek + keylen + 218)
        out.write(struct.pack(">i", 0x7FFFFFFF))
    return path


def header_field(path, name, value):
    """Rewrites one 32-bit field of the file's header: "nbytes_info", the streamer-info record's length."""
    data = bytearray(path.read_bytes())
    large = struct.unpack(">i", data[4:8])[0] >= 1000000  # 64-bit seeks after the version
    at = {"nbytes_info": 53 if large else 41}[name]
    data[at:at + 4] = struct.pack(">i", value)
    path.write_bytes(bytes(data))
    return path


def retouch(path, branch, **leaf):
    """Rewrites the tree's metadata with the leaf of one branch changed, the data left as written:
    offset, length (static), len_type (bytes per value), maximum (of a count leaf), extra_leaf;
    or the branch's own basket_size (the buffer the framework allocates to read a basket) and
    entry_offset_len (the entry-offset array it allocates with it)."""
    import ROOT

    f = ROOT.TFile.Open(str(path), "UPDATE")
    tree = f.Get("qorselection/T_PFDump")
    target = tree.GetBranch(branch).GetListOfLeaves().At(0)
    if "offset" in leaf:
        target.SetOffset(leaf["offset"])
    if "length" in leaf:
        target.SetLen(leaf["length"])
    if "maximum" in leaf:
        target.SetMaximum(leaf["maximum"])
    if leaf.get("extra_leaf"):
        spare = ROOT.TLeafI(tree.GetBranch(branch), "spare", "spare")
        ROOT.SetOwnership(spare, False)
        tree.GetBranch(branch).GetListOfLeaves().Add(spare)
    # no setters (or a clamping one): written through the class's own record of the member
    for key, cls, obj, member in (("len_type", ROOT.TLeaf, target, "fLenType"),
                                  ("basket_size", ROOT.TBranch, tree.GetBranch(branch), "fBasketSize"),
                                  ("entry_offset_len", ROOT.TBranch, tree.GetBranch(branch), "fEntryOffsetLen")):
        if key in leaf:
            offset = cls.Class().GetDataMemberOffset(member)
            ROOT.gInterpreter.ProcessLine(f"*(Int_t *)((char *){ROOT.addressof(obj)} + {offset}) = {leaf[key]};")
    f.Get("qorselection").cd()
    tree.Write("", ROOT.TObject.kOverwrite)
    f.Close()
    return path


def counted_and_clustered(where):
    """Two files of toy events in unusual layouts: arrays counted by their collection's Ntrack (in
    clusters of 25), and clusters of 20 with an unreadable basket; gives both and that basket's
    entries."""
    from make_sample import toy_events

    counted = where / "counted.root"
    write_events(str(counted), toy_events(120, 7), layout=variable("truth", "reco"), cluster_entries=25)
    clustered = where / "clustered.root"
    write_events(str(clustered), toy_events(60, 8), cluster_entries=20)
    return counted, clustered, corrupt_basket(clustered, "truth_startXYZT", 33, alone=False)



class Removals:
    """The names removed from some folders, in the order the kernel saw them go (inotify: one
    queue for every folder watched), for a test of what goes before what."""

    IN_DELETE, IN_NONBLOCK = 0x200, 0o4000

    def __init__(self, *folders):
        import ctypes
        import os

        self._libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self._libc.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        self.folders = {}
        for folder in folders:
            wd = self._libc.inotify_add_watch(self.fd, str(folder).encode(), self.IN_DELETE)
            assert wd >= 0, f"{folder}: {os.strerror(ctypes.get_errno())}"
            self.folders[wd] = folder

    def removed(self) -> list:
        """Every path removed so far from the folders watched (not below them), oldest first."""
        import os

        data = b""
        while True:
            try:
                data += os.read(self.fd, 1 << 16)
            except BlockingIOError:
                break
        out, at = [], 0
        while at < len(data):
            wd, _mask, _cookie, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            out.append(self.folders[wd] / name)
            at += 16 + size
        return out

    def close(self):
        import os

        os.close(self.fd)
