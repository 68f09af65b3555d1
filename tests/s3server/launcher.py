#!/usr/bin/env python3
"""Starts the tests' python programs as forks of one warm interpreter.

A python program of the tests (the S3 server, the scripted server, the independent
client) spends most of its start importing moto and botocore: seconds on a busy
machine, for each test case, since every case runs in a process of its own.  This
launcher imports them once; each program it is asked for is a fork of it that runs the
program's file (or -c code) with its own arguments, environment, directory and output
files, so every test still gets a fresh process with nothing stored.

  launcher.py --socket PATH [--idle SECONDS]

A client connects to the Unix socket and sends one JSON line:

  {"argv": ["SCRIPT" or "-c", "CODE", "ARG", ...], "env": {"NAME": "VALUE", ...},
   "cwd": DIR, "stdout": FILE, "stderr": FILE, "owner": PID, "status": FILE}

The answer is "pid N" once the program runs, then "exit S" when it has ended (S is the
exit status, 128 + the signal when it was killed); S is also written to the "status"
file when one is named.  A program whose owner process is gone is killed, as a process
started by the owner itself would be.  The launcher ends after --idle seconds without
any program running or any client.
"""

import argparse
import fcntl
import gc
import io
import json
import os
import random
import select
import signal
import socket
import sys
import time
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))


def preload():
    """Imports what the programs need, so that their forks start at once.  What cannot be
    imported is left to the program, which says what is missing."""
    sys.dont_write_bytecode = True
    import argparse, base64, binascii, calendar, email.utils, hashlib, hmac  # noqa: F401,E401
    import http.client, http.server, secrets, ssl, tempfile, threading  # noqa: F401,E401
    import urllib.parse, urllib.request, unittest  # noqa: F401,E401
    try:
        import moto.moto_server.werkzeug_app as app
        import moto.s3.models, moto.s3.responses  # noqa: F401,E401
        # The first request sets up the S3 backend (empty: a listing stores nothing), which
        # each fork then has from the start.
        list_buckets = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "QUERY_STRING": "", "SERVER_NAME": "127.0.0.1",
                        "SERVER_PORT": "9", "SERVER_PROTOCOL": "HTTP/1.1", "HTTP_HOST": "127.0.0.1:9",
                        "HTTP_AUTHORIZATION": "AWS AKIDWARMUP:warmup", "wsgi.input": io.BytesIO(),
                        "wsgi.url_scheme": "https", "wsgi.errors": sys.stderr}
        warm = app.create_backend_app("s3")
        b"".join(warm(list_buckets, lambda status, headers, exc_info=None: None))
        app.launcher_s3_app = warm  # s3server.py takes it instead of making its own
    except Exception:
        pass
    try:
        import boto3
        from botocore.auth import HmacV1Auth  # noqa: F401
        from botocore.config import Config
        # The first client loads the service description; the forks find it in memory.
        boto3.client("s3", endpoint_url="https://127.0.0.1:9", aws_access_key_id="a",
                     aws_secret_access_key="b", region_name="us-east-1",
                     config=Config(signature_version="s3", s3={"addressing_style": "path"}))
    except Exception:
        pass


# Scripts compiled once, by path; a fork runs the code of the file as it is on disk.
compiled = {}


def code_of(path):
    """The compiled code of a script file; compiled again when the file has changed."""
    status = os.stat(path)
    key = (status.st_mtime_ns, status.st_size)
    cached = compiled.get(path)
    if cached and cached[0] == key:
        return cached[1]
    with open(path, "rb") as f:
        code = compile(f.read(), path, "exec")
    compiled[path] = (key, code)
    return code


class Child:
    def __init__(self, conn, owner, status_path):
        self.conn = conn
        self.owner = owner
        self.status_path = status_path


def exit_status(wait_status):
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    if os.WIFEXITED(wait_status):
        return os.WEXITSTATUS(wait_status)
    return 1


