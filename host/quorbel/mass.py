"""Residue and ion-type masses of the search engine (stand-in).

This module stands in for the engine's own ``quorbel.mass`` so that the accelerators install and
run on their own. Every mass is monoisotopic and derived from the elemental compositions below.

``aa_masses`` is indexed by character code: ``aa_masses[ord("G")]`` is the residue mass of
glycine (the amino acid less one water). ``ion_mass(name)`` is the offset of an ion type such
that ``H2O_MASS + ion_mass(name) + sum(residue masses) + PROTON_MASS`` is the m/z of the singly
charged ion.
"""

import numpy as np

from quorbel.const import H2O_MASS, H_MASS, O_MASS

C_MASS = 12.0
N_MASS = 14.0030740048
S_MASS = 31.97207100
SE_MASS = 79.9165213

_ELEMENTS = {"C": C_MASS, "H": H_MASS, "N": N_MASS, "O": O_MASS, "S": S_MASS, "Se": SE_MASS}

# Residue compositions (the amino acid less H2O): C, H, N, O, S, Se.
_RESIDUES = {
    "G": (2, 3, 1, 1, 0, 0),
    "A": (3, 5, 1, 1, 0, 0),
    "S": (3, 5, 1, 2, 0, 0),
    "P": (5, 7, 1, 1, 0, 0),
    "V": (5, 9, 1, 1, 0, 0),
    "T": (4, 7, 1, 2, 0, 0),
    "C": (3, 5, 1, 1, 1, 0),
    "L": (6, 11, 1, 1, 0, 0),
    "I": (6, 11, 1, 1, 0, 0),
    "N": (4, 6, 2, 2, 0, 0),
    "D": (4, 5, 1, 3, 0, 0),
    "Q": (5, 8, 2, 2, 0, 0),
    "K": (6, 12, 2, 1, 0, 0),
    "E": (5, 7, 1, 3, 0, 0),
    "M": (5, 9, 1, 1, 1, 0),
    "H": (6, 7, 3, 1, 0, 0),
    "F": (9, 9, 1, 1, 0, 0),
    "R": (6, 12, 4, 1, 0, 0),
    "Y": (9, 9, 1, 2, 0, 0),
    "W": (11, 10, 2, 1, 0, 0),
    "U": (3, 5, 1, 1, 0, 1),    # selenocysteine
    "O": (12, 19, 3, 2, 0, 0),  # pyrrolysine
}


def _composition_mass(c=0, h=0, n=0, o=0, s=0, se=0):
    return (c * _ELEMENTS["C"] + h * _ELEMENTS["H"] + n * _ELEMENTS["N"] + o * _ELEMENTS["O"]
            + s * _ELEMENTS["S"] + se * _ELEMENTS["Se"])


#: Residue masses by character code (ASCII); 0.0 for every code that is not an amino acid.
aa_masses = np.zeros(128, dtype=np.float64)
for _letter, _composition in _RESIDUES.items():
    aa_masses[ord(_letter)] = _composition_mass(*_composition)

CO_MASS = C_MASS + O_MASS
NH3_MASS = N_MASS + 3 * H_MASS

# A b ion is the N-terminal residues alone (+ proton); a y ion carries the whole water of the
# peptide's termini. a = b - CO, c = b + NH3; x = y + CO - 2H, z = y - NH3.
_ION_OFFSETS = {
    "a": -H2O_MASS - CO_MASS,
    "b": -H2O_MASS,
    "c": -H2O_MASS + NH3_MASS,
    "x": CO_MASS - 2 * H_MASS,
    "y": 0.0,
    "z": -NH3_MASS,
}


def ion_mass(name):
    """Mass offset of the ion type `name` ("a", "b", "c", "x", "y" or "z", text or bytes)."""
    if isinstance(name, (bytes, bytearray)):
        name = name.decode("ascii")
    try:
        return _ION_OFFSETS[name]
    except (KeyError, TypeError):
        raise ValueError(f"unknown ion type {name!r}") from None
