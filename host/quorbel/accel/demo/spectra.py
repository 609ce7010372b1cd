"""Simulated tandem mass spectra of known peptides: the instrument's part of the demo.

Computed on its own from residue masses, independently of the accelerators, so that the search
is checked against an outside truth.
"""

from dataclasses import dataclass

import numpy as np

from quorbel import const, mass
from quorbel.accel.demo.engine import C13_SPACING, CARBAMIDOMETHYL

#: Measurement: fragment m/z error (Da, standard deviation) and precursor error (ppm, standard
#: deviation, cut off at PRECURSOR_ERROR_LIMIT_PPM).
FRAGMENT_ERROR = 0.003
PRECURSOR_ERROR_PPM = 2.0
PRECURSOR_ERROR_LIMIT_PPM = 6.0
#: How often the instrument picks the isotope peak one below, the right one, one above.
ISOTOPE_ERROR_PROBABILITIES = {-1: 0.03, 0: 0.85, 1: 0.12}
#: Fraction of b and y ions that are seen; doubly charged ions only for charge 3 precursors.
B_ION_SEEN, Y_ION_SEEN, DOUBLY_CHARGED_SEEN = 0.65, 0.8, 0.4
#: Noise peaks per spectrum: NOISE_PEAKS plus one per residue, on average.
NOISE_PEAKS = 20
LOWEST_MZ = 50.0


@dataclass
class Spectra:
    """Peaks of spectrum k: mz[offsets[k]:offsets[k + 1]], ascending, with their intensities."""
    precursor_mz: np.ndarray
    charges: np.ndarray
    offsets: np.ndarray
    mz: np.ndarray
    intensity: np.ndarray
    truth: np.ndarray   # the peptide each spectrum was made from

    def __len__(self):
        return len(self.charges)

    def peaks(self, k):
        part = slice(self.offsets[k], self.offsets[k + 1])
        return self.mz[part], self.intensity[part]


def residue_masses(sequence):
    """Residue masses of `sequence` (bytes), cysteines carbamidomethylated."""
    codes = np.frombuffer(sequence, dtype=np.uint8)
    return mass.aa_masses[codes] + np.where(codes == ord("C"), CARBAMIDOMETHYL, 0.0)


def simulate(sequences, truth, seed, advance=lambda: None):
    """One spectrum of each peptide of `sequences` (bytes), deterministic from `seed`; `truth`
    is kept with them, the peptide numbers of `sequences`."""
    rng = np.random.default_rng(seed)
    isotope_errors = rng.choice(list(ISOTOPE_ERROR_PROBABILITIES), size=len(sequences),
                                p=list(ISOTOPE_ERROR_PROBABILITIES.values()))
    precursor_mz, charges, peak_mz, peak_intensity = [], [], [], []
    proton = const.PROTON_MASS
    for sequence, isotope_error in zip(sequences, isotope_errors):
        residues = residue_masses(sequence)
        length = len(residues)
        neutral = residues.sum() + const.H2O_MASS
        charge = 3 if rng.random() < 0.1 + 0.6 * (length - 7) / 23 else 2
        b = np.cumsum(residues)[:-1] + proton
        y = np.cumsum(residues[::-1])[:-1] + const.H2O_MASS + proton
        ions = [b[rng.random(len(b)) < B_ION_SEEN], y[rng.random(len(y)) < Y_ION_SEEN]]
        scale = [0.6, 1.0]
        if charge >= 3:
            doubly = (np.concatenate([b, y]) + proton) / 2
            ions.append(doubly[rng.random(len(doubly)) < DOUBLY_CHARGED_SEEN])
            scale.append(0.4)
        intensities = [s * rng.lognormal(0.0, 0.8, len(i)) for s, i in zip(scale, ions)]
        noise = rng.uniform(LOWEST_MZ, neutral, rng.poisson(NOISE_PEAKS + length))
        mz = np.concatenate(ions + [noise])
        mz[:len(mz) - len(noise)] += rng.normal(0.0, FRAGMENT_ERROR, len(mz) - len(noise))
        intensity = np.concatenate(intensities + [0.2 * rng.lognormal(0.0, 0.8, len(noise))])
        order = np.argsort(mz)
        peak_mz.append(mz[order])
        peak_intensity.append(intensity[order] / intensity.max())
        error = np.clip(rng.normal(0.0, PRECURSOR_ERROR_PPM), -PRECURSOR_ERROR_LIMIT_PPM,
                        PRECURSOR_ERROR_LIMIT_PPM)
        measured = neutral * (1 + error * 1e-6) + isotope_error * C13_SPACING
        precursor_mz.append((measured + charge * proton) / charge)
        charges.append(charge)
        advance()
    offsets = np.zeros(len(sequences) + 1, dtype=np.intp)
    np.cumsum([len(m) for m in peak_mz], out=offsets[1:])
    return Spectra(np.array(precursor_mz, dtype=np.float64), np.array(charges, dtype=np.intp),
                   offsets, np.concatenate(peak_mz) if peak_mz else np.empty(0),
                   np.concatenate(peak_intensity) if peak_intensity else np.empty(0),
                   np.asarray(truth, dtype=np.intp))
