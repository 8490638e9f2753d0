"""What a worker's notes of client-brought stamps cost on the relay, through the Python module.

    python3 bench/coedit_relay_notes_bench.py
        [--only forwarded|brought|notes|tidied|typed|takein|held|parked|kept|spread|restart|long|own
                |undone ...]

Two workers (handles on one local workspace) host one text; a yjs client (node, tests/peers) types.

  forwarded  a 1 MB text holding 30,000 separate insertions; a client types one character at a
             scattered place on worker 1 and brings what worker 1 gave back to worker 0 before the
             relay does: median apply_relayed of worker 1's broadcast on worker 0 (it should stay
             near a relayed keystroke, not grow with the text)
  brought    one client update of N = 4,000 / 16,000 scattered insertions on worker 1, brought to
             worker 0 first: apply_relayed of the broadcast (about linear in N, as the apply is)
  notes      relayed keystrokes on a 1 MB text after the client pasted its own stamped text 300
             times at other places (the notes a worker keeps of it), against none
  tidied     relayed keystrokes at random places of a 1 MB text after a client tidied away about
             4,000 stamps, applied with their place in the relay (their worker having seen none
             of the tidy-ups, so every deleted stamp a keystroke follows is looked up) and
             without (a host that passes none)
  typed      a client of worker 0 types 4,000 keystrokes at scattered places of a 1 MB text (the
             text a worker keeps of its own clients' typing): median handle_sync of one of them,
             then relayed keystrokes of worker 1's client at random places: median apply_relayed
             on worker 0, each frame a stamp the keystroke's worker put in
  takein     a 100,000-line file, every other line rewritten by a plain write that worker 0's
             checkpoint takes in, its state relayed to worker 1: the first relayed keystroke of
             worker 1's client on worker 0 after it (what the worker notes of the text its host
             rewrote), the median, slowest tenth and total of the next 200, and the resident
             growth over the first; then the same with worker 1 typing before the state reached
             it (each keystroke puts back the stamp the line had before the write, and worker 0
             gives the line its stamp back)
  held       a 100,000-line file; worker 1 holds a client's "cc" whose "a" only worker 0 has, then
             also 2,000 keystrokes of other clients that wait for text no one sent: the median of
             200 relayed keystrokes on worker 1 each time (each looks at what is held), then a plain write
             rewrites every other line, worker 0 takes it in and its state reaches worker 1
             first (releasing the "cc", whose "a" reads the writer's stamp), then worker 0's
             broadcast of the "a" (which says who typed it, and the "cc" is mended)
  parked     one sender parks a run of 1,000,000 one-letter structs of one client whose first
             letter never comes (within what a document may hold): the median of 200 relayed
             keystrokes on worker 1, then five frames each of 2,000 clients new to the document
             (none of them releases anything)
  kept       a client of worker 1 held 50,000 deletions of clocks a client of worker 0 had not
             written; one frame of worker 0 lands them all, and worker 1's clients send nothing
             after (what it keeps for its next broadcast): that frame, then the median and
             slowest tenth of 300 relayed keystrokes on worker 1; then the frame it sent comes
             back from the relay (relayed_own) and a client of worker 1 types a letter: that
             call, and the bytes of the letter's broadcast (what it sends again of the deletions);
             and 300 keystrokes worker 1 published before the frame landed, handed back after it
             (each is small and carries none of the deletions): the total and median of those
  spread     as kept (and against nothing kept), then 300 frames of worker 0 each deleting two
             letters of the landed run far apart, neither of them kept: the median and slowest
             tenth of worker 1's apply_relayed of them (each should cost what it deletes, not
             what worker 1 keeps between the two)
  restart    as kept, the landed deletions not yet sent on (the frame that would have carried them
             lost), then worker 1 checkpoints and restarts from it (a new handle opens the text):
             the checkpoint, the held file it stores beside the state, the open, and the bytes of
             the first broadcast after it (a letter); against the same with nothing landed
  own        a client of worker 0 types 4,000 keystrokes at scattered places of a 1 MB text, each
             broadcast published and handed back to worker 0 with its seq (relayed_own; the build
             before has none): the median of those; then a client of another user carries all of
             them to worker 1 before the relay brings them, and worker 1's frames (marked as having
             applied the first note only) reach worker 0: median apply_relayed (each gives the
             keystroke back its typist's stamp), and the bytes of the repairs (worker 0 sends no
             broadcast in between; each repair is handed back before the next frame)
  undone     a client of worker 0 puts back 4,096 letters of its own at scattered places of a
             100 KB text, each with stamp formats of its own (as an undo does); a client of
             another user carries them all to worker 1 before the relay brings them (worker 1
             notes what they claim): that update, then the median of 300 relayed deletions
             (frames with no worker's stamp) on worker 1, of 300 keystrokes of another client in
             one run (frames that carry none of the claimed text), then the median and total of
             worker 0's 4,096 frames of the letters on worker 1 (each vouches for one; no frame is
             handed back, so each repair carries the ones before)
  long       ten client messages of 900 KB stamp values above 64 characters each: the resident
             growth of the process (the document keeps the values; no note may keep copies)

Each figure is the wall time of the awaitable (a Python round trip of some tens of microseconds).
"""

