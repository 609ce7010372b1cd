# Types of the compiled module quorbel.accel.tail_key.
import secrets as secrets
import uuid as uuid
from typing import Any

__test__: dict[str, Any]

def tail_key() -> uuid.UUID:
    """A new 128-bit row identifier: 32 one-bits, the Unix time in seconds, a 6-bit call
    counter and 56 random bits. It sorts after every ordinary UUID; it sets no version."""