def write_atomically(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def send_line(conn, text):
    try:
        conn.sendall(text.encode("ascii") + b"\n")
    except OSError:
        pass  # the client no longer waits for it


def run_program(request, stdio_encoding):
    """In the fork: becomes the program asked for; never returns."""
    code = 1
    try:
        fd_in = os.open(os.devnull, os.O_RDONLY)
        fd_out = os.open(request["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        fd_err = os.open(request["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        for fd, target in ((fd_in, 0), (fd_out, 1), (fd_err, 2)):
            os.dup2(fd, target)
            os.close(fd)
        encoding, errors = stdio_encoding
        sys.stdin = io.TextIOWrapper(io.FileIO(0, "r", closefd=False), encoding=encoding, errors=errors)
        sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), encoding=encoding, errors=errors,
                                      line_buffering=True, write_through=True)
        sys.stderr = io.TextIOWrapper(io.FileIO(2, "w", closefd=False), encoding=encoding,
                                      errors="backslashreplace", line_buffering=True, write_through=True)
        os.chdir(request.get("cwd") or "/")
        os.environ.clear()
        os.environ.update(request.get("env") or {})
        time.tzset()
        random.seed()
        argv = list(request["argv"])
        if argv[0] == "-c":
            sys.argv = ["-c"] + argv[2:]
            sys.path[0] = ""
            main = types.ModuleType("__main__")
            sys.modules["__main__"] = main
            exec(compile(argv[1], "<string>", "exec"), main.__dict__)
        else:
            sys.argv = argv
            sys.path[0] = os.path.dirname(os.path.abspath(argv[0]))
            main = types.ModuleType("__main__")
            main.__file__ = argv[0]
            sys.modules["__main__"] = main  # as the interpreter has it for a script
            exec(code_of(argv[0]), main.__dict__)
        code = 0
    except SystemExit as stop:
        if stop.code is None:
            code = 0
        elif isinstance(stop.code, int):
            code = stop.code & 0xFF
        else:
            print(stop.code, file=sys.stderr)
            code = 1
    except BaseException:  # as the interpreter would report it
        traceback.print_exc()
        code = 1
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    os._exit(code)


class Launcher:
    def __init__(self, path, idle):
        self.path = path
        self.idle = idle
        self.children = {}  # pid -> Child
        self.waiting = {}   # connection -> bytes of its request so far
        self.stdio_encoding = (sys.stdout.encoding or "utf-8", sys.stdout.errors or "strict")

    def listen(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(128)
        self.inode = os.stat(self.path).st_ino

    def run(self):
        # Listening comes first: a client that connects now waits for the preloading.
        self.listen()
        preload()
        # What is loaded stays out of the collector's way, so that a fork's collections do
        # not touch (and copy) the pages it shares with this process.
        gc.freeze()
        wake_read, wake_write = os.pipe()
        for fd in (wake_read, wake_write):
            fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGCHLD, lambda signum, frame: None)
        stop = []
        signal.signal(signal.SIGTERM, lambda signum, frame: stop.append(signum))
        signal.signal(signal.SIGINT, lambda signum, frame: stop.append(signum))
        self.wake = (wake_read, wake_write)
        quiet_since = time.monotonic()
        while not stop:
            try:
                ready, _, _ = select.select([self.listener, wake_read] + list(self.waiting), [], [], 0.2)
            except InterruptedError:
                ready = []
            if wake_read in ready:
                try:
                    while os.read(wake_read, 512):
                        pass
                except BlockingIOError:
                    pass
            self.reap()
            self.kill_orphans()
            if self.listener in ready:
                try:
                    conn, _ = self.listener.accept()
                    self.waiting[conn] = b""
                except OSError:
                    pass
            for conn in [c for c in ready if c in self.waiting]:
                self.receive(conn)
            if self.children or self.waiting:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since > self.idle:
                break
            if not self.still_ours():
                break  # another launcher has taken the socket's place
        self.listener.close()
        if self.still_ours():
            os.unlink(self.path)

    def still_ours(self):
        try:
            return os.stat(self.path).st_ino == self.inode
        except OSError:
            return False

    def receive(self, conn):
        try:
            data = conn.recv(1 << 20)
        except OSError:
            data = b""
        if not data:
            del self.waiting[conn]
            conn.close()
            return
        buffered = self.waiting[conn] + data
        if b"\n" not in buffered:
            self.waiting[conn] = buffered
            return
        del self.waiting[conn]
        try:
            request = json.loads(buffered.split(b"\n", 1)[0].decode("utf-8", "surrogateescape"))
            self.start(conn, request)
        except Exception as e:
            send_line(conn, "error " + " ".join(str(e).split()))
            conn.close()

    def start(self, conn, request):
        if request["argv"][0] != "-c":
            try:
                code_of(request["argv"][0])  # compiled here, so that the next fork finds it
            except (OSError, SyntaxError, ValueError):
                pass  # the fork reports it as the interpreter would
        pid = os.fork()
        if pid == 0:
            try:
                signal.set_wakeup_fd(-1)
                for signum in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT):
                    signal.signal(signum, signal.SIG_DFL)
                self.listener.close()
                for other in list(self.waiting) + [c.conn for c in self.children.values()] + [conn]:
                    other.close()
                for fd in self.wake:
                    os.close(fd)
            except BaseException:
                os._exit(126)
            run_program(request, self.stdio_encoding)
        self.children[pid] = Child(conn, int(request.get("owner") or 0), request.get("status"))
        send_line(conn, "pid %d" % pid)

    def reap(self):
        while self.children:
            try:
                pid, wait_status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            child = self.children.pop(pid, None)
            if child is None:
                continue
            status = exit_status(wait_status)
            if child.status_path:
                try:
                    write_atomically(child.status_path, "%d\n" % status)
                except OSError:
                    pass
            send_line(child.conn, "exit %d" % status)
            child.conn.close()

    def kill_orphans(self):
        for pid, child in list(self.children.items()):
            if child.owner <= 0:
                continue
            try:
                os.kill(child.owner, 0)
            except ProcessLookupError:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
                child.owner = 0
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--socket", required=True, help="path of the Unix socket to listen on")
    parser.add_argument("--idle", type=float, default=60.0,
                        help="seconds without programs or clients before the launcher ends")
    args = parser.parse_args()
    Launcher(args.socket, args.idle).run()


if __name__ == "__main__":
    main()
