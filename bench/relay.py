#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that puts a network round trip between its clients and a
server, so that a server on this machine answers as if it were far away.

  bench/relay.py --target HOST:PORT --rtt-ms MS [--port N] [--ready-file FILE]
                 [--count-file FILE]

Every chunk of bytes, in each direction, is passed on half the round trip after it
arrived, in the order it arrived; nothing limits the throughput. A new connection costs
one round trip before its first bytes pass on, as the TCP handshake with a distant
server would. The end of a direction (a half close) and a reset are passed on with the
same delay. Once listening it writes "port N" and "state up" to the ready file.
With --count-file it keeps there, rewritten whenever a connection ends, the bytes
passed on from the clients ("up N"), to them ("down N") and the connections still
open ("open N"): what a client really sent, even one killed in the middle of a body.
"""

import argparse
import asyncio
import collections
import os
import signal
import socket

CHUNK = 256 * 1024


class Counts:
    """Bytes passed on in each direction and connections open, kept in a file."""

    def __init__(self, path):
        self.path = path
        self.bytes = {"up": 0, "down": 0}
        self.open = 0

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("up %d\ndown %d\nopen %d\n" % (self.bytes["up"], self.bytes["down"], self.open))
        os.replace(tmp, self.path)


COUNTS = Counts(None)


class Direction:
    """One direction of one connection: what arrived, each with the time it is due."""

    def __init__(self, loop, reader, writer, delay, not_before, name):
        self.loop = loop
        self.reader = reader
        self.writer = writer
        self.delay = delay
        self.not_before = not_before
        self.name = name
        self.queue = collections.deque()
        self.ready = asyncio.Event()

    def due(self):
        return max(self.loop.time(), self.not_before) + self.delay

    async def receive(self):
        while True:
            try:
                data = await self.reader.read(CHUNK)
            except (ConnectionError, OSError):
                data = None  # reset: pass the reset on
            if data:
                COUNTS.bytes[self.name] += len(data)
            self.queue.append((self.due(), data))
            self.ready.set()
            if not data:
                return

    async def send(self):
        while True:
            while not self.queue:
                self.ready.clear()
                await self.ready.wait()
            due, data = self.queue.popleft()
            wait = due - self.loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            try:
                if data is None:
                    self.writer.transport.abort()
                    return
                if not data:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    return
                self.writer.write(data)
                await self.writer.drain()
            except (ConnectionError, OSError):
                return


async def relay(client_reader, client_writer, target, delay):
    loop = asyncio.get_running_loop()
    accepted = loop.time()
    host, port = target
    try:
        server_reader, server_writer = await asyncio.open_connection(host, port)
    except OSError:
        client_writer.transport.abort()
        return
    for writer in (client_writer, server_writer):
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The client's first bytes could only have left after the handshake's round trip.
    up = Direction(loop, client_reader, server_writer, delay, accepted + 2 * delay, "up")
    down = Direction(loop, server_reader, client_writer, delay, accepted, "down")
    COUNTS.open += 1
    COUNTS.save()
    tasks = [asyncio.ensure_future(t) for t in (up.receive(), up.send(), down.receive(), down.send())]
    await asyncio.gather(*tasks, return_exceptions=True)
    for writer in (client_writer, server_writer):
        writer.close()
    COUNTS.open -= 1
    COUNTS.save()


async def main():
    parser = argparse.ArgumentParser(description="TCP relay that adds a round trip")
    parser.add_argument("--target", required=True, help="HOST:PORT of the server")
    parser.add_argument("--rtt-ms", type=float, required=True, help="round trip to add, ms")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    parser.add_argument("--ready-file")
    parser.add_argument("--count-file", help="keep the bytes passed on in this file")
    args = parser.parse_args()
    COUNTS.path = args.count_file
    host, _, port = args.target.rpartition(":")
    target = (host, int(port))
    delay = args.rtt_ms / 2000.0

    server = await asyncio.start_server(
        lambda r, w: relay(r, w, target, delay), "127.0.0.1", args.port, limit=CHUNK)
    port = server.sockets[0].getsockname()[1]
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("port %d\nstate up\n" % port)
        os.replace(tmp, args.ready_file)
    # Nothing is kept that would need an orderly end: connections still open
    # are simply dropped with the process.
    loop = asyncio.get_running_loop()
    for signo in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signo, os._exit, 0)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
