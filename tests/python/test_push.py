"""Push subscriptions of the PostgreSQL backend: the change feed's Subscription and the co-editing
relay, through the Python surface; the refusals on SQLite."""

import asyncio
import gc
import multiprocessing
import time

import pytest

from conftest import update_message
from vantrel import CoeditDoc, CoeditRelayNote, CoeditRelaySub, Subscription, Workspace, WriteCtx

PATIENCE = 30  # seconds; only reached when something is wrong


async def collect(sub, count):
    """recv until count items arrived; their seqs."""
    seqs = []
    while len(seqs) < count:
        batch = await asyncio.wait_for(sub.recv(), PATIENCE)
        assert batch, "the subscription ended"
        seqs += [e["seq"] if isinstance(e, dict) else e.seq for e in batch]
    return seqs


async def test_sqlite_refuses_the_subscription_and_every_relay_method(tmp_path):
    ws = await Workspace.open_local(str(tmp_path / "ws.db"), str(tmp_path / "cas"))
    assert ws.is_postgres() is False
    with pytest.raises(ValueError, match=r"subscribe requires the Postgres backend; use watch\(\) "
                                         r"to poll$"):
        await ws.subscribe()
    calls = {
        "coedit_relay_init": ws.coedit_relay_init(),
        "coedit_publish": ws.coedit_publish("/a.md", "w1", b"x"),
        "coedit_replay": ws.coedit_replay("/a.md"),
        "coedit_covered": ws.coedit_covered("/a.md", 1),
        "coedit_subscribe": ws.coedit_subscribe(),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match=f"^invalid argument: {name} requires the Postgres "
                                             "backend \\(multi-worker\\)"):
            await call


def test_push_classes_have_no_constructor():
    for cls in (Subscription, CoeditRelayNote, CoeditRelaySub):
        with pytest.raises(TypeError):
            cls()


# ---- the change feed ---------------------------------------------------------------------------

APPENDS = 40  # per appender


def in_process(target, *args):
    return multiprocessing.get_context("spawn").Process(target=target, args=args)


async def append_files(ws, tag, count):
    for i in range(count):
        await ws.write(f"/{tag}-{i}", b"x")


def feed_child(db, cas, out):
    """One subscriber and two appenders in a process of their own."""
    async def main():
        ws = await Workspace.open_pg(db, cas)
        sub = await ws.subscribe()
        got = asyncio.ensure_future(collect(sub, 4 * APPENDS))
        await asyncio.gather(append_files(ws, "c0", APPENDS), append_files(ws, "c1", APPENDS))
        out.put(await got)

    asyncio.run(main())


async def test_three_subscribers_get_every_event_of_four_appenders_in_two_processes_once_in_order(
        pg, tmp_path):
    cas = str(tmp_path / "cas")
    ws = await Workspace.open_pg(pg, cas)
    subs = [await ws.subscribe(), await ws.subscribe()]
    out = multiprocessing.get_context("spawn").Queue()
    child = in_process(feed_child, pg, cas, out)
    child.start()
    try:
        got = [asyncio.ensure_future(collect(s, 4 * APPENDS)) for s in subs]
        await asyncio.gather(append_files(ws, "m0", APPENDS), append_files(ws, "m1", APPENDS))
        seen = await asyncio.gather(*got)
        seen.append(await asyncio.to_thread(out.get, True, PATIENCE))
    finally:
        child.join(PATIENCE)
        if child.is_alive():
            child.terminate()
    assert child.exitcode == 0
    everything = sorted(seen[0])
    assert len(everything) == 4 * APPENDS == len(set(everything))
    for seqs in seen:
        assert seqs == everything


async def test_a_subscriber_that_reconnects_after_its_last_seq_loses_nothing(pg, tmp_path):
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    total = 60
    writer = asyncio.ensure_future(append_files(ws, "f", total))
    first = await ws.subscribe()
    before = await collect(first, 10)
    del first
    gc.collect()  # the connection closes with the object
    again = await ws.subscribe(after_seq=before[-1])
    after = await collect(again, total - len(before))
    await writer
    seqs = before + after
    assert len(seqs) == total == len(set(seqs))
    assert seqs == sorted(seqs)


