"""tail_key against the standard library's uuid4: identifiers per second."""

import uuid

from common import Result, best_times, main

from quorbel.accel.tail_key import tail_key


def run(quick=False):
    n = 2_000 if quick else 200_000

    def ours():
        for _ in range(n):
            tail_key()

    def theirs():
        for _ in range(n):
            uuid.uuid4()

    t_ours, t_theirs = best_times(ours, theirs, repeat=3)
    return [Result(f"tail_key x{n}", t_ours, "uuid.uuid4", t_theirs, ">= 3x faster",
                   extra={"per_identifier_us": t_ours / n * 1e6})]


if __name__ == "__main__":
    main(run)