import argparse
import asyncio
import random
import statistics
import tempfile
import time

from coedit_peer_support import Node, varuint
from coedit_peer_support import update_message as message
from vantrel import Workspace, WriteCtx

PATH = "/f.txt"


def resident_mb():
    return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20


async def client_holding(node, cid, client, doc):
    """A new client `cid` (yjs client id `client`) that holds what doc holds."""
    node(op="new", id=cid, client=client)
    node(op="apply", id=cid, update=(await doc.state_update()).hex())
    node(op="take_local", id=cid)


async def workers(node, size, rng):
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
    host = await hs[0].create_human("Host")
    typist = await hs[0].create_human("Typist")
    text = "".join(rng.choice("abcdefgh ") for _ in range(size)) + "\n"
    await hs[0].write_as(WriteCtx.actor(host), PATH, text.encode())
    docs = [await h.open_coedit(WriteCtx.actor(host), PATH) for h in hs]
    await client_holding(node, "m", 555, docs[0])
    return docs, WriteCtx.actor(typist), typist


async def scattered(node, docs, ctx, rng, size, n):
    """n scattered insertions in one update on worker 1; worker 1's broadcast, known to the client."""
    ops = [{"op": "insert", "index": rng.randrange(0, size), "text": "Q"} for _ in range(n)]
    node(op="transact", id="m", name="content", ops=ops)
    u = bytes.fromhex(node(op="take_local", id="m")["updates"][0])
    b = (await docs[1].handle_sync(ctx, message(u))).broadcast
    node(op="sync_read", id="m", frame=b.hex())
    node(op="take_local", id="m")
    return b


async def bring(node, docs, ctx):
    """What the client holds and worker 0 lacks, brought to worker 0."""
    sv = (await docs[0].state_vector()).hex()
    brought = bytes.fromhex(node(op="state", id="m", sv=sv)["update"])
    return await docs[0].handle_sync(ctx, message(brought))


async def keystrokes_on_worker_1(node, docs, ctx, cid, places):
    """Client `cid` types an "x" at each of `places` on worker 1: worker 1's broadcasts."""
    frames = []
    for at in places:
        node(op="insert", id=cid, name="content", index=at, text="x")
        u = bytes.fromhex(node(op="take_local", id=cid)["updates"][0])
        frames.append((await docs[1].handle_sync(ctx, message(u))).broadcast)
    return frames


async def median_us(frames, apply):
    """The median time of apply(frame) over frames past the first 100, in microseconds."""
    times = []
    for f in frames:
        t0 = time.perf_counter()
        await apply(f)
        times.append(time.perf_counter() - t0)
    return statistics.median(times[100:]) * 1e6


