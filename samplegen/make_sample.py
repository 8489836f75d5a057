"""Toy Monte Carlo sample for the electron reconstruction-efficiency analysis.

Truth: mostly one primary electron per event (code 11, mother 0), sometimes two or none, with
energies over 0 to 4 GeV and vertices spread over a box larger than the fiducial volume; the
electron radiates photons that may convert to e+e- pairs, and hadronic primaries (protons, pions)
leave secondaries of their own. Track numbers are 1-based, so mother 0 means "no mother".

Reco: each truth primary electron is found with an efficiency that rises with energy, its vertex
smeared by 0.3 per coordinate with a -0.1 bias in x (occasionally badly misplaced), its direction
smeared by 30 mrad and its energy by 10%/sqrt(E); hadrons and photons are reconstructed too, and a
few events get a fake electron. Everything follows from the seed through numpy's PCG64.
"""

from __future__ import annotations

import argparse
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eventfile import Collection, Event, Track, write_events  # noqa: E402

ELECTRON_MASS = 0.000511
PROTON_MASS = 0.938272
PION_MASS = 0.139570
# generation volume: the fiducial box (23..233, -93..93, 23..1014) widened by about 10% each side
GEN_LOW = np.array([0.0, -116.0, 0.0])
GEN_HIGH = np.array([256.0, 116.0, 1037.0])


def direction(rng) -> np.ndarray:
    cos_theta = rng.uniform(-1.0, 1.0)
    phi = rng.uniform(-math.pi, math.pi)
    sin_theta = math.sqrt(1.0 - cos_theta * cos_theta)
    return np.array([sin_theta * math.cos(phi), sin_theta * math.sin(phi), cos_theta])


def four_momentum(unit: np.ndarray, energy: float, mass: float) -> tuple:
    p = math.sqrt(max(energy * energy - mass * mass, 0.0))
    return (*(p * unit), energy)


def smeared_direction(rng, unit: np.ndarray, sigma: float) -> np.ndarray:
    theta = math.acos(max(-1.0, min(1.0, unit[2]))) + rng.normal(0.0, sigma)
    phi = math.atan2(unit[1], unit[0]) + rng.normal(0.0, sigma)
    return np.array([math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta)])


class TrackList:
    """Tracks of one collection under construction, keeping daughters lists consistent."""

    def __init__(self):
        self.rows: list[dict] = []

    def add(self, pdg: int, mother: int, start, momentum) -> int:
        self.rows.append(dict(pdg=pdg, mother=mother, start=tuple(start), momentum=tuple(momentum), daughters=[]))
        number = len(self.rows)
        if mother:
            self.rows[mother - 1]["daughters"].append(number)
        return number

    def collection(self) -> Collection:
        return Collection([Track(**r) for r in self.rows])


def electron_shower(rng, truth: TrackList, mother: int, vertex: np.ndarray, unit: np.ndarray, energy: float):
    """Bremsstrahlung photons of a primary electron, a share of them converting to pairs."""
    for _ in range(rng.poisson(1.5 * energy)):
        e_gamma = energy * rng.uniform(0.02, 0.3)
        where = vertex + unit * rng.exponential(15.0)
        g_unit = smeared_direction(rng, unit, 0.05)
        gamma = truth.add(22, mother, (*where, 0.0), four_momentum(g_unit, e_gamma, 0.0))
        if rng.uniform() < 0.4 and e_gamma > 2 * ELECTRON_MASS:
            conv = where + g_unit * rng.exponential(30.0)
            share = rng.uniform(0.1, 0.9)
            for pdg, e in ((11, share * e_gamma), (-11, (1.0 - share) * e_gamma)):
                truth.add(pdg, gamma, (*conv, 0.0), four_momentum(smeared_direction(rng, g_unit, 0.02), e, ELECTRON_MASS))


def hadron(rng, truth: TrackList, vertex: np.ndarray):
    """A primary proton or charged pion, with a few secondaries of its own."""
    pdg, mass = (2212, PROTON_MASS) if rng.uniform() < 0.5 else (int(rng.choice([211, -211])), PION_MASS)
    energy = mass + rng.exponential(0.3)
    unit = direction(rng)
    number = truth.add(pdg, 0, (*vertex, 0.0), four_momentum(unit, energy, mass))
    end = vertex + unit * rng.exponential(40.0)
    for _ in range(rng.poisson(0.8)):
        kind = rng.choice([2212, 211, 22])
        m = {2212: PROTON_MASS, 211: PION_MASS, 22: 0.0}[int(kind)]
        truth.add(int(kind), number, (*end, 0.0), four_momentum(direction(rng), m + rng.exponential(0.1), m))


