"""Reading protein sequences from FASTA files."""

import re
from pathlib import Path

_NOT_RESIDUE = re.compile(rb"[^A-Z]")


def read_fasta(path):
    """The proteins of the FASTA file `path`, as a list of (name, sequence) pairs.

    The name is the first word of the header line; the sequence is the record's lines joined,
    in upper case, as bytes. Stop codons ("*") and blank lines are dropped. Raises ValueError,
    naming the file and the line, for sequence lines before the first header, for characters
    that are not letters, and for a file without a record.
    """
    path = Path(path)
    proteins = []
    name = None
    chunks = []
    with path.open("rb") as file:
        for number, line in enumerate(file, 1):
            line = line.strip()
            if line.startswith(b">"):
                if name is not None:
                    proteins.append((name, b"".join(chunks)))
                words = line[1:].split(maxsplit=1)
                name = (words[0].decode("utf-8", "replace") if words
                        else f"protein{len(proteins) + 1}")
                chunks = []
                continue
            line = line.replace(b"*", b"").upper()
            line = b"".join(line.split())
            if not line:
                continue
            if name is None:
                raise ValueError(f"{path}: line {number}: sequence before the first '>' header")
            bad = _NOT_RESIDUE.search(line)
            if bad:
                raise ValueError(f"{path}: line {number}: {bad.group().decode('latin-1')!r} "
                                 "is not an amino-acid letter")
            chunks.append(line)
    if name is not None:
        proteins.append((name, b"".join(chunks)))
    if not proteins:
        raise ValueError(f"{path}: no FASTA records")
    return proteins