async def forwarded(node):
    rng = random.Random(2)
    size = 1_000_000
    docs, ctx, _ = await workers(node, size, rng)
    await docs[0].apply_relayed(await scattered(node, docs, ctx, rng, size, 30000))
    times = []
    for _ in range(200):
        b = await scattered(node, docs, ctx, rng, size, 1)
        answer = await bring(node, docs, ctx)
        t0 = time.perf_counter()
        repair = await docs[0].apply_relayed(b)
        times.append(time.perf_counter() - t0)
        for frame in (repair, answer.broadcast):
            if frame:
                await docs[1].apply_relayed(frame)
    print(f"forwarded: apply_relayed median {statistics.median(times) * 1e6:.0f} us")


async def brought(node):
    for n in (4000, 16000):
        rng = random.Random(2)
        size = 100_000
        docs, ctx, _ = await workers(node, size, rng)
        b = await scattered(node, docs, ctx, rng, size, n)
        await bring(node, docs, ctx)
        t0 = time.perf_counter()
        await docs[0].apply_relayed(b)
        print(f"brought: N={n} apply_relayed {(time.perf_counter() - t0) * 1e3:.1f} ms")


async def notes(node):
    for pastes in (0, 300):
        rng = random.Random(1)
        size = 1_000_000
        docs, ctx, typist = await workers(node, size, rng)
        for _ in range(pastes):
            node(op="insert", id="m", name="content", index=rng.randrange(0, size - 100000),
                 text="own", attrs={"a": f"{typist},0"})
            u = bytes.fromhex(node(op="take_local", id="m")["updates"][0])
            await docs[1].apply_relayed((await docs[0].handle_sync(ctx, message(u))).broadcast)
        node(op="new", id="k", client=777)
        node(op="apply", id="k", update=(await docs[1].state_update()).hex())
        frames = await keystrokes_on_worker_1(node, docs, ctx, "k",
                                              range(size - 50000, size - 50000 + 1500))
        print(f"notes: {pastes} pastes, relayed keystroke median "
              f"{await median_us(frames, docs[0].apply_relayed):.0f} us")


async def tidied(node):
    rng = random.Random(4)
    size = 1_000_000
    docs, ctx, _ = await workers(node, size, rng)
    seq = 0

    async def relay(frame, placed, applied=0):
        nonlocal seq
        seq += 1
        if not placed:
            return await docs[0].apply_relayed(frame)
        return await docs[0].apply_relayed(frame, seq=seq, origin="w1", applied=applied)

    await relay(await scattered(node, docs, ctx, rng, size, 2000), True)
    items = node(op="items", id="m", name="content")["items"]
    stamps = [[i["client"], i["clock"]] for i in items if not i["deleted"] and i.get("key") == "a"]
    node(op="delete_items", id="m", name="content", ids=stamps[1:])
    u = bytes.fromhex(node(op="take_local", id="m")["updates"][0])
    await relay((await docs[1].handle_sync(ctx, message(u))).broadcast, True)
    for placed in (False, True):
        frames = await keystrokes_on_worker_1(node, docs, ctx, "m",
                                              (rng.randrange(0, size) for _ in range(1500)))
        median = await median_us(frames, lambda f: relay(f, placed))
        print(f"tidied: {'placed' if placed else 'unplaced'} relayed keystroke median "
              f"{median:.0f} us")


async def typed(node):
    rng = random.Random(5)
    size = 1_000_000
    docs, ctx, _ = await workers(node, size, rng)
    node(op="new", id="t", client=888)
    node(op="apply", id="t", update=(await docs[0].state_update()).hex())
    times = []
    for _ in range(4000):
        node(op="insert", id="t", name="content", index=rng.randrange(0, size), text="t")
        u = bytes.fromhex(node(op="take_local", id="t")["updates"][0])
        t0 = time.perf_counter()
        b = (await docs[0].handle_sync(ctx, message(u))).broadcast
        times.append(time.perf_counter() - t0)
        await docs[1].apply_relayed(b)
    print(f"typed: own client keystroke median {statistics.median(times[100:]) * 1e6:.0f} us")
    node(op="apply", id="m", update=(await docs[1].state_update()).hex())
    node(op="take_local", id="m")
    frames = await keystrokes_on_worker_1(node, docs, ctx, "m",
                                          (rng.randrange(0, size) for _ in range(1500)))
    median = await median_us(frames, docs[0].apply_relayed)
    print(f"typed: relayed keystroke median {median:.0f} us")