def reco_efficiency(energy: float) -> float:
    # threshold behaviour: about 30% at 0.15 GeV, 70% at 0.5 GeV, plateau at 95%
    return 0.95 * (1.0 - math.exp(-energy / 0.35))


def reconstruct_electron(rng, reco: TrackList, vertex: np.ndarray, unit: np.ndarray, energy: float):
    if rng.uniform() >= reco_efficiency(energy):
        return
    shift = np.array([-0.1, 0.0, 0.0]) + rng.normal(0.0, 0.3, 3)
    if rng.uniform() < 0.03:  # vertex placed on the wrong hit
        shift += rng.uniform(-5.0, 5.0, 3)
    e_reco = max(energy * (1.0 + rng.normal(0.0, 0.1 / math.sqrt(energy))), 0.001)
    r_unit = smeared_direction(rng, unit, 0.03)
    reco.add(11, 0, (*(vertex + shift), rng.normal(0.0, 1.0)), four_momentum(r_unit, e_reco, ELECTRON_MASS))


def toy_event(rng) -> Event:
    truth, reco = TrackList(), TrackList()
    vertex = rng.uniform(GEN_LOW, GEN_HIGH)
    n_electrons = rng.choice([0, 1, 2], p=[0.06, 0.88, 0.06])
    for _ in range(n_electrons):
        energy = rng.uniform(0.02, 4.0)
        unit = direction(rng)
        number = truth.add(11, 0, (*vertex, rng.uniform(0.0, 1.6)), four_momentum(unit, energy, ELECTRON_MASS))
        electron_shower(rng, truth, number, vertex, unit, energy)
        reconstruct_electron(rng, reco, vertex, unit, energy)
    if rng.uniform() < 0.05:  # a primary positron, which the electron selection must ignore
        truth.add(-11, 0, (*vertex, 0.0), four_momentum(direction(rng), rng.uniform(0.05, 2.0), ELECTRON_MASS))
    for _ in range(rng.poisson(1.2)):
        hadron(rng, truth, vertex)
    # reco: hadron and photon candidates as primaries, with a hierarchy of their own
    for row in list(truth.rows):
        if row["pdg"] in (2212, 211, -211) and row["mother"] == 0 and rng.uniform() < 0.8:
            parent = reco.add(row["pdg"], 0, row["start"], row["momentum"])
            if rng.uniform() < 0.2:  # a decay electron reconstructed as the hadron's daughter
                reco.add(11, parent, row["start"], four_momentum(direction(rng), rng.uniform(0.01, 0.05), ELECTRON_MASS))
        elif row["pdg"] == 22 and rng.uniform() < 0.5:
            reco.add(22, 0, row["start"], row["momentum"])
    if rng.uniform() < 0.04:  # a fake electron somewhere in the detector
        where = rng.uniform(GEN_LOW, GEN_HIGH)
        reco.add(11, 0, (*where, 0.0), four_momentum(direction(rng), rng.exponential(0.4) + 0.01, ELECTRON_MASS))
    return Event(truth.collection(), reco.collection())


def toy_events(n: int, seed: int):
    rng = np.random.Generator(np.random.PCG64(seed))
    for _ in range(n):
        yield toy_event(rng)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], allow_abbrev=False)
    ap.add_argument("--events", type=int, default=1000, help="number of events (default 1000)")
    ap.add_argument("--seed", type=int, default=20261222, help="random seed (default 20261222)")
    ap.add_argument("--output", required=True, help="path of the ROOT file to write")
    ap.add_argument("--cluster-entries", type=int, default=100,
                    help="entries per cluster, the unit that parallel readers share out (default 100)")
    args = ap.parse_args(argv)
    if args.events < 0:
        ap.error("--events must not be negative")
    import ROOT

    ROOT.gROOT.SetBatch(True)
    try:
        n = write_events(args.output, toy_events(args.events, args.seed), cluster_entries=args.cluster_entries)
    except OSError as err:
        print(f"make_sample: {err}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:  # the file is written whole or not at all
        print(f"make_sample: interrupted; {args.output} not written", file=sys.stderr)
        return 130
    print(f"wrote {n} events to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
