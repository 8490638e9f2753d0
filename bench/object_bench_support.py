"""What the object-store benches share: a proxy that adds latency to each request and tallies
them, S3 settings through it, and the table of medians they print."""

import collections
import os
import socket
import statistics
import threading
import time
import uuid

from vantrel import S3Config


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


def s3_proxy(latency_ms):
    """A LatencyProxy in front of the S3 emulator of scripts/services, adding latency_ms."""
    endpoint = os.environ.get("VANTREL_TEST_S3_ENDPOINT")
    if not endpoint:
        raise SystemExit("VANTREL_TEST_S3_ENDPOINT is unset: eval \"$(scripts/services start)\"")
    host, port = endpoint.removeprefix("http://").rsplit(":", 1)
    return LatencyProxy(host, int(port), latency_ms / 1000)


def s3_config(proxy, prefix=None):
    """S3 settings through proxy, under prefix (a fresh one by default)."""
    return S3Config(
        os.environ["VANTREL_TEST_S3_BUCKET"], os.environ["VANTREL_TEST_S3_REGION"],
        endpoint=f"http://127.0.0.1:{proxy.port}", allow_http=True, access_key_id="testing",
        secret_access_key="testing", prefix=prefix or f"bench-{uuid.uuid4().hex}")


def report(title, rounds, width=24):
    """Per case of rounds (dicts of case -> (seconds, requests by method)): the median time over
    the rounds and the requests of the last."""
    print(title)
    for case in rounds[0]:
        secs = statistics.median(r[case][0] for r in rounds)
        counts = rounds[-1][case][1]
        shown = ", ".join(f"{n} {m}" for m, n in sorted(counts.items())) or "no request"
        print(f"  {case:{width}s} {secs * 1000:9.1f} ms   {shown}")