async def takein(node):
    for relayed in (True, False):
        await takein_once(node, relayed)


async def takein_once(node, relayed):
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
    host = await hs[0].create_human("Host")
    writer = await hs[0].create_human("Writer")
    ctx = WriteCtx.actor(await hs[0].create_human("Typist"))
    lines = [f"line {i} of the file\n" for i in range(100_000)]
    await hs[0].write_as(WriteCtx.actor(host), PATH, "".join(lines).encode())
    docs = [await h.open_coedit(WriteCtx.actor(host), PATH) for h in hs]
    await hs[0].write_as(WriteCtx.actor(writer), PATH, "".join(
        ("W" + line) if i % 2 == 0 else line for i, line in enumerate(lines)).encode())
    t0 = time.perf_counter()
    await hs[0].checkpoint_coedit(WriteCtx.actor(host), PATH, docs[0])
    took = time.perf_counter() - t0
    if relayed:
        await docs[1].apply_relayed(message(await docs[0].state_update()))
    await client_holding(node, "w", 999 if relayed else 998, docs[1])
    rng = random.Random(7)
    frames = []
    for _ in range(201):
        node(op="insert", id="w", name="content", index=rng.randrange(0, 1_000_000), text="x")
        u = bytes.fromhex(node(op="take_local", id="w")["updates"][0])
        frames.append((await docs[1].handle_sync(ctx, message(u))).broadcast)
    before = resident_mb()
    t0 = time.perf_counter()
    await docs[0].apply_relayed(frames[0])
    first = time.perf_counter() - t0
    grown = resident_mb() - before
    times, repairs = [], 0
    for f in frames[1:]:
        t0 = time.perf_counter()
        repairs += bool(await docs[0].apply_relayed(f))
        times.append(time.perf_counter() - t0)
    # About half the stale keystrokes fall in a rewritten line, each repaired: the total and the
    # slowest tenth tell what the repairs cost, the median hardly.
    print(f"takein ({'state relayed' if relayed else 'stale typing'}): checkpoint "
          f"{took * 1e3:.0f} ms, first relayed frame {first * 1e3:.1f} ms "
          f"(resident +{grown:.1f} MiB), next median {statistics.median(times) * 1e6:.0f} us, "
          f"p90 {sorted(times)[len(times) * 9 // 10] * 1e3:.1f} ms, total {sum(times):.2f} s "
          f"({repairs} repairs)")


def waiting(clients):
    """An update of one letter per client at clock 1 after that client's clock 0, which no one
    ever sends: each waits for good."""
    out = bytearray(varuint(len(clients)))
    for client in clients:
        out += varuint(1) + varuint(client) + varuint(1)
        out += bytes([0x80 | 4]) + varuint(client) + varuint(0) + varuint(1) + b"z"
    return bytes(out + varuint(0))


