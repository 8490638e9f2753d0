"""Workspace.serve_nfs: the server's life (start, stop, errors, signals) and real NFS clients
(the libnfs command-line tools, and the kernel's client where this machine lets us mount)."""

import asyncio
import contextlib
import errno
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import time

import pytest

import nfs_wire
from conftest import sql
from vantrel import Workspace

pytestmark = pytest.mark.skipif(shutil.which("nfs-cp") is None,
                                reason="the libnfs command-line tools (libnfs-utils) are missing")


def port_free(port):
    """Whether a new listener could bind the port (connections closed moments ago may linger in
    TIME_WAIT; a server reuses the address past them, as this probe does)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def url(port, path):
    return f"nfs://127.0.0.1/{path.lstrip('/')}?nfsport={port}&mountport={port}&autoreconnect=0"


def nfs(*args):
    return subprocess.run(args, capture_output=True, timeout=60)


async def wait_listening(port, server):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if server.done():
            server.result()  # raises the server's error
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        await asyncio.sleep(0.02)
    raise AssertionError(f"nothing listens on port {port}")


async def start_on_a_free_port(serve):
    """Starts serve("127.0.0.1:0") and returns it, as a future, with the port the kernel gave the
    server, once it listens. (A port picked beforehand and bound later can be taken by another
    process in between.)"""
    before = nfs_wire.loopback_listeners()
    server = asyncio.ensure_future(serve("127.0.0.1:0"))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if server.done():
            server.result()  # raises the server's error
        new = nfs_wire.loopback_listeners() - before
        if new:
            (port,) = new
            return server, port
        await asyncio.sleep(0.02)
    raise AssertionError("the server never listened")


@contextlib.asynccontextmanager
async def serving(ws):
    stop = asyncio.Event()
    server, port = await start_on_a_free_port(lambda addr: ws.serve_nfs(addr, stop.wait()))
    try:
        yield port
    finally:
        stop.set()
        assert await server is None


async def test_files_round_trip_between_nfs_clients_and_the_api(ws, tmp_path):
    await ws.mkdir_p("/docs")
    await ws.write("/docs/from-api.txt", b"written through the API\n")
    local = tmp_path / "local.bin"
    body = os.urandom(3_000_000)
    local.write_bytes(body)
    async with serving(ws) as port:
        r = nfs("nfs-cp", str(local), url(port, "/docs/from-nfs.bin"))
        assert r.returncode == 0, r.stderr
        assert await ws.read("/docs/from-nfs.bin") == body

        r = nfs("nfs-cat", url(port, "/docs/from-api.txt"))
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"written through the API\n"

        back = tmp_path / "back.bin"
        r = nfs("nfs-cp", url(port, "/docs/from-nfs.bin"), str(back))
        assert r.returncode == 0, r.stderr
        assert back.read_bytes() == body

        r = nfs("nfs-ls", url(port, "/docs"))
        assert r.returncode == 0, r.stderr
        names = sorted(line.split()[-1] for line in r.stdout.decode().splitlines())
        assert names == ["from-api.txt", "from-nfs.bin"]
    # The port is free again once the awaitable has returned.
    assert port_free(port)


# A file at the root: libnfs mounts the empty path for "nfs://host/f" and then refuses to look for
# nested exports below an empty export, so that form needs "auto-traverse-mounts=0"; "nfs://host//f"
# mounts "/" and works as it stands.
@pytest.mark.parametrize("form", [
    "nfs://127.0.0.1//{name}?nfsport={port}&mountport={port}&autoreconnect=0",
    "nfs://127.0.0.1/{name}?nfsport={port}&mountport={port}&autoreconnect=0&auto-traverse-mounts=0",
])
async def test_a_file_at_the_root_round_trips(ws, tmp_path, form):
    local = tmp_path / "root.txt"
    local.write_bytes(b"at the root\n")
    async with serving(ws) as port:
        r = nfs("nfs-cp", str(local), form.format(name="root.txt", port=port))
        assert r.returncode == 0, r.stderr
        assert await ws.read("/root.txt") == b"at the root\n"
        r = nfs("nfs-cat", form.format(name="root.txt", port=port))
        assert r.returncode == 0, r.stderr
        assert r.stdout == b"at the root\n"


@pytest.mark.parametrize("addr, message", [
    ("no-colon", "IP Address must be of form ip:port"),
    ("127.0.0.1:70000", "Port not in range 0..=65535"),
    ("127.0.0.1:http", "Port not in range 0..=65535"),
])
async def test_bad_addresses_raise_when_awaited(ws, addr, message):
    server = ws.serve_nfs(addr)  # the call itself does not fail
    with pytest.raises(OSError) as e:
        await server
    assert str(e.value) == message
    assert type(e.value) is OSError


async def test_argument_errors_raise_at_the_call(ws):
    with pytest.raises(TypeError) as e:
        ws.serve_nfs(2049)
    assert "addr" in "".join(getattr(e.value, "__notes__", [])) + str(e.value)
    with pytest.raises(TypeError):
        ws.serve_nfs("127.0.0.1:0", 5)


@pytest.mark.parametrize("plus", [False, True], ids=["readdir", "readdirplus"])
async def test_a_paged_listing_resumes_where_it_stood_whatever_moves_between_pages(ws, plus):
    # Between two pages the entry the next cookie names is renamed to a later name (every other
    # page) or removed: the listing goes on after the name it stood at, so every entry that
    # stayed is listed exactly once.
    await ws.mkdir_p("/d")
    names = [f"f{i:03}" for i in range(300)]
    for n in names:
        await ws.write(f"/d/{n}", b"")
    moved = set()
    async with serving(ws) as port:
        client = nfs_wire.Client(port)
        try:
            d = client.lookup("d")
            listed = []
            cookie, verf, pages = 0, b"\0" * 8, 0
            while True:
                entries, verf, eof = client.readdir(d, cookie, verf, count=600, plus=plus)
                listed += [name for _, name, _ in entries]
                if eof:
                    break
                assert entries, "a page that is not the last one lists something"
                _, last, cookie = entries[-1]
                if last.startswith("f"):
                    moved.add(last)
                    if pages % 2 == 0:
                        await ws.rename(f"/d/{last}", f"/d/z{last}")
                    else:
                        await ws.remove(f"/d/{last}")
                pages += 1
        finally:
            client.close()
    stayed = [n for n in listed if n.startswith("f") and n not in moved]
    assert sorted(stayed) == sorted(set(names) - moved)
    assert len(listed) == len(set(listed))
    assert pages > 5


async def test_a_busy_address_fails_and_the_first_server_keeps_serving(ws):
    async with serving(ws) as port:
        with pytest.raises(OSError) as e:
            await ws.serve_nfs(f"127.0.0.1:{port}")
        assert f"(os error {errno.EADDRINUSE})" in str(e.value)
        assert nfs("nfs-ls", url(port, "/")).returncode == 0


@pytest.mark.parametrize("through", ["future", "task"])
async def test_a_cancelled_server_releases_its_address_with_the_cancellation(ws, through):
    # The teardown goes on in the background, but the cancellation itself releases the address:
    # it is free by the time the caller sees the cancellation (awaiting the cancelled future
    # itself raises at once, with no loop pass in between), round after round.
    async def serve(addr):
        await ws.serve_nfs(addr)

    def start(addr):
        return ws.serve_nfs(addr) if through == "future" else serve(addr)

    server, port = await start_on_a_free_port(start)
    for round in range(5):
        if round > 0:
            server = asyncio.ensure_future(start(f"127.0.0.1:{port}"))
            await wait_listening(port, server)
        server.cancel()
        with pytest.raises(asyncio.CancelledError):
            await server
        assert port_free(port)


async def test_a_shutdown_awaitable_that_fails_still_stops_the_server(ws):
    listening = asyncio.Event()

    async def fails():
        await listening.wait()
        raise RuntimeError("ignored")

    server, port = await start_on_a_free_port(lambda addr: ws.serve_nfs(addr, fails()))
    listening.set()
    assert await server is None
    assert port_free(port)


SERVER_SCRIPT = textwrap.dedent("""
    import asyncio, sys, time
    sys.path.insert(0, sys.argv[3])
    import nfs_wire
    from vantrel import Workspace

    async def main():
        ws = await Workspace.open_local(sys.argv[1], sys.argv[2])
        before = nfs_wire.loopback_listeners()
        server = asyncio.ensure_future(ws.serve_nfs("127.0.0.1:0"))
        deadline = time.monotonic() + 60
        while not (new := nfs_wire.loopback_listeners() - before):  # ready once it listens
            assert not server.done() and time.monotonic() < deadline, "the server never listened"
            await asyncio.sleep(0.01)
        (port,) = new
        print("ready", port, flush=True)
        print("stopped", await server, flush=True)

    asyncio.run(main())
