#!/usr/bin/env python3
"""Scriptable HTTP(S) server for answers a real S3 server will not give.

The script is a JSON list of steps (or {"steps": [...]}); each request that arrives
takes the next step, in arrival order.  A step (every field optional):

  status        int, default 200            reason   text, default the standard phrase
  headers       [[name, value], ...]        sent in this order, verbatim
  body          text (bytes U+0000-U+00FF)  body_hex: hex bytes instead
  body_size     int: body of this many bytes of body_fill (one character, default "x")
  content_length  true (default): add Content-Length unless headers have one;
                false: add none; an int: send that value whatever the body is
  raw           text: the whole answer, sent as is (replaces status/headers/body)
  continue      "auto" (default): one "100 Continue" when the request expects it;
                "never"; "always" (even unasked); or an int: that many
  read_body     true (default): read the whole request body before answering;
                false: answer right after the request head (the connection then closes)
  read_bytes    int: read only the first N bytes of the body, then answer (the
                connection then closes)
  delay         seconds to wait before answering
  send_bytes    send only the first N bytes of the answer, then stall/close
  rate          bytes per second at which the answer is written
  stall         seconds to wait after the answer (or after send_bytes); -1: until
                the client closes the connection
  no_answer     true: send nothing and wait until the client closes
  close         true: close the connection after this step (else keep-alive)
  reset         true: after the answer (or after send_bytes), end the connection with a
                TCP reset instead of an orderly close
  repeat        this step serves N requests (-1: every request from here on)

In texts, {host} is replaced by 127.0.0.1:PORT, {port} by the port and {base} by
scheme://127.0.0.1:PORT.  A request beyond the script gets 500 "unscripted request"
and the connection is closed.

Every request is logged as one JSON line before it is answered: index, conn, step
(null when unscripted), head (request line and header lines exactly as received, with
the blank line), body (bytes as U+0000-U+00FF), body_complete, continue_sent.
"""

import argparse
import json
import os
import select
import signal
import socket
import ssl
import struct
import threading
import time
from http import HTTPStatus


class Script:
    def __init__(self, steps):
        self.steps = []
        self.forever = None
        for number, step in enumerate(steps):
            count = step.get("repeat", 1)
            if count == -1:
                self.forever = (number, step)
                break
            self.steps.extend([(number, step)] * count)
        self.lock = threading.Lock()
        self.taken = 0

    def next(self):
        with self.lock:
            index = self.taken
            self.taken += 1
            if index < len(self.steps):
                return (index,) + self.steps[index]
            if self.forever is not None:
                return (index,) + self.forever
            return index, None, None