async def held(node):
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
    host = await hs[0].create_human("Host")
    writer = await hs[0].create_human("Writer")
    ctx = WriteCtx.actor(await hs[0].create_human("Typist"))
    other = WriteCtx.actor(await hs[0].create_human("Other"))
    lines = [f"line {i} of the file\n" for i in range(100_000)]
    body = "".join(lines)
    await hs[0].write_as(WriteCtx.actor(host), PATH, body.encode())
    docs = [await h.open_coedit(WriteCtx.actor(host), PATH) for h in hs]
    await client_holding(node, "h", 4321, docs[0])
    at = sum(map(len, lines[:50_000])) + 2  # in a line the write below rewrites
    node(op="insert", id="h", name="content", index=at, text="a")
    typed = (await docs[0].handle_sync(
        ctx, message(bytes.fromhex(node(op="take_local", id="h")["updates"][0])))).broadcast
    node(op="insert", id="h", name="content", index=at + 1, text="cc")
    later = bytes.fromhex(node(op="take_local", id="h")["updates"][0])
    assert not (await docs[1].handle_sync(ctx, message(later))).broadcast
    await client_holding(node, "k", 5432, docs[0])
    rng = random.Random(5)
    relayed = []
    for waits in (0, 2000):
        await docs[1].handle_sync(other, message(waiting(range(7000, 7000 + waits))))
        times = []
        for _ in range(200):
            node(op="insert", id="k", name="content", index=rng.randrange(0, len(body)), text="k")
            u = bytes.fromhex(node(op="take_local", id="k")["updates"][0])
            frame = (await docs[0].handle_sync(ctx, message(u))).broadcast
            t0 = time.perf_counter()
            await docs[1].apply_relayed(frame)
            times.append(time.perf_counter() - t0)
        relayed.append(f"{waits:,} waiting: median {statistics.median(times) * 1e6:.0f} us, p90 "
                       f"{sorted(times)[len(times) * 9 // 10] * 1e6:.0f} us")
    await hs[0].checkpoint_coedit(WriteCtx.actor(host), PATH, docs[0])
    landed = (await hs[0].read(PATH)).decode().splitlines(keepends=True)
    await hs[0].write_as(WriteCtx.actor(writer), PATH, "".join(
        ("W" + line) if i % 2 == 0 else line for i, line in enumerate(landed)).encode())
    await hs[0].checkpoint_coedit(WriteCtx.actor(host), PATH, docs[0])
    state = message(await docs[0].state_update())
    t0 = time.perf_counter()
    await docs[1].apply_relayed(state)
    released = time.perf_counter() - t0
    t0 = time.perf_counter()
    repair = await docs[1].apply_relayed(typed)
    vouched = time.perf_counter() - t0
    print(f"held: relayed keystroke with the \"cc\" and {'; '.join(relayed)}; "
          f"state releasing the held text "
          f"{released * 1e3:.1f} ms; the typist's frame after it {vouched * 1e3:.1f} ms "
          f"(repair {len(repair)} B)")


def parked_run(client, n):
    """One client's letters from clock 1 on, each after the one before; clock 0 never comes."""
    out = bytearray(varuint(1) + varuint(n) + varuint(client) + varuint(1))
    for k in range(1, n + 1):
        out += bytes([0x80 | 4]) + varuint(client) + varuint(k - 1) + varuint(1) + b"m"
    return bytes(out + varuint(0))


def new_clients(first, k):
    """One letter at the start of the text for each of k clients, at clock 0."""
    out = bytearray(varuint(k))
    for c in range(first, first + k):
        out += varuint(1) + varuint(c) + varuint(0)
        out += bytes([4]) + varuint(1) + varuint(7) + b"content" + varuint(1) + b"z"
    return bytes(out + varuint(0))


async def parked(node):
    rng = random.Random(7)
    docs, ctx, _ = await workers(node, 1000, rng)
    assert not (await docs[1].handle_sync(ctx, message(parked_run(777_777, 1_000_000)))).broadcast
    await client_holding(node, "p", 6543, docs[0])
    times = []
    for _ in range(200):
        node(op="insert", id="p", name="content", index=rng.randrange(0, 1000), text="k")
        u = bytes.fromhex(node(op="take_local", id="p")["updates"][0])
        frame = (await docs[0].handle_sync(ctx, message(u))).broadcast
        t0 = time.perf_counter()
        await docs[1].apply_relayed(frame)
        times.append(time.perf_counter() - t0)
    wide = []
    for r in range(5):
        t0 = time.perf_counter()
        await docs[1].apply_relayed(message(new_clients(1_000_000 + r * 2000, 2000)))
        wide.append(time.perf_counter() - t0)
    print(f"parked: 1,000,000 parked structs; relayed keystroke median "
          f"{statistics.median(times) * 1e6:.0f} us, p90 "
          f"{sorted(times)[len(times) * 9 // 10] * 1e6:.0f} us; frames of 2,000 new clients "
          f"{', '.join(f'{w * 1e3:.0f}' for w in wide)} ms")


def held_deletions(client, n):
    """Deletions of every other clock of `client` below 2n, which no one has written yet."""
    out = bytearray(varuint(0) + varuint(1) + varuint(client) + varuint(n))
    for k in range(n):
        out += varuint(2 * k) + varuint(1)
    return bytes(out)


