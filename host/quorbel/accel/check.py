"""Self-check: imports every accelerator module, lists its functions and runs a quick check.

Run as ``python -m quorbel.accel check``; exits with status 1 if any built module fails to
import or to pass its check.
"""

import importlib
import importlib.util
import sys
from types import SimpleNamespace

import numpy as np

from quorbel.accel import MODULES


def _check_tail_key(m):
    key = m.tail_key()
    assert str(key).startswith("ffffffff-"), key
    return f"tail_key() -> {key}"


def _check_permute_rows(m):
    a = np.array([10, 20, 30, 40])
    m.permute_rows(a, np.array([2, 0, 3, 1], dtype=np.intp))
    assert a.tolist() == [30, 10, 40, 20], a
    return f"permute_rows -> {a.tolist()}"


def _check_sorted_distinct(m):
    unique, counts = m.sorted_distinct(np.array([1, 1, 2]), return_counts=True, presorted=True)
    assert unique.tolist() == [1, 2] and counts.tolist() == [2, 1]
    return f"sorted_distinct([1, 1, 2]) -> {unique.tolist()}, counts {counts.tolist()}"


def _check_memberof(m):
    found = m.memberof(np.array([1, 2, 3]), np.array([2, 5]))
    assert found.tolist() == [False, True, False]
    return f"memberof([1, 2, 3], [2, 5]) -> {found.tolist()}"


def _check_window_match(m):
    masses = np.array([1.0, 2.0, 3.0])
    limits = np.array([[[2.0]], [[3.5]]])
    matches = m.window_match(masses, None, limits, True, False, False)
    assert matches["id"].tolist() == [1, 2]
    return f"window_match([2.0, 3.5)) -> ids {matches['id'].tolist()}"


def _check_fragmentation(m):
    fragmentation = SimpleNamespace(nterm_ions=["b"], cterm_ions=["y"], add_precursor=False)
    config = SimpleNamespace(modification=SimpleNamespace(modifications=[]),
                             fragmentation=fragmentation)
    fragments = m.Fragmentation(SimpleNamespace(config=config)).fragment(
        b"PEPTIDE", np.zeros(9, np.uint8), 7, 0, 0.0)
    assert len(fragments) == 12
    return f"PEPTIDE -> {len(fragments)} b/y ions, b2 m/z {fragments['mz'][2]:.4f}"


def _check_span_dedup(m):
    src = np.frombuffer(b"PEPPEPTIDE", np.uint8).reshape(1, 10)
    index = np.zeros(3, np.intp)
    unique, inverse = m.span_dedup(src, index, np.array([0, 3, 3], np.intp),
                                   np.array([3, 6, 10], np.intp))
    assert len(unique) == 2 and inverse[0] == inverse[1]
    return f"3 spans -> {len(unique)} distinct"


CHECKS = {
    "tail_key": _check_tail_key,
    "permute_rows": _check_permute_rows,
    "sorted_distinct": _check_sorted_distinct,
    "memberof": _check_memberof,
    "window_match": _check_window_match,
    "fragmentation": _check_fragmentation,
    "span_dedup": _check_span_dedup,
}


def _public_callables(module):
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and callable(value) and
            getattr(value, "__module__", None) == module.__name__]


def main():
    failures = checked = 0
    for name in MODULES:
        full_name = f"quorbel.accel.{name}"
        if importlib.util.find_spec(full_name) is None:
            print(f"--   {full_name}: not built")
            continue
        checked += 1
        try:
            module = importlib.import_module(full_name)
            functions = ", ".join(_public_callables(module))
            outcome = CHECKS[name](module)
        except Exception as exc:  # report every module, then fail
            failures += 1
            print(f"FAIL {full_name}: {type(exc).__name__}: {exc}")
            continue
        print(f"ok   {full_name} [{functions}]: {outcome}")
    if failures:
        print(f"{failures} of {checked} modules failed")
        return 1
    print(f"all {checked} built modules ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