def read_head(conn):
    """Reads up to and including the blank line; returns the bytes (empty at EOF)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            break
    return data


def header_values(head, name):
    values = []
    for line in head.split(b"\r\n")[1:]:
        key, sep, value = line.partition(b":")
        if sep and key.strip().lower() == name:
            values.append(value.strip().decode("latin-1"))
    return values


def recv_exact(conn, count):
    data = bytearray()  # grows in place: adding to bytes copies all of it each time
    while len(data) < count:
        chunk = conn.recv(min(65536, count - len(data)))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def recv_line(conn):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def read_body(conn, head):
    """Returns (body bytes as received, complete flag)."""
    if any(v.lower() == "chunked" for v in header_values(head, b"transfer-encoding")):
        raw = b""
        while True:
            line = recv_line(conn)
            raw += line
            if not line.endswith(b"\r\n"):
                return raw, False
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                return raw, False
            if size == 0:
                while True:
                    trailer = recv_line(conn)
                    raw += trailer
                    if trailer in (b"\r\n", b""):
                        return raw, trailer == b"\r\n"
            data = recv_exact(conn, size + 2)
            raw += data
            if len(data) != size + 2:
                return raw, False
    lengths = header_values(head, b"content-length")
    if not lengths:
        return b"", True
    try:
        length = int(lengths[0])
    except ValueError:
        return b"", False
    body = recv_exact(conn, length)
    return body, len(body) == length


def wait_for_close(conn, seconds):
    """Waits until the peer closes (or the time is up), discarding what it sends."""
    deadline = None if seconds < 0 else time.time() + seconds
    while True:
        timeout = 0.5 if deadline is None else max(0.0, min(0.5, deadline - time.time()))
        try:
            ready, _, _ = select.select([conn], [], [], timeout)
            if ready and not conn.recv(65536):
                return
        except (OSError, ValueError):
            return
        if deadline is not None and time.time() >= deadline:
            return


class Server:
    def __init__(self, args, steps):
        self.args = args
        self.script = Script(steps)
        self.context = None
        if args.tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="ascii") if args.log else None
        self.conn_lock = threading.Lock()
        self.connections = 0
        self.stop = False
        self.port = 0

    def log(self, record):
        if self.log_file:
            with self.log_lock:
                self.log_file.write(json.dumps(record, ensure_ascii=True, separators=(",", ":")) + "\n")
                self.log_file.flush()

    def expand(self, text):
        scheme = "https" if self.context else "http"
        return (text.replace("{host}", "127.0.0.1:%d" % self.port)
                .replace("{port}", str(self.port))
                .replace("{base}", "%s://127.0.0.1:%d" % (scheme, self.port)))

    def answer_bytes(self, step):
        if "raw" in step:
            return self.expand(step["raw"]).encode("latin-1")
        status = step.get("status", 200)
        try:
            reason = step.get("reason", HTTPStatus(status).phrase)
        except ValueError:
            reason = step.get("reason", "Unknown")
        if "body_hex" in step:
            body = bytes.fromhex(step["body_hex"])
        elif "body_size" in step:
            body = step.get("body_fill", "x").encode("latin-1") * step["body_size"]
        else:
            body = self.expand(step.get("body", "")).encode("latin-1")
        headers = [(n, self.expand(v)) for n, v in step.get("headers", [])]
        declared = step.get("content_length", True)
        if declared is True:
            if not any(n.lower() == "content-length" for n, _ in headers):
                headers.append(("Content-Length", str(len(body))))
        elif declared is not False:
            headers.append(("Content-Length", str(declared)))
        if step.get("close") and not any(n.lower() == "connection" for n, _ in headers):
            headers.append(("Connection", "close"))
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        head += "".join("%s: %s\r\n" % (n, v) for n, v in headers) + "\r\n"
        return head.encode("latin-1") + body

    def send(self, conn, data, rate):
        if not rate:
            conn.sendall(data)
            return
        piece = max(1, int(rate) // 10)
        for i in range(0, len(data), piece):
            conn.sendall(data[i:i + piece])
            time.sleep(piece / float(rate))

    def serve_connection(self, raw):
        with self.conn_lock:
            self.connections += 1
            number = self.connections
        conn = raw
        try:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            raw.settimeout(self.args.idle_timeout)
            if self.context:
                conn = self.context.wrap_socket(raw, server_side=True)
            while not self.stop:
                if not self.serve_request(conn, number):
                    break
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve_request(self, conn, connection_number):
        """Serves one request; returns whether the connection stays open."""
        head = read_head(conn)
        if not head:
            return False
        index, number, step = self.script.next()
        unscripted = step is None
        if unscripted:
            step = {"status": 500, "body": "unscripted request\n", "close": True,
                    "headers": [["Content-Type", "text/plain"]]}
        expects = any(v.lower() == "100-continue" for v in header_values(head, b"expect"))
        mode = step.get("continue", "auto")
        count = {"auto": 1 if expects else 0, "never": 0, "always": 1}.get(mode, mode)
        continues = 0
        body, complete = b"", True
        if step.get("read_body", True):
            for _ in range(int(count)):
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                continues += 1
            if "read_bytes" in step:
                body = recv_exact(conn, int(step["read_bytes"]))
                complete = False
            else:
                body, complete = read_body(conn, head)
        self.log({"index": index, "conn": connection_number, "step": number,
                  "head": head.decode("latin-1"), "body": body.decode("latin-1"),
                  "body_complete": complete, "body_read": bool(step.get("read_body", True)),
                  "continue_sent": continues, "time": time.time()})
        if step.get("no_answer"):
            wait_for_close(conn, -1)
            return False
        if step.get("delay"):
            time.sleep(float(step["delay"]))
        answer = self.answer_bytes(step)
        limit = step.get("send_bytes")
        if limit is not None:
            answer = answer[:int(limit)]
        self.send(conn, answer, step.get("rate"))
        if step.get("reset"):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return False
        if "stall" in step:
            wait_for_close(conn, float(step["stall"]))
            return False
        if limit is not None or step.get("close") or not complete or not step.get("read_body", True):
            return False
        connection = [v.lower() for v in header_values(head, b"connection")]
        http10 = head.split(b"\r\n", 1)[0].endswith(b"HTTP/1.0")
        return "close" not in connection and not http10

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.args.port))
        sock.listen(64)
        self.port = sock.getsockname()[1]
        if self.args.ready_file:
            tmp = self.args.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("port %d\nstate up\n" % self.port)
            os.replace(tmp, self.args.ready_file)
        print("port %d" % self.port, flush=True)
        parent = os.getppid()
        while not self.stop and os.getppid() == parent:
            try:
                ready, _, _ = select.select([sock], [], [], 0.2)
            except (OSError, ValueError):
                continue
            if not ready:
                continue
            try:
                conn, _ = sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()
        sock.close()


def main():
    parser = argparse.ArgumentParser(description="scriptable HTTP(S) test server")
    parser.add_argument("--script", required=True, help="JSON file with the steps")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", action="store_true", help="serve HTTPS (needs --cert and --key)")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ready-file")
    parser.add_argument("--log")
    parser.add_argument("--idle-timeout", type=float, default=120.0)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    steps = script["steps"] if isinstance(script, dict) else script
    server = Server(args, steps)

    def on_stop(signum, frame):
        server.stop = True

    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    server.run()
    os._exit(0)


if __name__ == "__main__":
    main()
