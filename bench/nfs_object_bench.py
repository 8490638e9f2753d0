#!/usr/bin/env python3
"""NFS append and COMMIT on an object store with a fixed latency per request, beside Workspace.write.

Needs the S3 emulator of scripts/services (VANTREL_TEST_S3_ENDPOINT, _BUCKET, _REGION). Every
request to it goes through a local proxy that holds each request --latency-ms before passing it on,
so the numbers count round trips rather than the emulator's speed. Each round, in a fresh prefix:
Workspace.write of --size MiB of new bytes; then, in another fresh prefix, the same bytes appended
to an empty file over NFS in 1 MiB UNSTABLE WRITEs (64 in flight, staged by the server as they
come) and one COMMIT. Medians of --rounds rounds; the goal is COMMIT (and WRITEs plus COMMIT) at
most 2x the Workspace.write.
"""

import argparse
import asyncio
import collections
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path

from vantrel import S3Config, Workspace

sys.path.insert(0, str(Path(__file__).resolve().parent))
from nfs_bench import start_server, write_then_commit  # noqa: E402


class LatencyProxy:
    """A TCP proxy in front of host:port that waits `latency` seconds before forwarding each
    request: the first bytes a client sends after the server last answered on that connection.
    `counts` tallies the requests by method ("GET media" for a GCS download, " range" added for a
    Range header)."""

    def __init__(self, host, port, latency):
        self.target = (host, port)
        self.latency = latency
        self.counts = collections.Counter()
        self._count_lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(self.target)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            state = {"answered": True}
            threading.Thread(target=self._pump, args=(client, server, state, True),
                             daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, state, False),
                             daemon=True).start()

    def _count(self, head):
        line, _, headers = head.split(b"\r\n\r\n", 1)[0].partition(b"\r\n")
        method = line.split(b" ", 1)[0].decode("ascii", "replace")
        if method == "GET" and b"alt=media" in line:
            method = "GET media"  # a GCS download (other GCS GETs read metadata)
        if method.startswith("GET") and b"range:" in headers.lower():
            method += " range"
        with self._count_lock:
            self.counts[method] += 1

    def _pump(self, src, dst, state, request):
        try:
            while True:
                data = src.recv(1 << 20)
                if not data:
                    break
                if request and state["answered"]:
                    state["answered"] = False
                    self._count(data)
                    time.sleep(self.latency)
                elif not request:
                    state["answered"] = True
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def s3_config(proxy):
    return S3Config(
        os.environ["VANTREL_TEST_S3_BUCKET"], os.environ["VANTREL_TEST_S3_REGION"],
        endpoint=f"http://127.0.0.1:{proxy.port}", allow_http=True, access_key_id="testing",
        secret_access_key="testing", prefix=f"bench-{uuid.uuid4().hex}")


async def timed_write(work, proxy, body):
    ws = await Workspace.open_s3(str(work / f"w-{uuid.uuid4().hex}.db"), s3_config(proxy))
    t0 = time.perf_counter()
    await ws.write("/big", body)
    return time.perf_counter() - t0


async def timed_nfs_append(work, proxy, body):
    ws = await Workspace.open_s3(str(work / f"n-{uuid.uuid4().hex}.db"), s3_config(proxy))
    port, stop, server = await start_server(ws)
    step = 1 << 20
    writes = [(o, body[o:o + step]) for o in range(0, len(body), step)]

    wrote, committed = await write_then_commit(port, lambda c: c.create("big"), writes)
    stop.set()
    await server
    if await ws.read("/big") != body:
        raise SystemExit("the append did not land")
    return wrote, committed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=128, help="append size in MiB (default 128)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--latency-ms", type=float, default=10.0, help="added per request (default 10)")
    args = ap.parse_args()
    endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
    if not endpoint:
        raise SystemExit("VANTREL_TEST_S3_ENDPOINT is unset: eval \"$(scripts/services start)\"")
    host, port = endpoint.removeprefix("http://").rsplit(":", 1)
    proxy = LatencyProxy(host, int(port), args.latency_ms / 1000)
    work = Path(tempfile.mkdtemp(prefix="vantrel-nfs-object-bench-"))
    whole, wrote, committed = [], [], []
    for r in range(args.rounds):
        body = os.urandom(args.size << 20)
        whole.append(asyncio.run(timed_write(work, proxy, body)))
        w, c = asyncio.run(timed_nfs_append(work, proxy, os.urandom(args.size << 20)))
        wrote.append(w)
        committed.append(c)
    w, s, c = (statistics.median(x) for x in (whole, wrote, committed))
    print(f"{args.size} MiB of new bytes, {args.latency_ms:g} ms per request, "
          f"{args.rounds} rounds, medians")
    print(f"  Workspace.write             {w:8.2f} s")
    print(f"  NFS UNSTABLE WRITEs         {s:8.2f} s")
    print(f"  NFS COMMIT                  {c:8.2f} s   ({c / w:5.2f}x the write; goal <= 2)")
    print(f"  WRITEs + COMMIT             {s + c:8.2f} s   ({(s + c) / w:5.2f}x the write)")


if __name__ == "__main__":
    main()
