"""Fuzzes quorbel.accel.tail_key: stray arguments, and stand-ins for the `secrets` and `uuid`
modules it reads at call time that return anything at all.

A key that is made must carry 32 one-bits, and its 56 random bits must be what randbits gave.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import secrets
import types
import uuid

from quorbel.accel import tail_key as module


def TestOneInput(data):
    draw = common.Draw(data)
    if draw.chance(4):
        args = [draw.scalar() for _ in range(draw.int(0, 3))]
        kwargs = {draw.pick(["x", "n", ""]): draw.scalar()} if draw.chance(3) else {}
        result, error = common.call(module.tail_key, *args, **kwargs)
        assert (error is None) == (not args and not kwargs), (args, kwargs, error)
        return
    bits = draw.pick(common.HUGE_INTS + [2**56 - 1, 2**56, -2**55, 1.5, None, "1",
                                         common.IntLike(2**56 + 3), common.IntLike(-1),
                                         common.Raises(), True])
    replaced = draw.int(0, 4)
    fake_secrets = types.SimpleNamespace(randbits=lambda n: bits)
    fake_uuid = types.SimpleNamespace(UUID=lambda *a, **k: draw.scalar())
    if replaced == 1:
        module.secrets = fake_secrets
    elif replaced == 2:
        module.uuid = fake_uuid
    elif replaced == 3:
        module.secrets = draw.scalar()
    elif replaced == 4:
        del module.secrets
    try:
        result, error = common.call(module.tail_key)
    finally:
        module.secrets, module.uuid = secrets, uuid
    # A randbits that returns more than the 56 bits asked for spills into the counter; the
    # layout only holds for a randbits that keeps its word.
    if error is not None or replaced == 1 and not 0 <= int(bits) < 2**56:
        return
    if replaced in (0, 1):
        assert isinstance(result, uuid.UUID), result
        assert result.int >> 96 == 0xFFFFFFFF and not result.int >> 62 & 3, result
        if replaced == 1:
            assert result.int & (2**56 - 1) == int(bits) & (2**56 - 1), (bits, result)


if __name__ == "__main__":
    common.main(TestOneInput)