async def test_two_recvs_at_once_on_one_subscription_get_disjoint_batches(pg, tmp_path):
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    sub = await ws.subscribe()
    a, b = asyncio.ensure_future(sub.recv()), asyncio.ensure_future(sub.recv())
    await ws.write("/one", b"1")
    await asyncio.wait_for(asyncio.wait({a, b}, return_when=asyncio.FIRST_COMPLETED), PATIENCE)
    await ws.write("/two", b"2")
    batches = [await asyncio.wait_for(f, PATIENCE) for f in (a, b)]
    paths = [e["path"] for batch in batches for e in batch]
    assert sorted(paths) == ["/one", "/two"]



def hold_loop_until_handed(*futs):
    """Holds the loop, as a slow callback does, until the body of one of futs has handed its result
    to it: the callback that sets the result waits in the loop's queue for its next pass."""
    ready = asyncio.get_running_loop()._ready
    deadline = time.monotonic() + PATIENCE
    while not any(h._args and any(h._args[0] is f for f in futs) for h in list(ready)):
        assert not any(f.done() for f in futs), "a result was set before the loop was held"
        assert time.monotonic() < deadline, "no result was handed to the loop"
        time.sleep(0.005)


# How a recv is given up on after its batch was read: cancelled while its body may still run; once
# its result is on its way to the loop (the loop held up, then the future cancelled, as a time-out
# around it does); and once its result is set but before the task awaiting it woke.
async def cancel_now(recv):
    recv().cancel()


async def cancel_once_delivered(recv):
    fut = recv()
    hold_loop_until_handed(fut)  # the body reads and hands its result to the loop
    fut.cancel()


async def cancel_the_woken_task(recv):
    calls = []

    async def awaiting():
        calls.append(recv())
        return await calls[0]

    task = asyncio.ensure_future(awaiting())
    # The task calls and awaits; this resumes in the same loop pass, before any result can be set.
    await asyncio.sleep(0)
    fut = calls[0]
    hold_loop_until_handed(fut)  # the body reads and hands its result to the loop
    # In one loop pass the result is set, then the task is cancelled before it wakes with it (as
    # a time-out firing in that pass does).
    asyncio.get_running_loop().call_soon(task.cancel)
    with pytest.raises(asyncio.CancelledError):
        await task
    assert fut.result()  # the result was set, and never reached the task


GIVE_UPS = [cancel_now, cancel_once_delivered, cancel_the_woken_task]


@pytest.mark.parametrize("give_up", GIVE_UPS)
async def test_a_cancelled_recv_loses_no_event(pg, tmp_path, give_up):
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    sub = await ws.subscribe()
    await append_files(ws, "a", 3)
    await give_up(sub.recv)
    await give_up(sub.recv)
    await append_files(ws, "b", 2)
    seqs = await collect(sub, 5)
    assert len(seqs) == 5 and seqs == sorted(set(seqs))
    assert seqs == [e["seq"] for e in await ws.watch(0)]

async def test_a_recv_cancelled_while_another_waits_loses_no_event(pg, tmp_path):
    """Two receivers: the second recv starts while the first one's batch is still on its way to
    the loop, and the first is then given up on (a time-out around it)."""
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    sub = await ws.subscribe()
    await append_files(ws, "a", 3)
    first = sub.recv()
    second = asyncio.ensure_future(sub.recv())
    # The first reads and hands its batch over, the second starts (or, the two racing for the
    # batch, the second takes it and the first waits).
    hold_loop_until_handed(first, second)
    first.cancel()
    await append_files(ws, "b", 2)
    seqs = [e["seq"] for e in await asyncio.wait_for(second, PATIENCE)]
    while len(seqs) < 5:
        seqs += [e["seq"] for e in await asyncio.wait_for(sub.recv(), PATIENCE)]
    # The batch given back comes after what the second recv read meanwhile.
    assert sorted(seqs) == [e["seq"] for e in await ws.watch(0)]


async def feed_source(ws):
    """A subscription and a call that appends one event to what it receives."""
    sub = await ws.subscribe()
    count = 0

    async def append():
        nonlocal count
        count += 1
        await ws.write(f"/e-{count}", b"x")

    return sub, append


