"""Co-editing memory: the peak one message or stored state takes, and what waits for missing items.

    python3 bench/coedit_memory_bench.py [CASE]

Runs bench/coedit/coedit_memory_bench of the build (built with -DVANTREL_BENCH=ON), which takes
each case in a child process of its own and reads its peak resident size (VmHWM, reset before
the step) above the resident size before it. CASE picks the cases whose name contains it; the
cases named "local: ..." (heavy, over a gigabyte) run only when CASE names them.

Goals: any one message takes at most 50 times its size plus a small constant (the bound refuses
a message past that before any of it is applied); a stored state loads whatever its density,
within 1 GiB; what a document holds for missing items stays within 16 MiB encoded and 256 MiB in
memory (held_memory is the document's own count); what one payload makes the server build
(reply and broadcast, in the outcome) stays within its size and one copy of the document's state;
a document never takes what would make its state fail to load (local: three 95 MB updates).
"""

import argparse
import json
import os
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", nargs="?", default="")
    args = parser.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("VANTREL_BUILD_DIR", "build")
    if not os.path.isabs(build):
        build = os.path.join(root, build)
    program = os.path.join(build, "bench", "coedit", "coedit_memory_bench")
    if not os.path.exists(program):
        sys.exit(f"{program} is not built: configure with -DVANTREL_BENCH=ON and build it")
    out = subprocess.run([program, args.case], check=True, capture_output=True, text=True).stdout
    mb = 1e6
    print(f"{'case':58} {'input MB':>9} {'peak MB':>9} {'x input':>8} {'held MB':>8} "
          f"{'held mem MB':>11}  outcome")
    for line in out.splitlines():
        r = json.loads(line)
        print(f"{r['case']:58} {r['input_bytes'] / mb:9.3f} {r['peak_bytes'] / mb:9.1f} "
              f"{r['peak_per_input']:8.1f} {r['held_bytes'] / mb:8.1f} "
              f"{r['held_memory'] / mb:11.1f}  {r['outcome']}")


if __name__ == "__main__":
    main()
