"""The awaitable calling convention, driven through the test extension's bodies."""

import asyncio
import contextvars
import io
import os
import subprocess
import sys
import textwrap
import time

import pytest

from vantrel import _vantrel


def run_python(code, timeout=60, env=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


async def eventually(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        await asyncio.sleep(0.01)


async def test_call_returns_a_future_of_the_running_loop(testing):
    f = testing.echo(b"abc")
    assert isinstance(f, asyncio.Future) and not asyncio.iscoroutine(f)
    assert f.get_loop() is asyncio.get_running_loop()
    assert await f == b"abc"
    assert await f == b"abc"  # a future may be awaited again
    results = await asyncio.gather(*(testing.echo([i]) for i in range(256)))
    assert results == [bytes([i]) for i in range(256)]


async def test_a_call_never_awaited_still_runs(testing):
    before = testing.counters()["finished"]
    testing.wait(0)
    await eventually(lambda: testing.counters()["finished"] == before + 1)


async def test_cancelling_the_future_cancels_the_body(testing):
    before = testing.counters()
    f = testing.wait(60_000)
    await eventually(lambda: testing.counters()["started"] == before["started"] + 1)
    f.cancel()
    with pytest.raises(asyncio.CancelledError):
        await f
    await eventually(lambda: testing.counters()["cancelled"] == before["cancelled"] + 1)
    assert testing.counters()["finished"] == before["finished"]


async def test_a_timeout_cancels_the_body(testing):
    before = testing.counters()
    f = testing.wait(60_000)
    # Timed out once the body runs: a call cancelled before it starts never runs at all.
    await eventually(lambda: testing.counters()["started"] == before["started"] + 1)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(f, 0.05)
    await eventually(lambda: testing.counters()["cancelled"] == before["cancelled"] + 1)


async def test_completion_is_scheduled_with_the_context_copied_at_call_time(testing, monkeypatch):
    var = contextvars.ContextVar("var")
    loop = asyncio.get_running_loop()
    contexts = []
    schedule = loop.call_soon_threadsafe

    def spy(*args, context=None):
        contexts.append(context)
        return schedule(*args, context=context)

    monkeypatch.setattr(loop, "call_soon_threadsafe", spy)
    var.set("at call")
    f = testing.echo(b"x")
    var.set("after call")
    assert await f == b"x"
    assert len(contexts) == 1 and contexts[0][var] == "at call"


async def test_escaping_cpp_exceptions_become_the_panic_exception(testing):
    with pytest.raises(Exception) as e:
        await testing.panic("broken invariant")
    assert type(e.value).__name__ == "InternalError"
    assert not isinstance(e.value, _vantrel.VantrelError)
    assert str(e.value) == "vantrel operation stopped on an internal error: broken invariant"
    with pytest.raises(Exception) as e:
        await testing.panic()
    assert str(e.value) == "vantrel operation stopped on an internal error: unknown error"


async def test_out_of_memory_in_a_body_is_too_large(testing):
    with pytest.raises(_vantrel.VantrelError) as e:
        await testing.out_of_memory()
    assert str(e.value) == "too large: not enough memory for this operation"


def test_a_thread_keeping_its_state_makes_it_once_and_deletes_it_at_its_end(testing):
    # The state's dict lives as long as the state: one marker per thread shows the state outlived
    # each attach, and every marker finalised shows each state was deleted when its thread ended.
    made, ended = [], []

    class Marker:
        def __init__(self):
            made.append(1)

        def __del__(self):
            ended.append(1)

    testing.attach_on_threads(4, 50, Marker)
    assert (len(made), len(ended)) == (4, 4)


def test_without_a_running_loop_nothing_starts(testing):
    r = run_python(
        """
        import os
        import _vantrel_testing as t
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        try:
            t.echo("text")            # conversion comes first: TypeError
        except TypeError:
            pass
        try:
            t.echo(b"x")
        except RuntimeError as e:
            print(e)
        assert threads() == before, (before, threads())
        assert t.counters()["started"] == 0
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "no running event loop"


def test_delivery_to_a_closed_loop_is_printed(testing, monkeypatch):
    # Printed through sys.stderr; a stream that is only ever appended to, so that reading it while
    # the delivering thread still prints loses nothing.
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)

    async def start():
        return testing.wait(20)

    # A body that ended before the close may have delivered to the open loop: that round is run
    # again, until one closes the loop while its body still waits.
    for _ in range(100):
        finished = testing.counters()["finished"]
        loop = asyncio.new_event_loop()
        future = loop.run_until_complete(start())
        loop.close()
        if testing.counters()["finished"] == finished:
            break
    else:
        pytest.fail("no body outlasted the run of its loop")
    deadline = time.monotonic() + 10
    while "RuntimeError: Event loop is closed" not in err.getvalue():
        assert time.monotonic() < deadline, err.getvalue()
        time.sleep(0.02)
    assert not future.done()


@pytest.mark.parametrize("attempt", range(3))
def test_bodies_finishing_during_interpreter_exit(testing, attempt):
    # Bodies end before, during and after finalisation; the loop is left open so deliveries go
    # through until the exit hook closes the gate. Nothing may crash or hang.
    r = run_python(
        """
        import asyncio
        import _vantrel_testing as t
        loop = asyncio.new_event_loop()

        async def start():
            return [t.wait(ms) for ms in range(0, 200, 2)] + [t.echo(b"x" * 1000) for _ in range(50)]

        futures = loop.run_until_complete(start())
        """
    )
    assert r.returncode == 0, r.stderr
    assert "Fatal Python error" not in r.stderr


def test_a_daemon_thread_inside_a_call_at_interpreter_exit(testing):
    # The daemon thread is converting an argument (running Python code) when the interpreter
    # finalises; when it next takes the lock, the interpreter ends the thread by unwinding its
    # stack through the module's entry point. That unwinding must pass, not be caught.
    r = run_python(
        """
        import threading, time
        import _vantrel_testing as t

        class Endless:
            def __len__(self):
                return 1
            def __getitem__(self, i):
                entered.set()
                while True:
                    time.sleep(0.005)

        class Linger:  # keeps finalisation going, lock released, while the thread wakes
            def __del__(self):
                time.sleep(0.3)

        linger = Linger()
        entered = threading.Event()
        threading.Thread(target=lambda: t.probe("x", Endless(), 1), daemon=True).start()
        entered.wait()
        """
    )
    assert r.returncode == 0, (r.returncode, r.stderr)


def test_a_daemon_thread_starting_a_call_at_interpreter_exit(testing):
    # As above, with the thread inside the call's start (the loop's create_future runs Python
    # code) while it holds new references: ended without the lock, it must not release them.
    # Whether it wakes before the process ends varies, so the exit is run a few times.
    code = """
        import asyncio, threading, time
        import _vantrel_testing as t

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                entered.set()
                while True:
                    time.sleep(0.002)

        class Linger:
            def __del__(self):
                time.sleep(0.2)

        async def call():
            t.echo(b"x")

        linger = Linger()
        entered = threading.Event()
        threading.Thread(target=lambda: Loop().run_until_complete(call()), daemon=True).start()
        entered.wait()
        """
    env = {"PYTHONMALLOC": "debug"}
    for _ in range(8):
        r = run_python(code, env=env)
        assert r.returncode == 0, (r.returncode, r.stderr)
