"""Self-check: imports every accelerator module, lists its functions and runs a quick check.

Run as ``python -m quorbel.accel``; exits with status 1 if any module fails to import or to
pass its check.
"""

import importlib
import sys

from quorbel.accel import MODULES


def _check_tail_key(m):
    key = m.tail_key()
    assert str(key).startswith("ffffffff-"), key
    return f"tail_key() -> {key}"


CHECKS = {
    "tail_key": _check_tail_key,
}


def _public_callables(module):
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and callable(value) and
            getattr(value, "__module__", None) == module.__name__]


def main():
    failures = 0
    for name in MODULES:
        full_name = f"quorbel.accel.{name}"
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
        print(f"{failures} module(s) failed")
        return 1
    print(f"all {len(MODULES)} modules ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
