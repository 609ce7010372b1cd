"""Command line of quorbel.accel.

``python -m quorbel.accel [demo] [options]`` runs the miniature peptide search of
``quorbel.accel.demo``; ``python -m quorbel.accel check`` runs the self-check of every module.
"""

import sys


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["check"]:
        from quorbel.accel import check
        return check.main()
    if argv[:1] == ["demo"]:
        argv = argv[1:]
    from quorbel.accel.demo.cli import main as demo_main
    return demo_main(argv)


if __name__ == "__main__":
    sys.exit(main())
