import sys

from quorbel.accel.demo.cli import main

sys.exit(main())
