"""The events and damaged files that several test modules run: good events with a bad one among
them (BAD, each case with the message and the cut-flow row it gives) and files damaged at the byte
level (DAMAGED)."""

from __future__ import annotations

import math

from eventfile import Collection, Event, Track

from .files import corrupt_basket, damage_entry, damage_key, retouch, variable, write, zero_basket

NAN = math.nan
IN_BOX = (100.0, 0.0, 500.0, 0.0)
OUTSIDE = (5.0, 0.0, 500.0, 0.0)


def electron(start=IN_BOX, energy=1.5, daughters=(2,)):
    return Track(11, 0, start, (0.6, 0.0, 0.8, energy), daughters)


def photon():
    return Track(22, 1, IN_BOX, (0.0, 0.0, 0.1, 0.1), (3, 4))


RECO = Track(11, 0, (100.1, 0.2, 499.7, 3.0), (0.6, 0.1, 0.8, 1.75), (1,))
GOOD = [Event([electron(energy=0.5 + 0.25 * k), photon()], [RECO, photon()]) for k in range(4)]
GOOD.append(Event([electron(OUTSIDE), photon()], [RECO]))

BAD = {  # name: (the entry, layout, how the file is damaged after writing, message, its cut-flow row)
    "truth daughters short, in box": (
        Event(Collection([electron(), photon()], daughters=[(2,)]), [RECO]), None, None,
        "entry 2: the truth collection has 2 tracks but 1 daughters lists; entry skipped", "kCutShortTruthLists"),
    "truth daughters short, outside box": (
        Event(Collection([electron(OUTSIDE), photon()], daughters=[]), [RECO]), None, None,
        "entry 2: the truth collection has 2 tracks but 0 daughters lists; entry skipped", "kCutShortTruthLists"),
    "reco daughters short, in box": (
        Event([electron(), photon()], Collection([RECO, photon()], daughters=[(1,)])), None, None,
        "entry 2: the reco collection has 2 tracks but 1 daughters lists; entry skipped", "kCutShortRecoLists"),
    "truth count beyond the arrays": (
        Event(Collection([electron()], count=40000, daughters=[()]), [RECO]), None, None,
        "entry 2: truth_Ntrack is 40000, more than the 30000 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    "reco count beyond the arrays": (
        Event([electron()], Collection([RECO], count=30001, daughters=[()] * 30001)), None, None,
        "entry 2: reco_Ntrack is 30001, more than the 30000 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    # the framework reads no more rows than the count leaf's recorded maximum: the rest would be
    # rows of an earlier entry
    "count above its recorded maximum": (
        Event([electron(), photon(), electron(energy=3.0)], [RECO]), variable("truth"),
        lambda p: retouch(p, "truth_Ntrack", maximum=2),
        "entry 2: truth_Ntrack is 3, more than the 2 tracks its arrays hold; entry skipped", "kCutBeyondArrays"),
    "truth arrays unreadable": (
        GOOD[1], None, lambda p: corrupt_basket(p, "truth_startMomentum", 2), "entry 2 could not be read; skipped",
        "kCutUnreadable"),
    "reco arrays unreadable, in box": (
        GOOD[1], None, lambda p: corrupt_basket(p, "reco_pdg", 2),
        "entry 2: the reco collection could not be read; entry skipped", "kCutRecoUnreadable"),
    "reco momenta unreadable, in box": (
        GOOD[1], None, lambda p: corrupt_basket(p, "reco_startMomentum", 2),
        "entry 2: the reco collection could not be read; entry skipped", "kCutRecoUnreadable"),
}


def write_bad(path, name):
    """The case's bad entry as entry 2 among the good events, in its layout, damaged as it says."""
    bad, layout, damage, _, _ = BAD[name]
    write(path, GOOD[:2] + [bad] + GOOD[2:], **({"layout": layout} if layout else {}))
    if damage:
        damage(path)
    return path


# five events in the box, for the files damaged at the byte level or in the tree's record
EVENTS = [Event([Track(11, 0, IN_BOX, (0.6, 0.0, 0.8, 0.5 + 0.25 * k), (2,)), Track(22, 1, IN_BOX, daughters=(3, 4))],
                [RECO, Track(22, 1, IN_BOX)]) for k in range(5)]
SKIPPED = "entry 2 could not be read; skipped"
RECO_SKIPPED = "entry 2: the reco collection could not be read; entry skipped"

# a file of the test's events as the framework's own writer stores them: baskets uncompressed, which
# byte-level damage patches, and the arrays of a collection counted by its Ntrack
RAW = {"compression": 0}
COUNTED = {p: {**RAW, "layout": variable(p)} for p in ("truth", "reco")}


def raise_count(path, prefix):
    """Entry 2's track count raised from 2 to 3, within the count's recorded maximum: its arrays'
    entries still hold two rows, so the framework would read the third from the next entry."""
    damage_entry(path, f"{prefix}_Ntrack", 2, 0, 3)
    return retouch(path, f"{prefix}_Ntrack", maximum=3)


DAMAGED = {  # name: (how the file is written, damage, the entries it makes unreadable, the message for entry 2)
    # the framework sizes each list from its stored length before reading it: 2^30 lists of
    # vector<int> (24 GB), a list of 2^30 ints (4 GB), or a negative length (std::length_error)
    "daughters claim 2^30 lists": (RAW, lambda p: damage_entry(p, "truth_daughters", 2, 6, 2**30), {2}, SKIPPED),
    "a daughters list claims 2^30 values": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, 2**30), {2}, SKIPPED),
    "a daughters list claims a negative length": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, -2), {2}, SKIPPED),
    # a length within the buffer's size: the framework reads the values past the entry's bytes,
    # past the basket's end when the basket fills its buffer
    "a daughters list claims 1000 values": (RAW, lambda p: damage_entry(p, "truth_daughters", 2, 10, 1000), {2}, SKIPPED),
    "daughters claim a negative number of lists": (
        RAW, lambda p: damage_entry(p, "truth_daughters", 2, 6, -1), {2}, SKIPPED),
    "reco daughters claim 2^30 lists": (
        RAW, lambda p: damage_entry(p, "reco_daughters", 2, 6, 2**30), {2}, RECO_SKIPPED),
    # a key claiming fewer bytes than the compressed data makes the framework take the compressed
    # bytes for the data: the read "succeeds" with what the buffer held before
    "array basket key claims 1 byte": ({}, lambda p: damage_key(p, "truth_pdg", 2, 1), {2}, SKIPPED),
    "reco momenta basket key claims 1 byte": (
        {}, lambda p: damage_key(p, "reco_startMomentum", 2, 1), {2}, RECO_SKIPPED),
    # one basket holds every entry's daughters, or every count
    "daughters basket key claims 1 byte": (
        {}, lambda p: damage_key(p, "truth_daughters", 2, 1), set(range(5)), SKIPPED),
    "count basket key claims 1 byte": ({}, lambda p: damage_key(p, "truth_Ntrack", 2, 1), set(range(5)), SKIPPED),
    # the tree's record is input too: a negative entry-offset length makes the framework's
    # allocation for every basket of the branch throw std::bad_array_new_length
    "negative entry-offset length in the tree's record": (
        {}, lambda p: retouch(p, "truth_pdg", entry_offset_len=-1), set(range(5)),
        "entry 2 could not be read; skipped (std::bad_array_new_length)"),
    "reco: negative entry-offset length in the tree's record": (
        {}, lambda p: retouch(p, "reco_startXYZT", entry_offset_len=-1), set(range(5)),
        "entry 2: the reco collection could not be read; entry skipped (std::bad_array_new_length)"),
    # a basket lost to zeros, whole or after its key: the pool's lanes reporting such baskets side by
    # side once corrupted the heap through the framework's message handlers
    "a zeroed daughters basket": (RAW, lambda p: zero_basket(p, "truth_daughters", 2), set(range(5)), SKIPPED),
    "a zeroed momenta basket": (RAW, lambda p: zero_basket(p, "truth_startMomentum", 2), {2}, SKIPPED),
    "daughters zeroed after their basket's key": (
        RAW, lambda p: zero_basket(p, "truth_daughters", 2, after_key=True), set(range(5)), SKIPPED),
    # a leaf read is taken only when it gives no more bytes than the entry's own
    "truth count raised past its entry's rows": (COUNTED["truth"], lambda p: raise_count(p, "truth"), {2}, SKIPPED),
    "reco count raised past its entry's rows": (
        COUNTED["reco"], lambda p: raise_count(p, "reco"), {2}, RECO_SKIPPED),
}


def write_damaged(where, name):
    """The damaged file, and the file of the same events without the entries it makes unreadable."""
    written, damage, lost, _ = DAMAGED[name]
    path = damage(write(where / "damaged.root", EVENTS, **written))
    without = write(where / "without.root", [e for k, e in enumerate(EVENTS) if k not in lost], **written)
    return path, without, lost