def one_run(client, clock, text):
    """`client`'s letters at `clock`, after its letter before (at the start when clock is 0)."""
    out = bytearray(varuint(1) + varuint(1) + varuint(client) + varuint(clock))
    if clock == 0:
        out += bytes([4]) + varuint(1) + varuint(7) + b"content"
    else:
        out += bytes([0x80 | 4]) + varuint(client) + varuint(clock - 1)
    return bytes(out + varuint(len(text)) + text.encode() + varuint(0))


async def kept(node):
    rng = random.Random(9)
    docs, ctx, _ = await workers(node, 10, rng)
    n = 50_000
    # Keystrokes of worker 1's that the relay hands back only after the landing below.
    in_flight = [(await docs[1].handle_sync(ctx, message(one_run(998, k, "w")))).broadcast
                 for k in range(300)]
    assert not (await docs[1].handle_sync(ctx, message(held_deletions(777, n)))).broadcast
    frame = (await docs[0].handle_sync(ctx, message(one_run(777, 0, "x" * (2 * n))))).broadcast
    t0 = time.perf_counter()
    sent = await docs[1].apply_relayed(frame)
    landing = time.perf_counter() - t0
    handed = []
    for k, f in enumerate(in_flight):
        t0 = time.perf_counter()
        await docs[1].relayed_own(f, k + 1)
        handed.append(time.perf_counter() - t0)
    times = []
    for k in range(300):
        frame = (await docs[0].handle_sync(ctx, message(one_run(888, k, "y")))).broadcast
        t0 = time.perf_counter()
        await docs[1].apply_relayed(frame)
        times.append(time.perf_counter() - t0)
    print(f"kept: {n:,} held deletions landed by one frame in {landing * 1e3:.0f} ms "
          f"(sent on {len(sent):,} B); relayed keystroke after it median "
          f"{statistics.median(times) * 1e6:.0f} us, p90 "
          f"{sorted(times)[len(times) * 9 // 10] * 1e6:.0f} us")
    print(f"kept: {len(in_flight)} keystrokes published before the landing handed back after "
          f"it in {sum(handed) * 1e3:.1f} ms, median {statistics.median(handed) * 1e6:.0f} us")
    t0 = time.perf_counter()
    await docs[1].relayed_own(sent, len(in_flight) + 1)
    handed_back = time.perf_counter() - t0
    letter = (await docs[1].handle_sync(ctx, message(one_run(999, 0, "z")))).broadcast
    print(f"kept: the sent frame handed back in {handed_back * 1e3:.1f} ms; the next letter's "
          f"broadcast {len(letter):,} B")


def deletions(client, ranges):
    """An update deleting `ranges` ((clock, length) pairs) of `client`."""
    out = bytearray(varuint(0) + varuint(1) + varuint(client) + varuint(len(ranges)))
    for clock, length in ranges:
        out += varuint(clock) + varuint(length)
    return bytes(out)


async def spread(node):
    n = 50_000
    for kept in (0, n):
        docs, ctx, _ = await workers(node, 10, random.Random(9))
        if kept:
            assert not (await docs[1].handle_sync(ctx, message(held_deletions(777, n)))).broadcast
        frame = (await docs[0].handle_sync(ctx, message(one_run(777, 0, "x" * (2 * n))))).broadcast
        await docs[1].apply_relayed(frame)
        times = []
        for k in range(300):
            two = deletions(777, [(2 * k + 1, 1), (2 * n - 1 - 2 * k, 1)])
            frame = (await docs[0].handle_sync(ctx, message(two))).broadcast
            t0 = time.perf_counter()
            await docs[1].apply_relayed(frame)
            times.append(time.perf_counter() - t0)
        print(f"spread: {kept:,} deletions kept; a relayed frame deleting two letters far apart "
              f"median {statistics.median(times) * 1e6:.0f} us, p90 "
              f"{sorted(times)[len(times) * 9 // 10] * 1e6:.0f} us")


