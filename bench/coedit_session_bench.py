#!/usr/bin/env python3
"""A keystroke's cost along one long co-editing session, through the Python module, beside yjs.

    python3 bench/coedit_session_bench.py [--marks 2000,20000,80000] [--keys 400]

A short file is written and opened for co-editing in a fresh local workspace. Two yjs clients on
node (tests/peers, node_modules installed), of two users, type into it at random places, turn
about, one keystroke a message, one in ten a backspace; each keystroke goes through `handle_sync`
of the open document and the server's broadcast goes back to the clients before the next one, as
a live session's does. At each mark (typed characters into the session) a window of keystrokes is
timed one call each (after 40 of warm-up); yjs on node applies what the server gained from each of
the window's keystrokes (its broadcast: the letter and the stamps around it), one keystroke at a
time, to the server's state at the window's start. The server-only figures of the same kind of
session (no Python call around them) are bench/coedit/coedit_places_bench's `session` case.

The clients' own typing on node takes most of the run's time (a random place in a text full of
stamps): to 80,000 typed characters it runs for many minutes; the figures time only the server.

Prints per mark: the median and mean microseconds of a `handle_sync` call (the call's awaitable
round trip included), yjs's mean per update, the ratio of the means, and the mean bytes a
keystroke's broadcast carries. A session's length should change none of them much.
"""

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "tests", "peers")
PATH = "/session.md"
WARM = 40

# Two typists in one yjs document (each keystroke under its client's id, the other's letters seen
# at once, as a server's broadcast brings them), one JSON command a line.
TYPISTS = r"""
import * as Y from 'yjs'
import * as decoding from 'lib0/decoding'
import { createInterface } from 'node:readline'
const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
let seed = 7
const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 }
const d = new Y.Doc()
const t = d.getText('content')
let last = null
d.on('update', (u, origin, doc, tr) => { if (tr.local) last = u })
let k = 0
// The updates of a y-sync payload (what the server broadcast).
function updatesOf (payload) {
  const out = []
  const dec = decoding.createDecoder(payload)
  while (decoding.hasContent(dec)) {
    const kind = decoding.readVarUint(dec)
    if (kind !== 0) break
    decoding.readVarUint(dec)
    out.push(decoding.readVarUint8Array(dec))
  }
  return out
}
function take (payload) {
  for (const u of updatesOf(payload)) Y.applyUpdate(d, u, 'server')
}
function keystroke () {
  d.clientID = 500 + (k++ % 2)
  const p = Math.floor(rand() * (t.length + 1))
  last = null
  if (rand() < 0.1 && p > 0) t.delete(p - 1, 1)
  else t.insert(p, String.fromCharCode(97 + Math.floor(rand() * 26)))
  return hex(last)
}
function handle (cmd) {
  switch (cmd.op) {
    case 'start': Y.applyUpdate(d, unhex(cmd.state), 'server'); return {}
    case 'key':
      if (cmd.broadcast) take(unhex(cmd.broadcast))
      return { update: keystroke() }
    case 'text': return { text: t.toString(), length: t.length }
    case 'bench': {
      const updates = cmd.broadcasts.map((b) => updatesOf(unhex(b)))
      const runs = []
      for (let r = 0; r < 3; r++) {
        const c = new Y.Doc()
        Y.applyUpdate(c, unhex(cmd.initial))
        for (const us of updates.slice(0, cmd.warm)) for (const u of us) Y.applyUpdate(c, u)
        const start = process.hrtime.bigint()
        for (const us of updates.slice(cmd.warm)) for (const u of us) Y.applyUpdate(c, u)
        runs.push(Number(process.hrtime.bigint() - start))
        if (c.getText('content').toString() !== cmd.text) return { error: 'yjs ended elsewhere' }
      }
      runs.sort((a, b) => a - b)
      return { ns: runs[1] }
    }
  }
  return { error: 'unknown op ' + cmd.op }
}
const rl = createInterface({ input: process.stdin })
rl.on('line', (line) => {
  let out
  try { out = handle(JSON.parse(line)) } catch (e) { out = { error: String(e && e.stack || e) } }
  process.stdout.write(JSON.stringify(out) + '\n')
})
"""


class Typists:
    def __init__(self):
        self.proc = subprocess.Popen(["node", "--input-type=module", "-e", TYPISTS], cwd=PEERS,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise SystemExit(f"coedit session bench: node: {answer['error']}")
        return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def update_message(update):
    out, n = bytearray(), len(update)
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return b"\x00\x02" + bytes(out) + update


async def session(marks, keys):
    from vantrel import Workspace, WriteCtx

    tmp = tempfile.mkdtemp(prefix="vantrel-session-")
    typists = Typists()
    try:
        ws = await Workspace.open_local(os.path.join(tmp, "ws.db"), os.path.join(tmp, "cas"))
        ada = WriteCtx.actor(await ws.create_human("ada"))
        bob = WriteCtx.actor(await ws.create_human("bob"))
        await ws.write_as(ada, PATH, b"a session of two typists\n")
        doc = await ws.open_coedit(ada, PATH)
        typists.call(op="start", state=(await doc.state_update()).hex())
        broadcast = b""
        typed = 0

        async def keystroke():
            nonlocal broadcast, typed
            update = bytes.fromhex(typists.call(op="key", broadcast=broadcast.hex())["update"])
            message = update_message(update)
            t0 = time.perf_counter()
            reply = await doc.handle_sync(ada if typed % 2 == 0 else bob, message)
            took = time.perf_counter() - t0
            broadcast = reply.broadcast
            typed += 1
            return took, reply.broadcast

        print(f"{'typed':>8} {'chars':>8} {'median us':>10} {'mean us':>9} {'yjs us':>8} "
              f"{'ours/yjs':>9} {'broadcast B':>12}", flush=True)
        for mark in marks:
            while typed + WARM < mark:
                await keystroke()
            initial = await doc.state_update()
            broadcasts, times, sent = [], [], 0
            for i in range(WARM + keys):
                took, sent_now = await keystroke()
                broadcasts.append(sent_now.hex())
                if i >= WARM:
                    times.append(took * 1e6)
                    sent += len(sent_now)
            text = await doc.text()
            seen = typists.call(op="text")
            if seen["text"] != text:
                raise SystemExit(f"coedit session bench: the texts differ at {mark}")
            yjs = typists.call(op="bench", initial=initial.hex(), broadcasts=broadcasts, warm=WARM,
                               text=text)["ns"] / 1e3 / keys
            mean = statistics.fmean(times)
            print(f"{mark:>8} {seen['length']:>8} {statistics.median(times):>10.1f} {mean:>9.1f} "
                  f"{yjs:>8.1f} {mean / yjs:>9.2f} {sent / keys:>12.1f}", flush=True)
    finally:
        typists.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--marks", default="2000,20000,80000")
    ap.add_argument("--keys", type=int, default=400)
    args = ap.parse_args()
    if not shutil.which("node") or not os.path.isdir(os.path.join(PEERS, "node_modules", "yjs")):
        print("coedit session bench: node or tests/peers/node_modules is missing (run `npm ci` in "
              "tests/peers)", file=sys.stderr)
        return 2
    marks = sorted(int(m) for m in args.marks.split(","))
    print(f"two typists at random places, {args.keys} keystrokes timed at each mark "
          f"({WARM} warm-up), handle_sync through the Python module", flush=True)
    asyncio.run(session(marks, args.keys))
    return 0


if __name__ == "__main__":
    sys.exit(main())