async def relay_source(ws):
    relay = await ws.coedit_subscribe()
    count = 0

    async def append():
        nonlocal count
        count += 1
        await ws.coedit_publish("/a.md", "w1", bytes([count]))

    return relay, append


@pytest.mark.parametrize("source", [feed_source, relay_source])
async def test_a_batch_given_back_wakes_the_recv_already_waiting(pg, tmp_path, source):
    """The first recv reads the only event and is given up on while the second already waits for
    more: the second gets it, though nothing newer ever arrives."""
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    sub, append = await source(ws)
    await append()
    first = sub.recv()
    second = asyncio.ensure_future(sub.recv())
    # The first reads and hands its batch over, the second waits (or, the two racing for the
    # batch, the second takes it and the first waits).
    hold_loop_until_handed(first, second)
    first.cancel()
    batch = await asyncio.wait_for(second, PATIENCE)
    assert len(batch) == 1
    # Nothing is held back or repeated: the next event is the next recv's whole answer.
    await append()
    again = await asyncio.wait_for(sub.recv(), PATIENCE)
    seq = (lambda item: item["seq"] if isinstance(item, dict) else item.seq)
    assert len(again) == 1 and seq(again[0]) > seq(batch[0])


# ---- the co-editing relay ----------------------------------------------------------------------

async def test_notes_read_back_as_published(pg, tmp_path):
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    relay = await ws.coedit_subscribe()
    await ws.coedit_publish("/a.md", 'w"1', bytes(12))
    (note,) = await asyncio.wait_for(relay.recv(), PATIENCE)
    assert (note.origin, note.path, note.delta) == ('w"1', "/a.md", bytes(12))
    assert note.delta is not note.delta  # a new bytes object on each access
    assert repr(note) == f'CoeditRelayNote(seq={note.seq}, origin="w\\"1", path="/a.md", ' \
                         'delta=12 bytes)'
    assert [n.seq for n in await ws.coedit_replay("/a.md")] == [note.seq]


async def test_two_workers_relay_one_document_to_the_same_text(pg, tmp_path):
    """Each worker hosts the document, takes its own client's edits and publishes their
    broadcast; each applies what the other published."""
    workers = []
    for name in ("w1", "w2"):
        ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
        workers.append((name, ws, CoeditDoc(), await ws.coedit_subscribe()))
    await workers[0][1].coedit_relay_init()
    for i, (name, ws, doc, _) in enumerate(workers):
        client = CoeditDoc()
        await client.insert(WriteCtx.actor(9), 0, f"from {name}. ")
        update = update_message(await client.state_update())
        reply = await doc.handle_sync(WriteCtx.actor(i + 1), update)
        assert reply.content_changed
        await ws.coedit_publish("/doc.md", name, reply.broadcast)
    for name, ws, doc, relay in workers:
        notes = await asyncio.wait_for(relay.recv(), PATIENCE)
        while len(notes) < 2:
            notes += await asyncio.wait_for(relay.recv(), PATIENCE)
        for note in notes:
            if note.origin != name and note.path == "/doc.md":
                await doc.apply_relayed(note.delta)
    texts = [await doc.text() for _, _, doc, _ in workers]
    assert texts[0] == texts[1]
    assert sorted(texts[0].split(". ")) == ["", "from w1", "from w2"]
    # A worker that starts hosting later catches up from the replay.
    late = CoeditDoc()
    for note in await workers[0][1].coedit_replay("/doc.md"):
        await late.apply_relayed(note.delta)
    assert await late.text() == texts[0]


@pytest.mark.parametrize("give_up", GIVE_UPS)
async def test_a_cancelled_relay_recv_loses_no_note(pg, tmp_path, give_up):
    ws = await Workspace.open_pg(pg, str(tmp_path / "cas"))
    relay = await ws.coedit_subscribe()
    for i in range(3):
        await ws.coedit_publish("/a.md", "w1", bytes([i]))
    await give_up(relay.recv)
    await ws.coedit_publish("/a.md", "w1", bytes([3]))
    notes = await asyncio.wait_for(relay.recv(), PATIENCE)
    while len(notes) < 4:
        notes += await asyncio.wait_for(relay.recv(), PATIENCE)
    assert [n.delta for n in notes] == [bytes([i]) for i in range(4)]
