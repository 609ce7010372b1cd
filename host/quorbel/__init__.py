"""quorbel: the peptide-identification search engine.

In this distribution only the compiled accelerator package ``quorbel.accel`` is the system;
the other modules of ``quorbel`` (``const``, ``mass``, ``dtypes``, ``utils``) are small stand-ins
for the engine's own sibling modules, so that the accelerators install and run on their own.
"""
