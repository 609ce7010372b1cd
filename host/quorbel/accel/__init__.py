"""quorbel.accel: compiled hot loops of the quorbel search engine.

Each accelerator is its own extension module, imported as ``quorbel.accel.<name>``.
"""

#: The accelerator modules of this package.
MODULES = (
    "tail_key",
    "permute_rows",
    "sorted_distinct",
    "memberof",
    "window_match",
    "fragmentation",
    "span_dedup",
)
