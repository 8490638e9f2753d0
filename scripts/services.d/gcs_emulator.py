#!/usr/bin/env python3
"""Runs gcp-storage-emulator with a deeper listen queue; arguments as the emulator's own command.

The emulator answers one request at a time from http.server.HTTPServer, whose listen backlog is
5. Tests that run beside each other open more connections than that at once; once the queue is
full the kernel drops the connect, and the client waits for the SYN to be sent again (a second
or more), which a client with a short time-out takes for a dead service. A deeper queue lets
those connects wait their turn instead. Nothing else about the emulator changes.
"""
import http.server
import sys

# Read by socketserver.TCPServer.server_activate when the server starts listening; the kernel
# caps it at net.core.somaxconn.
http.server.HTTPServer.request_queue_size = 1024

from gcp_storage_emulator.__main__ import main  # noqa: E402  (after the backlog is set)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
