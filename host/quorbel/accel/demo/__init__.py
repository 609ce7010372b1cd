"""A peptide search built on the accelerators, which plays the engine's part.

It digests proteins (the bundled proteins.fasta, written by make_proteins.py, or a FASTA file)
into tryptic peptides, adds reversed decoys, and matches tandem mass spectra (simulated from
known peptides, or read from an MGF or mzML file) against them, reporting the best match of each
spectrum with its q-value: ``python -m quorbel.accel`` runs it. Each hot loop is a quorbel.accel
module in the role the engine gives it: span_dedup de-duplicates the peptides and finds decoys
that equal a target, permute_rows sorts the table by mass, sorted_distinct finds its distinct
masses, window_match matches precursor masses and fragment m/z, Fragmentation computes the b and
y ions of the candidates, memberof prefilters them against the peaks, and tail_key names the run.
"""
