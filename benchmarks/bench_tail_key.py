"""tail_key against the standard library's uuid4: identifiers per second."""

import uuid

from common import Result, best_time, main

from quorbel.accel.tail_key import tail_key


def run(quick=False):
    n = 2_000 if quick else 200_000

    def ours():
        for _ in range(n):
            tail_key()

    def theirs():
        for _ in range(n):
            uuid.uuid4()

    return [Result(f"tail_key x{n}", best_time(ours, 3), "uuid.uuid4", best_time(theirs, 3),
                   "comparable")]


if __name__ == "__main__":
    main(run)
