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
Honest editing (a text edited top to bottom, an outside write reconciled) keeps within a small
multiple of its text; yjs on node, applying the same top-to-bottom edits, is the anchor for those
(its resident growth and time, printed below them when node and tests/peers/node_modules are
there).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

# The top-to-bottom edits of the C++ cases, applied by a yjs document: the resident size it grows
# by (after a collection) and the time the edits take.
YJS_TOP_TO_BOTTOM = r"""
import * as Y from 'yjs'
const [mb, edits] = [Number(process.argv[2]), Number(process.argv[3])]
const size = mb * 1048576
let text = ''
for (let i = 0; text.length < size; ++i) text += `line ${i} of the shared text\n`
const client = new Y.Doc()
const updates = []
client.on('update', u => updates.push(u))
client.getText('content').insert(0, text)
const server = new Y.Doc()
Y.applyUpdate(server, updates.shift())
for (let k = 0; k < edits; ++k) client.getText('content').insert(k * Math.floor(size / edits), 'x')
global.gc()
const before = process.memoryUsage().rss
const start = performance.now()
for (const u of updates) Y.applyUpdate(server, u)
const ms = performance.now() - start
global.gc()
console.log(JSON.stringify({ grown: process.memoryUsage().rss - before, ms }))
"""


def yjs_top_to_bottom(root, mb, edits):
    peers = os.path.join(root, "tests", "peers")
    if not shutil.which("node") or not os.path.isdir(os.path.join(peers, "node_modules", "yjs")):
        return None
    out = subprocess.run(["node", "--expose-gc", "--input-type=module", "-", str(mb), str(edits)],
                         input=YJS_TOP_TO_BOTTOM, cwd=peers, check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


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
    print(f"{'case':58} {'input MB':>9} {'peak MB':>9} {'x input':>8} {'kept MB':>8} "
          f"{'ms':>8} {'held MB':>8} {'held mem MB':>11}  outcome")
    for line in out.splitlines():
        r = json.loads(line)
        print(f"{r['case']:58} {r['input_bytes'] / mb:9.3f} {r['peak_bytes'] / mb:9.1f} "
              f"{r['peak_per_input']:8.1f} {r['kept_bytes'] / mb:8.1f} {r['step_ms']:8.1f} "
              f"{r['held_bytes'] / mb:8.1f} {r['held_memory'] / mb:11.1f}  {r['outcome']}")
        shape = r["case"].split(" MB text edited top to bottom, ")
        if len(shape) == 2:
            y = yjs_top_to_bottom(root, int(shape[0]), int(shape[1].split()[0]))
            if y:
                print(f"{'  yjs applying the same edits':58} {'':9} {'':9} {'':8} "
                      f"{y['grown'] / mb:8.1f} {y['ms']:8.1f}")


if __name__ == "__main__":
    main()
