"""Writes proteins.fasta, the demo's bundled protein sequences.

    python -m quorbel.accel.demo.make_proteins [FILE]

The proteins are made up: each starts with methionine, its other residues are drawn
independently with the amino-acid frequencies of UniProtKB/Swiss-Prot, and its length is
log-uniform between 100 and 800 residues. As in a real proteome, some proteins share peptides:
one in ten is an isoform of an earlier protein (a segment spliced out) and one in ten a homolog
(about one residue in twenty substituted). Only ``random.Random.random`` is used, whose output
for a given seed Python keeps stable, so the same seed writes the same file byte for byte.
"""

import bisect
import itertools
import random
import sys
from pathlib import Path

#: Amino-acid composition of UniProtKB/Swiss-Prot, in percent.
FREQUENCIES = {
    "A": 8.25, "R": 5.53, "N": 4.06, "D": 5.45, "C": 1.37, "Q": 3.93, "E": 6.75,
    "G": 7.07, "H": 2.27, "I": 5.96, "L": 9.66, "K": 5.84, "M": 2.42, "F": 3.86,
    "P": 4.70, "S": 6.56, "T": 5.34, "W": 1.08, "Y": 2.92, "V": 6.87,
}
COUNT = 400
ISOFORMS, HOMOLOGS = 0.1, 0.1
SUBSTITUTION_RATE = 0.05
SEED = 20240611
MIN_LENGTH, MAX_LENGTH = 100, 800
LINE_WIDTH = 60
FASTA = Path(__file__).with_name("proteins.fasta")


def make_proteins(count=COUNT, seed=SEED):
    """The `count` proteins of `seed`, as (name, sequence, description) triples of text."""
    rng = random.Random(seed)
    letters = list(FREQUENCIES)
    cumulative = list(itertools.accumulate(FREQUENCIES.values()))

    def residue():
        return letters[bisect.bisect_right(cumulative, rng.random() * cumulative[-1])]

    proteins = []
    for number in range(1, count + 1):
        name = f"QD{number:05d}"
        kind = rng.random()
        parent = proteins[int(rng.random() * len(proteins))] if proteins else None
        if parent and kind < ISOFORMS and len(parent[1]) >= MIN_LENGTH + 20:
            cut = 10 + int(rng.random() * min(60, len(parent[1]) - MIN_LENGTH - 10))
            start = 1 + int(rng.random() * (len(parent[1]) - cut - 1))
            sequence = parent[1][:start] + parent[1][start + cut:]
            description = f"isoform of {parent[0]}"
        elif parent and kind < ISOFORMS + HOMOLOGS:
            sequence = "M" + "".join(residue() if rng.random() < SUBSTITUTION_RATE else r
                                     for r in parent[1][1:])
            description = f"homolog of {parent[0]}"
        else:
            length = int(MIN_LENGTH * (MAX_LENGTH / MIN_LENGTH) ** rng.random())
            sequence = "M" + "".join(residue() for _ in range(length - 1))
            description = f"synthetic protein {number}"
        proteins.append((name, sequence, description))
    return proteins


def fasta_text(proteins):
    """`proteins` as FASTA text, sequences wrapped at LINE_WIDTH residues."""
    lines = []
    for name, sequence, description in proteins:
        lines.append(f">{name} {description} OS=quorbel demo")
        lines.extend(sequence[i:i + LINE_WIDTH] for i in range(0, len(sequence), LINE_WIDTH))
    return "\n".join(lines) + "\n"


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    path = Path(argv[0]) if argv else FASTA
    path.write_text(fasta_text(make_proteins()), encoding="ascii")
    print(f"wrote {COUNT} proteins to {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
