"""Output files written whole or not at all."""

import os
import tempfile
from pathlib import Path


class ReplacingFile:
    """A text file written beside `path` under a temporary name, which replaces `path` when
    the writing ends without an exception (or at `commit()`) and is removed otherwise (or at
    `discard()`): `path` never holds half a file."""

    def __init__(self, path):
        self.path = Path(path)
        handle, self.temporary = tempfile.mkstemp(prefix=f".{self.path.name}.",
                                                  dir=self.path.parent or ".")
        self.file = os.fdopen(handle, "w", newline="", encoding="utf-8")

    def commit(self):
        self.file.close()
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(self.temporary, 0o666 & ~mask)  # as an ordinary new file, not mkstemp's 0600
        os.replace(self.temporary, self.path)

    def discard(self):
        self.file.close()
        if os.path.exists(self.temporary):
            os.unlink(self.temporary)

    def __enter__(self):
        return self.file

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.commit()
        else:
            self.discard()