async def restart(node):
    for n in (0, 50_000):
        root = tempfile.mkdtemp()
        hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
        host = WriteCtx.actor(await hs[0].create_human("Host"))
        ctx = WriteCtx.actor(await hs[0].create_human("Typist"))
        await hs[0].write_as(host, PATH, b"0123456789\n")
        docs = [await h.open_coedit(host, PATH) for h in hs]
        if n:
            assert not (await docs[1].handle_sync(ctx, message(held_deletions(777, n)))).broadcast
            frame = (await docs[0].handle_sync(ctx, message(one_run(777, 0, "x" * (2 * n))))).broadcast
            await docs[1].apply_relayed(frame)
        t0 = time.perf_counter()
        await hs[1].checkpoint_coedit(host, PATH, docs[1])
        checkpoint = time.perf_counter() - t0
        held_path = "/.vantrel/ydoc/h" + PATH.encode().hex()
        try:
            held = len(await hs[1].read(held_path))
        except Exception:  # no held file
            held = 0
        again = await Workspace.open_local(f"{root}/meta.db", f"{root}/content")
        t0 = time.perf_counter()
        doc = await again.open_coedit(host, PATH)
        opened = time.perf_counter() - t0
        letter = (await doc.handle_sync(ctx, message(one_run(999, 0, "z")))).broadcast
        print(f"restart: {n:,} landed deletions owed; checkpoint {checkpoint * 1e3:.1f} ms, held "
              f"file {held:,} B; open {opened * 1e3:.1f} ms; first broadcast {len(letter):,} B")


async def long_stamps(node):
    rng = random.Random(3)
    docs, ctx, _ = await workers(node, 10, rng)
    before = resident_mb()
    sent = 0
    for m in range(10):
        node(op="new", id=f"l{m}", client=2**32 + 1000 + m)
        node(op="apply", id=f"l{m}", update=(await docs[0].state_update()).hex())
        value = f"{m}-" + "v" * 900_000
        ops = [{"op": "insert", "index": 5, "text": "x", "attrs": {"a": value}}]
        ops += [{"op": "insert", "index": 5, "text": "y", "attrs": {"a": value}}] * 63
        node(op="transact", id=f"l{m}", name="content", ops=ops)
        u = bytes.fromhex(node(op="take_local", id=f"l{m}")["updates"][0])
        sent += len(u)
        await docs[0].handle_sync(ctx, message(u))
    print(f"long: {sent / 2**20:.1f} MiB sent, resident growth {resident_mb() - before:.0f} MiB")


async def two_workers_on(rng, size):
    """Two workers (handles on one local workspace) open a text of `size` random letters the host
    wrote: the typist's actor id, the carrier's context and the two documents."""
    root = tempfile.mkdtemp()
    hs = [await Workspace.open_local(f"{root}/meta.db", f"{root}/content") for _ in range(2)]
    host = await hs[0].create_human("Host")
    typist_id = await hs[0].create_human("Typist")
    carrier = WriteCtx.actor(await hs[0].create_human("Carrier"))
    text = "".join(rng.choice("abcdefgh ") for _ in range(size)) + "\n"
    await hs[0].write_as(WriteCtx.actor(host), PATH, text.encode())
    return typist_id, carrier, [await h.open_coedit(WriteCtx.actor(host), PATH) for h in hs]


