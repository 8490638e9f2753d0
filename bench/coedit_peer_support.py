"""What the co-editing benches share: yjs on node (tests/peers, node_modules installed) driven one
JSON command a line, a client joining an open document through it, and the y-sync bytes the
benches write by hand."""

import json
import pathlib
import subprocess

PEERS = pathlib.Path(__file__).resolve().parents[1] / "tests" / "peers"
PEER = PEERS / "yjs_peer.mjs"


class Node:
    """A node process answering one JSON command a line: the yjs peer of tests/peers, or, given
    `script`, that module (run from tests/peers, so that it finds yjs). node(op=..., **args) is
    its answer; an answer naming an error fails the bench."""

    def __init__(self, script=None):
        args = ["node", str(PEER)] if script is None else ["node", "--input-type=module", "-e",
                                                           script]
        self.p = subprocess.Popen(args, cwd=PEERS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)

    def __call__(self, **cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()
        # yjs logs a line of its own when a client meets its own id in another's update (and
        # takes a new one): the answer is the next JSON line.
        line = self.p.stdout.readline()
        while line and not line.startswith("{"):
            line = self.p.stdout.readline()
        answer = json.loads(line)
        assert "error" not in answer, (cmd, answer)
        return answer

    def close(self):
        self.p.stdin.close()
        self.p.wait()


def varuint(n):
    """n as the protocol's variable-length unsigned integer."""
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def varstring(text):
    raw = text.encode()
    return varuint(len(raw)) + raw


def update_message(update):
    """update as a y-sync update message (its length a var-uint ahead of it)."""
    return b"\x00\x02" + varuint(len(update)) + update


def typed(node, cid):
    """What client `cid` typed since it was last asked, as update messages."""
    return b"".join(update_message(bytes.fromhex(u))
                    for u in node(op="take_local", id=cid)["updates"])


async def join(doc, ctx, node, cid, client):
    """A new client `cid` (yjs client id `client`) joins doc as ctx: both steps of the handshake,
    the client's own leftovers taken."""
    node(op="new", id=cid, client=client)
    for r in node(op="sync_read", id=cid, frame=(await doc.sync_start()).hex())["replies"]:
        await doc.handle_sync(ctx, bytes.fromhex(r))
    step1 = bytes.fromhex(node(op="sync_step1", id=cid)["frame"])
    node(op="sync_read", id=cid, frame=(await doc.handle_sync(ctx, step1)).reply.hex())
    node(op="take_local", id=cid)
