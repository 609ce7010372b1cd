"""The frame's own cost of one call: a function of the probe module that does nothing with its
two arguments, against a Python function and a C builtin of the same arity (operator.is_).

What remains of our time is the vector call, the frame's dispatch and the return; the
difference to the C builtin is the frame's overhead per call, which every module pays once.
"""

import operator

from common import Result, best_times, main

from quorbel.accel._frame_testing import nothing


def python_nothing(x, y):
    return None


def run(quick=False):
    n = 20_000 if quick else 2_000_000
    x, y = object(), object()
    is_ = operator.is_

    def loop(fn):
        def timed():
            for _ in range(n):
                fn(x, y)
        return timed

    def keyword_loop(fn):
        def timed():
            for _ in range(n):
                fn(x, y=y)
        return timed

    variants = {"ours": loop(nothing), "python": loop(python_nothing), "builtin": loop(is_),
                "ours_kw": keyword_loop(nothing), "python_kw": keyword_loop(python_nothing)}
    best = dict(zip(variants, best_times(*variants.values(), repeat=3)))
    label = f"probe nothing(x, y) x{n:,}"
    per_call = {name: t / n * 1e9 for name, t in best.items()}
    return [
        Result(label, best["ours"], "Python function", best["python"], "for reference",
               extra={"ns_per_call": per_call}),
        Result(label, best["ours"], "C builtin operator.is_", best["builtin"], "for reference"),
        Result(f"probe nothing(x, y=y) x{n:,}", best["ours_kw"], "Python function",
               best["python_kw"], "for reference"),
    ]


if __name__ == "__main__":
    main(run)