""")


async def test_a_call_that_writes_a_file_out_is_answered_while_other_clients_keep_writing_it(ws):
    # Two clients keep the file's held bytes growing with UNSTABLE WRITEs; a third client's COMMIT,
    # FILE_SYNC WRITE and SETATTR of the size on the same file, each waiting for its write-out, are
    # still answered (a waiting call that let newer writes in before it would wait for ever).
    async with serving(ws) as port:
        client = nfs_wire.Client(port)
        fh = client.create("busy")
        stop = False

        def keep_writing():
            writer = nfs_wire.Client(port)
            try:
                i = 0
                while not stop:
                    writer.write_many(fh, [((i + j) % 32 << 20, os.urandom(1 << 20)) for j in range(8)],
                                      in_flight=8)
                    i += 8
            finally:
                writer.close()

        def calls():
            client.sock.settimeout(60)
            client.commit(fh)
            client.write(fh, 0, b"s" * 4096, stable=nfs_wire.FILE_SYNC)
            size = struct.pack(">IIIIQII", 0, 0, 0, 1, 40 << 20, 0, 0) + struct.pack(">I", 0)
            res = client._call(nfs_wire.NFS_PROG, 2, nfs_wire._opaque(fh) + size)
            assert struct.unpack(">I", res[:4])[0] == 0
            client.commit(fh)

        writers = [asyncio.create_task(asyncio.to_thread(keep_writing)) for _ in range(2)]
        try:
            await asyncio.sleep(0.5)
            await asyncio.to_thread(calls)
        finally:
            stop = True
            await asyncio.gather(*writers)
            client.close()


def start_server_process(tmp_path):
    return subprocess.Popen(
        [sys.executable, "-c", SERVER_SCRIPT, str(tmp_path / "ws.db"), str(tmp_path / "cas"),
         os.path.dirname(nfs_wire.__file__)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=os.environ.copy())


def ready_port(proc):
    word, port = proc.stdout.readline().split()
    assert word == b"ready"
    return int(port)


def test_sigterm_stops_the_server_with_clients_connected(tmp_path):
    proc = start_server_process(tmp_path)
    try:
        port = ready_port(proc)
        assert nfs("nfs-ls", url(port, "/")).returncode == 0
        # Two connected clients: one idle socket, one in the middle of a record.
        idle = socket.create_connection(("127.0.0.1", port))
        busy = socket.create_connection(("127.0.0.1", port))
        busy.sendall(b"\x80\x00\x01\x00partial")
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert out.strip() == b"stopped None"
        idle.close()
        busy.close()
        assert port_free(port)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_sigint_under_asyncio_run_writes_held_bytes_out_first(tmp_path):
    proc = start_server_process(tmp_path)
    data = os.urandom(300_000)
    try:
        port = ready_port(proc)
        client = nfs_wire.Client(port)
        fh = client.create("held")
        # Held by the server, never committed.
        client.write(fh, 0, data[:200_000])
        client.write(fh, 250_000, data[250_000:])
        client.close()
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    async def check():
        ws = await Workspace.open_local(str(tmp_path / "ws.db"), str(tmp_path / "cas"))
        assert await ws.read("/held") == data[:200_000] + bytes(50_000) + data[250_000:]

    asyncio.run(check())


def mount_unavailable():
    if not sys.platform.startswith("linux"):
        return "kernel NFS mounts are only tried on Linux"
    if os.geteuid() != 0:
        return "mounting needs root"
    if shutil.which("mount.nfs") is None:
        return "mount.nfs (nfs-common) is not installed"
    try:
        with open("/proc/filesystems") as f:
            if "nfs" not in f.read():
                return "the kernel offers no nfs filesystem (module not loaded, not loadable here)"
    except OSError:
        return "/proc/filesystems is not readable"
    return None


async def test_kernel_mount_copy_list_and_compare(ws, tmp_path):
    reason = mount_unavailable()
    if reason:
        pytest.skip(reason)
    src = tmp_path / "tree"
    (src / "a" / "b").mkdir(parents=True)
    (src / "a" / "b" / "big.bin").write_bytes(os.urandom(5_000_000))
    (src / "a" / "small.txt").write_text("small\n")
    (src / "top.txt").write_text("top\n")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    async with serving(ws) as port:
        opts = f"vers=3,proto=tcp,port={port},mountport={port},mountproto=tcp,nolock,noacl,actimeo=0"
        r = await asyncio.to_thread(subprocess.run, ["mount", "-t", "nfs", "-o", opts,
                                                     "127.0.0.1:/", str(mnt)],
                                    capture_output=True, timeout=60)
        if r.returncode != 0:
            pytest.skip(f"this machine does not permit the NFS mount: {r.stderr.decode().strip()}")
        try:
            for cmd in (["cp", "-r", str(src), str(mnt / "tree")],
                        ["ls", "-l", str(mnt / "tree" / "a")],
                        ["diff", "-r", str(src), str(mnt / "tree")]):
                r = await asyncio.to_thread(subprocess.run, cmd, capture_output=True, timeout=120)
                assert r.returncode == 0, (cmd, r.stderr)
            assert await ws.read("/tree/a/b/big.bin") == (src / "a" / "b" / "big.bin").read_bytes()
        finally:
            await asyncio.to_thread(subprocess.run, ["umount", "-f", str(mnt)], timeout=60)


async def test_entry_changes_through_the_api_stamp_the_directory(ws, db):
    """Mounted clients cache listings by a directory's times, so every change of its entries
    moves them, whichever road made it."""
    await ws.mkdir_p("/d")
    ino = (await ws.stat("/d"))["ino"]

    def zero():
        sql(db, "UPDATE inode SET mtime = 0, ctime = 0 WHERE ino = ?", ino)

    for change in (lambda: ws.write("/d/f", b"x"), lambda: ws.rename("/d/f", "/d/g"),
                   lambda: ws.remove("/d/g"), lambda: ws.mkdir_p("/d/sub")):
        zero()
        await change()
        st = await ws.stat("/d")
        assert st["mtime"] > 0 and st["ctime"] == st["mtime"]
