#!/usr/bin/env python3
"""Run the kelvoq peer benchmark from a source tree.

    pip install '.[bench]'      # kelvoq, plus redis-py with hiredis, pyzmq, nats-py, greenstalk
    python bench/peers.py       # the same as: kelvoq bench
    python bench/peers.py --quick --only local,roundtrip

The benchmark module ships with kelvoq (kelvoq_bench); when it is not
installed yet, the copy in this tree's python/ directory is used, which
still needs the kelvoq extension module to be installed.
"""

import os
import sys

if __name__ == "__main__":
    try:
        import kelvoq_bench
    except ImportError:
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
        import kelvoq_bench

    sys.exit(kelvoq_bench.main())
