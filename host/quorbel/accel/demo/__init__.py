"""A miniature search engine built on the accelerators, which plays the engine's part.

It digests the bundled proteins (proteins.fasta, written by make_proteins.py) into tryptic
peptides, builds the peptide table, simulates tandem mass spectra of some of the peptides and
identifies them again: ``python -m quorbel.accel`` runs it. Each hot loop is a quorbel.accel
module in the role the engine gives it: span_dedup de-duplicates the peptides, permute_rows
sorts the table by mass, sorted_distinct finds its distinct masses, window_match matches
precursor masses, Fragmentation computes the b and y ions of the candidates, memberof finds
them among the peaks, and tail_key names the run.
"""