async def own(node):
    rng = random.Random(7)
    size = 1_000_000
    typist_id, carrier, docs = await two_workers_on(rng, size)
    typist = WriteCtx.actor(typist_id)
    await client_holding(node, "o", 777, docs[0])
    told = hasattr(docs[0], "relayed_own")
    updates, times, seq = [], [], 0
    for _ in range(4000):
        node(op="insert", id="o", name="content", index=rng.randrange(0, size), text="t")
        updates.append(bytes.fromhex(node(op="take_local", id="o")["updates"][0]))
        b = (await docs[0].handle_sync(typist, message(updates[-1]))).broadcast
        seq += 1
        if told:
            t0 = time.perf_counter()
            await docs[0].relayed_own(b, seq)
            times.append(time.perf_counter() - t0)
    if told:
        print(f"own: relayed_own median {statistics.median(times[100:]) * 1e6:.0f} us")
    frames = [(await docs[1].handle_sync(carrier, message(u))).broadcast for u in updates]
    times, sizes = [], []
    for f in frames:
        seq += 1
        t0 = time.perf_counter()
        repair = await docs[0].apply_relayed(f, seq=seq, origin="w1", applied=1)
        times.append(time.perf_counter() - t0)
        sizes.append(len(repair))
        if told and repair:
            # Published, and handed back before the next frame.
            seq += 1
            await docs[0].relayed_own(repair, seq)
    # Worker 0 sends no broadcast in between: a repair not handed back is carried by the next.
    print(f"own: carried keystroke relayed median {statistics.median(times[100:]) * 1e6:.0f} us, "
          f"p90 {sorted(times)[len(times) * 9 // 10] * 1e6:.0f} us; repairs: "
          f"{sum(1 for n in sizes if n)} made, bytes of the 1st/10th/100th/last "
          f"{sizes[1]}/{sizes[10]}/{sizes[100]}/{sizes[-1]}, {sum(sizes)} in all")


async def undone(node):
    rng = random.Random(5)
    size = 100_000
    typist_id, carrier, docs = await two_workers_on(rng, size)
    typist = WriteCtx.actor(typist_id)
    await client_holding(node, "m", 555, docs[0])
    stamp = {"a": f"{typist_id},0"}
    pasted = []
    for _ in range(4096):
        node(op="insert", id="m", name="content", index=rng.randrange(0, size), text="u",
             attrs=stamp)
        u = bytes.fromhex(node(op="take_local", id="m")["updates"][0])
        pasted.append((await docs[0].handle_sync(typist, message(u))).broadcast)
    sv = (await docs[1].state_vector()).hex()
    t0 = time.perf_counter()
    await docs[1].handle_sync(carrier, message(bytes.fromhex(
        node(op="state", id="m", sv=sv)["update"])))
    print(f"undone: a carrier brings 4,096 letters in their client's own formats to worker 1 "
          f"{(time.perf_counter() - t0) * 1e3:.1f} ms")
    times = []
    for _ in range(300):
        node(op="delete", id="m", name="content", index=rng.randrange(0, size), length=1)
        u = bytes.fromhex(node(op="take_local", id="m")["updates"][0])
        f = (await docs[0].handle_sync(typist, message(u))).broadcast
        t0 = time.perf_counter()
        await docs[1].apply_relayed(f)
        times.append(time.perf_counter() - t0)
    print(f"undone: relayed deletion (no stamp) median {statistics.median(times) * 1e6:.0f} us")
    # Keystrokes of another client in one run: frames with no worker's stamp that carry none of
    # the claims' text.
    await client_holding(node, "k", 999, docs[0])
    times = []
    for i in range(301):
        node(op="insert", id="k", name="content", index=7 + i, text="k")
        u = bytes.fromhex(node(op="take_local", id="k")["updates"][0])
        f = (await docs[0].handle_sync(carrier, message(u))).broadcast
        t0 = time.perf_counter()
        await docs[1].apply_relayed(f)
        if i:
            times.append(time.perf_counter() - t0)
    print(f"undone: another client's relayed keystrokes median {statistics.median(times) * 1e6:.0f}"
          f" us, fastest tenth {sorted(times)[len(times) // 10] * 1e6:.0f} us")
    times = []
    for f in pasted:
        t0 = time.perf_counter()
        await docs[1].apply_relayed(f)
        times.append(time.perf_counter() - t0)
    print(f"undone: relayed letter that vouches median {statistics.median(times) * 1e6:.0f} us, "
          f"all {sum(times) * 1e3:.0f} ms")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", nargs="*", default=None)
    args = ap.parse_args()
    cases = {"forwarded": forwarded, "brought": brought, "notes": notes, "tidied": tidied,
             "typed": typed, "takein": takein, "held": held, "parked": parked,
             "kept": kept, "spread": spread, "restart": restart, "long": long_stamps, "own": own,
             "undone": undone}
    node = Node()
    try:
        for name, case in cases.items():
            if not args.only or name in args.only:
                await case(node)
    finally:
        node.close()


if __name__ == "__main__":
    asyncio.run(main())
