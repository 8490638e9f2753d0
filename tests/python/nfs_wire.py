"""A minimal NFSv3 client over one TCP connection (MOUNT, GETATTR, LOOKUP, CREATE, READ, WRITE,
COMMIT, REMOVE, RENAME, READDIR, READDIRPLUS), for what the libnfs tools cannot do: UNSTABLE
writes left uncommitted, many scattered ones in flight before one COMMIT, listings paged by hand, calls
pipelined on one connection."""

import os
import socket
import struct

MOUNT_PROG, NFS_PROG = 100005, 100003
UNSTABLE, FILE_SYNC = 0, 2


class NfsError(Exception):
    def __init__(self, proc, status):
        super().__init__(f"NFS procedure {proc} failed with status {status}")
        self.status = status


def loopback_listeners():
    """The TCP ports this process listens on at 127.0.0.1. A server started on port 0 is found as
    the port that was not here before it started: the port is never given up between picking it
    and binding it, so no other process can take it in between."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # closed since the listing
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    ports = set()
    with open("/proc/self/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            local, state, inode = cols[1], cols[3], cols[9]
            if state == "0A" and inode in inodes and local.startswith("0100007F:"):  # LISTEN
                ports.add(int(local.split(":")[1], 16))
    return ports


def _opaque(b):
    return struct.pack(">I", len(b)) + b + b"\0" * (-len(b) % 4)


class Client:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port))
        self.xid = 0
        self.root = self._mount()

    def close(self):
        self.sock.close()

    # ---- RPC framing ----

    def _send(self, prog, proc, args):
        self.xid += 1
        call = struct.pack(">IIIIII", self.xid, 0, 2, prog, 3, proc) + b"\0" * 16 + args
        self.sock.sendall(struct.pack(">I", 0x80000000 | len(call)) + call)
        return self.xid

    def _recv_exact(self, n):
        out = bytearray()
        while len(out) < n:
            got = self.sock.recv(n - len(out))
            if not got:
                raise ConnectionError("server closed the connection")
            out += got
        return bytes(out)

    def _reply(self):
        body = b""
        while True:
            (mark,) = struct.unpack(">I", self._recv_exact(4))
            body += self._recv_exact(mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                break
        xid, mtype, stat = struct.unpack(">III", body[:12])
        assert mtype == 1 and stat == 0, "call not accepted"
        (vlen,) = struct.unpack(">I", body[16:20])
        pos = 20 + vlen + (-vlen % 4)
        (accept,) = struct.unpack(">I", body[pos:pos + 4])
        assert accept == 0, f"accept status {accept}"
        return xid, body[pos + 4:]

    def _call(self, prog, proc, args):
        self._send(prog, proc, args)
        return self._reply()[1]

    # ---- Procedures ----

    def _mount(self):
        res = self._call(MOUNT_PROG, 1, _opaque(b"/"))
        status, n = struct.unpack(">II", res[:8])
        if status:
            raise NfsError("MNT", status)
        return res[8:8 + n]

    @staticmethod
    def _status_fh(proc, res):
        (status,) = struct.unpack(">I", res[:4])
        if status:
            raise NfsError(proc, status)
        return res[4:]

    def getattr(self, fh):
        self._status_fh("GETATTR", self._call(NFS_PROG, 1, _opaque(fh)))

    def lookup(self, name, dir_fh=None):
        res = self._status_fh("LOOKUP", self._call(
            NFS_PROG, 3, _opaque(dir_fh or self.root) + _opaque(name.encode())))
        (n,) = struct.unpack(">I", res[:4])
        return res[4:4 + n]

    def create(self, name, dir_fh=None):
        """An UNCHECKED create of a regular file (mode 0644): its handle."""
        how = struct.pack(">IIIIIIIII", 0, 1, 0o644, 0, 0, 0, 0, 0, 0)
        res = self._status_fh("CREATE", self._call(
            NFS_PROG, 8, _opaque(dir_fh or self.root) + _opaque(name.encode()) + how))
        follows, n = struct.unpack(">II", res[:8])
        assert follows == 1
        return res[8:8 + n]

    @staticmethod
    def _write_args(fh, offset, data, stable):
        return _opaque(fh) + struct.pack(">QII", offset, len(data), stable) + _opaque(data)

    def write(self, fh, offset, data, stable=UNSTABLE):
        self._status_fh("WRITE", self._call(NFS_PROG, 7, self._write_args(fh, offset, data,
                                                                          stable)))

    def write_many(self, fh, writes, stable=UNSTABLE, in_flight=64):
        """Every (offset, data) written with up to in_flight calls outstanding."""
        pending = 0
        for offset, data in writes:
            self._send(NFS_PROG, 7, self._write_args(fh, offset, data, stable))
            pending += 1
            if pending == in_flight:
                self._status_fh("WRITE", self._reply()[1])
                pending -= 1
        for _ in range(pending):
            self._status_fh("WRITE", self._reply()[1])

    def read(self, fh, offset, count):
        """The bytes READ answers (as many as the server gave)."""
        res = self._status_fh("READ", self._call(NFS_PROG, 6, _opaque(fh)
                                                 + struct.pack(">QI", offset, count)))
        (follows,) = struct.unpack(">I", res[:4])
        pos = 4 + (84 if follows else 0)
        _count, _eof, n = struct.unpack(">III", res[pos:pos + 12])
        return res[pos + 12:pos + 12 + n]

    def remove(self, name, dir_fh=None):
        self._status_fh("REMOVE", self._call(
            NFS_PROG, 12, _opaque(dir_fh or self.root) + _opaque(name.encode())))

    def commit(self, fh):
        self._status_fh("COMMIT", self._call(NFS_PROG, 21, _opaque(fh) + struct.pack(">QI", 0, 0)))

    def rename(self, from_name, to_name, from_dir=None, to_dir=None):
        self._status_fh("RENAME", self._call(
            NFS_PROG, 14, _opaque(from_dir or self.root) + _opaque(from_name.encode())
            + _opaque(to_dir or self.root) + _opaque(to_name.encode())))

    @staticmethod
    def _readdir_args(dir_fh, cookie, verf, count, plus):
        args = _opaque(dir_fh) + struct.pack(">Q", cookie) + verf
        if plus:
            return args + struct.pack(">II", count, count * 8)
        return args + struct.pack(">I", count)

    def send_readdir(self, dir_fh=None, cookie=0, verf=b"\0" * 8, count=4096, plus=False):
        """Sends one READDIR (READDIRPLUS when plus) without waiting: its xid."""
        return self._send(NFS_PROG, 17 if plus else 16,
                          self._readdir_args(dir_fh or self.root, cookie, verf, count, plus))

    @staticmethod
    def parse_readdir(res, plus=False):
        """A READDIR or READDIRPLUS reply: ([(fileid, name, cookie)], cookieverf, eof)."""
        res = Client._status_fh("READDIRPLUS" if plus else "READDIR", res)
        pos = 4 + (84 if struct.unpack(">I", res[:4])[0] else 0)  # dir_attributes
        verf = res[pos:pos + 8]
        pos += 8
        entries = []
        while struct.unpack(">I", res[pos:pos + 4])[0]:
            fileid, n = struct.unpack(">QI", res[pos + 4:pos + 16])
            name = res[pos + 16:pos + 16 + n].decode()
            pos += 16 + n + (-n % 4)
            (cookie,) = struct.unpack(">Q", res[pos:pos + 8])
            pos += 8
            if plus:
                (attrs,) = struct.unpack(">I", res[pos:pos + 4])
                pos += 4 + (84 if attrs else 0)
                (handle,) = struct.unpack(">I", res[pos:pos + 4])
                pos += 4
                if handle:
                    (m,) = struct.unpack(">I", res[pos:pos + 4])
                    pos += 4 + m + (-m % 4)
            entries.append((fileid, name, cookie))
        (eof,) = struct.unpack(">I", res[pos + 4:pos + 8])
        return entries, verf, bool(eof)

    def readdir(self, dir_fh=None, cookie=0, verf=b"\0" * 8, count=4096, plus=False):
        self.send_readdir(dir_fh, cookie, verf, count, plus)
        return self.parse_readdir(self._reply()[1], plus)
