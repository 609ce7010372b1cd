"""quorbel.accel: compiled hot loops of the quorbel search engine.

Each accelerator is its own extension module, imported as ``quorbel.accel.<name>``.
"""

#: The accelerator modules of this package, in the order in which they were built.
MODULES = ("tail_key",)
