#!/usr/bin/env python3
"""Local S3-compatible test server: moto's S3 application behind a server of our own.

moto's own server closes every connection, answers 100 Continue twice and checks
neither signatures nor Content-MD5.  This front end speaks HTTP/1.1 keep-alive over
TLS (with --plain, in clear), sends one 100 Continue, checks every request's
signature (version 2, header or query string; with --sigv4 also version 4 in the
header) and Content-MD5 the way the service does, and only then hands the request to
moto in-process, without its credentials.

Every request is logged as one JSON line (written before the answer is sent), so a
test that has its answer can read what went over the wire.

Signals: SIGTERM/SIGINT stop the server; SIGUSR1 takes it down (listening socket
closed, open connections cut, stored objects kept); SIGUSR2 brings it back on the
same port.  The ready file always holds "port N" and "state up|down".
"""

import argparse
import base64
import binascii
import calendar
import email.utils
import hashlib
import hmac
import http.client
import http.server
import io
import json
import os
import re
import secrets
import select
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import urllib.parse
from http import HTTPStatus

# The service accepts far more header lines than http.client's default of 100.
http.client._MAXHEADERS = 2000

try:
    from botocore.auth import HmacV1Auth
    import moto.moto_server.werkzeug_app  # noqa: F401
except ImportError as missing:
    sys.exit("s3server: %s lacks moto (with its server extra) or botocore (%s); scripts/install-deps "
             "installs them (into build/pyenv)" % (sys.executable, missing))

QUERY_AUTH_PARAMS = ("AWSAccessKeyId", "Expires", "Signature")
HOP_BY_HOP = {"connection", "keep-alive", "expect", "transfer-encoding", "te",
              "trailer", "upgrade", "proxy-connection", "authorization"}
BODY_LOG_LIMIT = 65536
MAX_KEY_BYTES = 1024       # a key's UTF-8 encoding
MAX_METADATA_BYTES = 2048  # user metadata: names (after x-amz-meta-) and values together
MOTO_AUTH = "AKIDCHECKEDBYFRONTEND:checked"


def service_header_name(name):
    """The service writes standard header names capitalised (Content-Type, ETag), x-amz ones
    in lower case; moto's server answers in lower case throughout."""
    lower = name.lower()
    if lower.startswith("x-amz"):
        return lower
    if lower == "etag":
        return "ETag"
    if lower == "content-md5":
        return "Content-MD5"
    return "-".join(part.capitalize() for part in lower.split("-"))


def now():
    return time.time()


def xml_text(text):
    """Escapes text for an XML element; bytes XML cannot carry become '?'."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "&":
            out.append("&amp;")
        elif ch == "<":
            out.append("&lt;")
        elif ch == ">":
            out.append("&gt;")
        elif code < 0x20 and ch not in "\t\n\r":
            out.append("?")
        else:
            out.append(ch)
    return "".join(out)


def error_document(code, message, request_id, extra=()):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>', xml_text(code),
             "</Code><Message>", xml_text(message), "</Message>"]
    for name, value in extra:
        parts += ["<", name, ">", xml_text(value), "</", name, ">"]
    parts += ["<RequestId>", request_id, "</RequestId><HostId>",
              base64.b64encode(request_id.encode()).decode(), "</HostId></Error>"]
    return "".join(parts).encode("utf-8")


class S3Error(Exception):
    def __init__(self, status, code, message, extra=()):
        super().__init__(code)
        self.status = status
        self.code = code
        self.message = message
        self.extra = list(extra)


class BodyError(Exception):
    """The request body did not arrive whole."""


class Settings:
    def __init__(self, args):
        self.credentials = {}
        for pair in args.credential or []:
            self.add_pair(pair)
        for path in args.credentials_file or []:
            with open(path, encoding="latin-1") as f:
                for line in f:
                    line = line.rstrip("\r\n")
                    if line:
                        self.add_pair(line)
        if not self.credentials:
            raise SystemExit("s3server: no credentials given (--credential AKID:SECRET)")
        self.max_skew = args.max_skew
        self.slowdown_every = args.slowdown_every
        self.log_path = args.log
        self.v4_only_keys = set(args.v4_only_key or [])
        self.sigv4 = args.sigv4 or bool(self.v4_only_keys)
        self.bare_bucket_resource = args.bare_bucket_resource
        self.max_single_put = args.max_single_put
        # Part number -> [error code, answers left (None: every one)].
        self.part_faults = {}
        self.part_faults_lock = threading.Lock()
        self.complete_lost = args.complete_lost
        # Uploads completed: as the service documents, their ids are gone after that.
        self.completed_uploads = set()
        # --meet: PUTs of keys under this prefix wait for company (see meet_company).
        self.meet_prefix = args.meet.encode("utf-8") if args.meet else None
        self.meeting = threading.Condition()
        self.meeting_waiting = 0
        self.meeting_round = 0
        self.hold_listings = args.hold_listings
        self.refused_methods = set(args.refuse_method or [])
        self.break_held_listings = args.break_held_listings
        for spec in args.part_fault or []:
            fields = spec.split(":")
            if len(fields) not in (2, 3) or not fields[0].isdigit() or not fields[1] or \
                    (len(fields) == 3 and not fields[2].isdigit()):
                raise SystemExit("s3server: --part-fault must read N:CODE[:TIMES]: %r" % spec)
            self.part_faults[int(fields[0])] = [fields[1], int(fields[2]) if len(fields) == 3 else None]

    def add_pair(self, pair):
        akid, sep, secret = pair.partition(":")
        if not sep or not akid:
            raise SystemExit("s3server: credential must read AKID:SECRET: %r" % pair)
        self.credentials[akid] = secret


class Moto:
    """moto's S3 application, called in-process, one request at a time."""

    def __init__(self):
        import moto.moto_server.werkzeug_app as werkzeug_app
        # A fork of tests/s3server/launcher.py finds the application made and warmed up
        # there (it holds nothing stored: that is moto's backend, empty at the fork).
        self.app = getattr(werkzeug_app, "launcher_s3_app", None) or werkzeug_app.create_backend_app("s3")
        self.lock = threading.Lock()

    def call(self, method, path, query, headers, body_file, body_length, port):
        environ = {
            "REQUEST_METHOD": method,
            "SCRIPT_NAME": "",
            "PATH_INFO": urllib.parse.unquote(path, encoding="latin-1"),
            "RAW_URI": path + ("?" + query if query else ""),
            "REQUEST_URI": path + ("?" + query if query else ""),
            "QUERY_STRING": query,
            "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": str(port),
            "SERVER_PROTOCOL": "HTTP/1.1",
            "REMOTE_ADDR": "127.0.0.1",
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": "https",
            "wsgi.input": body_file,
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": True,
            "wsgi.multiprocess": False,
            "wsgi.run_once": False,
            "CONTENT_LENGTH": str(body_length),
        }
        for name, value in headers:
            key = name.upper().replace("-", "_")
            if key == "CONTENT_LENGTH":
                continue
            if key == "CONTENT_TYPE":
                environ[key] = value
                continue
            key = "HTTP_" + key
            environ[key] = environ[key] + "," + value if key in environ else value
        environ["HTTP_HOST"] = "127.0.0.1:%d" % port
        result = {}

        def start_response(status, response_headers, exc_info=None):
            result["status"] = int(status.split()[0])
            result["headers"] = list(response_headers)

        with self.lock:
            chunks = self.app(environ, start_response)
            try:
                body = b"".join(chunks)
            finally:
                if hasattr(chunks, "close"):
                    chunks.close()
        return result["status"], result["headers"], body

    def public_read(self, bucket, key):
        try:
            from moto.core import DEFAULT_ACCOUNT_ID
            from moto.s3.models import s3_backends
            with self.lock:
                obj = s3_backends[DEFAULT_ACCOUNT_ID]["aws"].get_object(bucket, key)
                return bool(obj is not None and obj.acl is not None and obj.acl.public_read)
        except Exception:  # no such bucket or key: the service answers AccessDenied
            return False


class Server:
    def __init__(self, args):
        self.args = args
        self.settings = Settings(args)
        self.moto = Moto()
        self.context = None
        if not args.plain:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(args.cert, args.key)
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="ascii") if args.log else None
        self.count_lock = threading.Lock()
        self.connection_count = 0
        self.request_count = 0
        self.connections = set()
        self.listener = None
        self.port = args.port
        self.state = "down"
        self.want = "up"
        self.stop = False
        self.parent = os.getppid()

    def next_connection(self):
        with self.count_lock:
            self.connection_count += 1
            return self.connection_count

    def next_request(self):
        with self.count_lock:
            self.request_count += 1
            return self.request_count

    def log(self, record):
        if not self.log_file:
            return
        line = json.dumps(record, ensure_ascii=True, separators=(",", ":"))
        with self.log_lock:
            self.log_file.write(line + "\n")
            self.log_file.flush()

    def write_ready(self):
        if not self.args.ready_file:
            return
        tmp = self.args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("port %d\nstate %s\n" % (self.port, self.state))
        os.replace(tmp, self.args.ready_file)

    def listen(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(64)
        self.port = sock.getsockname()[1]
        self.listener = sock
        self.state = "up"
        self.write_ready()

    def go_down(self):
        if self.listener:
            self.listener.close()
            self.listener = None
        with self.count_lock:
            open_connections = list(self.connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.state = "down"
        self.write_ready()

    def run(self):
        # A signal (stop, down, up) wakes the loop at once through this pipe.
        wake, wake_write = os.pipe()
        os.set_blocking(wake, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        self.listen()
        print("port %d" % self.port, flush=True)
        while not self.stop:
            if self.want != self.state:
                if self.want == "down":
                    self.go_down()
                else:
                    self.listen()
            if os.getppid() != self.parent:
                break  # the test that started us is gone
            try:
                ready, _, _ = select.select([wake] + ([self.listener] if self.listener else []), [], [], 0.2)
            except (OSError, ValueError):
                continue
            if wake in ready:
                try:
                    while os.read(wake, 512):
                        pass
                except BlockingIOError:
                    pass
            if not self.listener or self.listener not in ready:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            thread = threading.Thread(target=self.serve_connection, args=(conn,), daemon=True)
            thread.start()

    def serve_connection(self, raw):
        conn = None
        number = self.next_connection()
        with self.count_lock:
            self.connections.add(raw)
        try:
            raw.settimeout(self.args.idle_timeout)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.context is None:
                conn = raw
            else:
                try:
                    conn = self.context.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    self.log({"event": "tls-failure", "conn": number, "error": str(e)})
                    return
            # Wrapping detaches raw from its descriptor: going down must shut
            # the wrapped socket, idle keep-alive connections included.
            with self.count_lock:
                self.connections.discard(raw)
                self.connections.add(conn)
            if self.state == "down":
                return
            try:
                Handler(conn, ("127.0.0.1", 0), self, number)
            except (OSError, ssl.SSLError):
                pass
        finally:
            with self.count_lock:
                self.connections.discard(raw)
                self.connections.discard(conn)
            for sock in (conn, raw):
                try:
                    if sock is not None:
                        sock.close()
                except OSError:
                    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmazonS3"
    sys_version = ""

    def __init__(self, conn, address, server, number):
        self.s3 = server
        self.conn_number = number
        self.seq = 0
        super().__init__(conn, address, server)

    def log_message(self, format, *args):
        pass  # the JSON log is the record

    # --- one request -------------------------------------------------------

    def setup(self):
        super().setup()
        self.reset_request_state()

    def reset_request_state(self):
        self.continue_sent = 0
        self.checked = None
        self.payload_sha256 = None
        self.request_id = secrets.token_hex(8).upper()

    def handle_one_request(self):
        self.reset_request_state()
        super().handle_one_request()

    def handle_expect_100(self):
        # Refuse before the body is sent when the signature is already wrong.
        try:
            self.checked = self.authenticate()
            self.check_head()
        except S3Error as e:
            self.close_connection = True
            self.finish_request(e.status, [], error_body(e, self.request_id), e.code, 0, None, b"",
                                extra_headers=[("Connection", "close")])
            return False
        self.send_response_only(HTTPStatus.CONTINUE)
        self.end_headers()
        self.wfile.flush()
        self.continue_sent += 1
        return True

    def do_GET(self):
        self.serve()

    do_PUT = do_HEAD = do_DELETE = do_POST = do_GET

    def serve(self):
        ordinal = self.s3.next_request()
        try:
            self.check_head()
            body_file, length, md5 = self.read_body()
        except BodyError as e:
            self.close_connection = True
            self.record_request(None, None, 0, None, b"", note="body incomplete: %s" % e)
            return
        except S3Error as e:
            self.close_connection = True
            self.finish_request(e.status, [], error_body(e, self.request_id), e.code, 0, None, b"",
                                extra_headers=[("Connection", "close")])
            return
        body_file.seek(0)
        small = body_file.read(BODY_LOG_LIMIT + 1) if length <= BODY_LOG_LIMIT else None
        body_file.seek(0)
        try:
            auth = self.checked or self.authenticate()
            self.checked = auth
            self.check_digest(md5)
            self.check_payload_sha256(body_file)
            every = self.s3.settings.slowdown_every
            if every and ordinal % every == 0:
                raise S3Error(503, "SlowDown", "Please reduce your request rate.")
            self.check_part_fault()
            self.check_completed_upload()
            note = self.meet_company() or self.hold_listing()
            if self.command in self.s3.settings.refused_methods:
                raise S3Error(403, "AccessDenied", "Access Denied")
            if note and note.startswith("held") and self.s3.settings.break_held_listings:
                raise S3Error(500, "InternalError", "We encountered an internal error. Please try again.")
            if auth[0] == "anonymous":
                self.check_anonymous()
        except S3Error as e:
            self.finish_request(e.status, [], error_body(e, self.request_id), e.code, length, md5, small)
            return
        path, query = self.moto_target()
        headers = [(n, v) for n, v in self.headers.items() if n.lower() not in HOP_BY_HOP]
        if auth[0] != "anonymous":
            # moto serves private objects only to signed requests; this stand-in has no
            # "/" (moto parses those) and is never checked.
            headers.append(("Authorization", "AWS " + MOTO_AUTH))
        status, moto_headers, body = self.s3.moto.call(self.command, path, query, headers,
                                                       body_file, length, self.s3.port)
        body_file.close()
        completion = self.completion_id()
        if completion and status == 200 and b"<Error>" not in body:
            settings = self.s3.settings
            with settings.part_faults_lock:
                settings.completed_uploads.add(completion)
                lost = settings.complete_lost > 0
                if lost:
                    settings.complete_lost -= 1
            if lost:
                self.close_connection = True
                self.record_request(None, None, length, md5, small,
                                    note="completed, answer dropped (--complete-lost)")
                return
        error_code = None
        if status >= 300 and body.startswith(b"<?xml"):
            start = body.find(b"<Code>")
            end = body.find(b"</Code>")
            if 0 <= start < end:
                error_code = body[start + 6:end].decode("latin-1")
        self.finish_request(status, moto_headers, body, error_code, length, md5, small,
                            note=note)

    # --- body --------------------------------------------------------------

    def read_body(self):
        spool = tempfile.SpooledTemporaryFile(max_size=8 << 20)
        digest = hashlib.md5()
        total = 0
        encoding = self.headers.get("Transfer-Encoding", "").strip().lower()
        length_text = self.headers.get("Content-Length")
        if encoding == "chunked":
            for chunk in self.read_chunks():
                spool.write(chunk)
                digest.update(chunk)
                total += len(chunk)
        elif length_text is not None:
            try:
                remaining = int(length_text)
                if remaining < 0:
                    raise ValueError
            except ValueError:
                raise S3Error(400, "InvalidArgument", "Content-Length is not a number.")
            while remaining:
                chunk = self.rfile.read(min(remaining, 1 << 16))
                if not chunk:
                    raise BodyError("%d of %s bytes" % (total, length_text))
                spool.write(chunk)
                digest.update(chunk)
                total += len(chunk)
                remaining -= len(chunk)
        elif self.command == "PUT":
            raise S3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        return spool, total, digest.hexdigest()

    def read_chunks(self):
        while True:
            line = self.rfile.readline(1024)
            if not line:
                raise BodyError("chunked body cut")
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise BodyError("bad chunk size line")
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return
            data = self.rfile.read(size)
            if len(data) != size:
                raise BodyError("chunk cut")
            self.rfile.readline(8)
            yield data

    # --- checks --------------------------------------------------------------

    def check_head(self):
        """Refuses what the service refuses from the request head alone, before any body byte:
        a PUT without Content-Length (chunked), a key over 1,024 bytes, user metadata over 2 KB."""
        chunked = (self.headers.get("Transfer-Encoding") or "").strip().lower() == "chunked"
        if self.command == "PUT" and chunked and self.headers.get("Content-Length") is None:
            raise S3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
        if self.command not in ("PUT", "POST"):
            return
        self.check_single_put_size()
        key = self.object_key()
        if key is not None and len(key) > MAX_KEY_BYTES:
            raise S3Error(400, "KeyTooLongError", "Your key is too long",
                          [("Size", str(len(key))), ("MaxSizeAllowed", str(MAX_KEY_BYTES))])
        # Header texts arrive as latin-1, one character per byte received.
        size = sum(len(name[len("x-amz-meta-"):].encode("latin-1")) + len(value.encode("latin-1"))
                   for name, value in self.headers.items() if name.lower().startswith("x-amz-meta-"))
        if size > MAX_METADATA_BYTES:
            raise S3Error(400, "MetadataTooLarge", "Your metadata headers exceed the maximum allowed "
                          "metadata size.", [("Size", str(size)), ("MaxSizeAllowed", str(MAX_METADATA_BYTES))])

    def check_single_put_size(self):
        """Above --max-single-put bytes a PUT of a whole object is refused as the service refuses
        one above 5 GB; parts and copies are not."""
        limit = self.s3.settings.max_single_put
        if not limit or self.command != "PUT" or self.headers.get("x-amz-copy-source") is not None:
            return
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if "uploadId" in query:
            return
        try:
            size = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return
        if size > limit:
            raise S3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size",
                          [("ProposedSize", str(size)), ("MaxSizeAllowed", str(limit))])

    PART_FAULT_STATUS = {"SlowDown": 503, "InternalError": 500, "ServiceUnavailable": 503,
                         "AccessDenied": 403}

    def check_part_fault(self):
        """--part-fault N:CODE[:TIMES]: the upload of part N of any multipart upload is refused
        with CODE (its status: 503 for SlowDown, 500 for InternalError, 403 for AccessDenied,
        else 400), TIMES times, or every time."""
        settings = self.s3.settings
        if self.command != "PUT" or not settings.part_faults:
            return
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        if "uploadId" not in query or "partNumber" not in query:
            return
        try:
            number = int(query["partNumber"][0])
        except ValueError:
            return
        with settings.part_faults_lock:
            fault = settings.part_faults.get(number)
            if not fault or fault[1] == 0:
                return
            if fault[1] is not None:
                fault[1] -= 1
            code = fault[0]
        raise S3Error(self.PART_FAULT_STATUS.get(code, 400), code,
                      "Part %d refused by the test server's --part-fault." % number)

    MEETING_SECONDS = 2.0

    def meet_company(self):
        """--meet PREFIX: a PUT of a key under PREFIX waits, before it is served, until another
        such PUT is waiting too (at most MEETING_SECONDS), so that the log shows whether a
        client had two of them in flight at once: "met" when it found company, "alone" when
        it waited in vain. None for any other request."""
        settings = self.s3.settings
        key = self.object_key() if settings.meet_prefix and self.command == "PUT" else None
        if key is None or not key.startswith(settings.meet_prefix):
            return None
        with settings.meeting:
            settings.meeting_waiting += 1
            if settings.meeting_waiting >= 2:
                settings.meeting_waiting = 0
                settings.meeting_round += 1
                settings.meeting.notify_all()
                return "met"
            here = settings.meeting_round
            met = settings.meeting.wait_for(lambda: settings.meeting_round != here,
                                            timeout=self.MEETING_SECONDS)
            if not met:
                settings.meeting_waiting -= 1
            return "met" if met else "alone"

    HOLD_SECONDS = 10.0

    def hold_listing(self):
        """--hold-listings PATH: a GET of a bucket (a listing page) waits, before it is served,
        while PATH exists (at most HOLD_SECONDS), so that a test can see what a client does
        before its listing ends. "held" when it waited and PATH went, "held in vain" when it
        waited the whole time; None for any other request, or when PATH was not there."""
        path = self.s3.settings.hold_listings
        if not path or self.command != "GET" or self.object_key() is not None:
            return None
        if not os.path.exists(path):
            return None
        end = time.monotonic() + self.HOLD_SECONDS
        while os.path.exists(path):
            if time.monotonic() >= end:
                return "held in vain"
            time.sleep(0.01)
        return "held"

    def completion_id(self):
        """The upload id of a request that completes a multipart upload, else None."""
        if self.command != "POST":
            return None
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query, keep_blank_values=True)
        return query["uploadId"][0] if "uploadId" in query else None

    def check_completed_upload(self):
        """A completion of an upload already completed: NoSuchUpload, as the service answers."""
        completion = self.completion_id()
        if completion and completion in self.s3.settings.completed_uploads:
            raise S3Error(404, "NoSuchUpload", "The specified upload does not exist. The upload "
                          "ID may be invalid, or the upload may have been aborted or completed.")

    def object_key(self):
        """The key of the request's object as bytes; None for a request to the service or a bucket."""
        path, _ = self.moto_target()
        parts = urllib.parse.unquote_to_bytes(path).split(b"/", 2)
        return parts[2] if len(parts) == 3 and parts[2] else None

    def authenticate(self):
        """Returns (kind, access key id); raises S3Error when the request is refused."""
        split = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        header = self.headers.get("Authorization")
        has_query = any(p in query for p in QUERY_AUTH_PARAMS)
        if header is not None and has_query:
            raise S3Error(400, "InvalidArgument", "Only one auth mechanism allowed; only the "
                          "X-Amz-Algorithm query parameter, Signature query string parameter "
                          "or the Authorization header should be specified")
        if header is None and not has_query:
            return ("anonymous", "")
        if header is not None:
            if header.startswith("AWS4-HMAC-SHA256"):
                if not self.s3.settings.sigv4:
                    raise S3Error(400, "InvalidRequest", "This test server accepts signature version 2 only.")
                return self.authenticate_v4(header)
            if not header.startswith("AWS "):
                raise S3Error(400, "InvalidArgument", "Unsupported Authorization Type")
            akid, sep, provided = header[4:].rpartition(":")
            if not sep or not akid:
                raise S3Error(400, "InvalidArgument", "AWS authorization header is invalid.  "
                              "Expected AwsAccessKeyId:signature")
            self.check_time()
            date_line = "" if self.headers.get("x-amz-date") is not None else \
                (self.headers.get("Date") or "").strip()
            kind = "header"
        else:
            missing = [p for p in QUERY_AUTH_PARAMS if p not in query]
            if missing:
                raise S3Error(403, "AccessDenied", "Query-string authentication requires the "
                              "Signature, Expires and AWSAccessKeyId parameters")
            akid = query["AWSAccessKeyId"][0]
            provided = query["Signature"][0]
            date_line = query["Expires"][0]
            try:
                expires = int(date_line)
            except ValueError:
                raise S3Error(403, "AccessDenied", "Invalid date (should be seconds since epoch): "
                              + date_line)
            if expires < now():
                raise S3Error(403, "AccessDenied", "Request has expired",
                              [("Expires", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expires))),
                               ("ServerTime", time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))])
            kind = "query"
        if akid in self.s3.settings.v4_only_keys:
            raise S3Error(400, "InvalidRequest", "The authorization mechanism you have provided is "
                          "not supported. Please use AWS4-HMAC-SHA256.")
        secret = self.s3.settings.credentials.get(akid)
        if secret is None:
            raise S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not "
                          "exist in our records.", [("AWSAccessKeyId", akid)])
        string_to_sign = self.string_to_sign(date_line)
        matches = self.v2_matches(secret, string_to_sign, provided)
        if not matches and self.s3.settings.bare_bucket_resource:
            bare = self.string_to_sign(date_line, bucket_slash=False)
            matches = bare != string_to_sign and self.v2_matches(secret, bare, provided)
        if not matches:
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not "
                          "match the signature you provided. Check your key and signing method.",
                          [("AWSAccessKeyId", akid), ("StringToSign", string_to_sign),
                           ("SignatureProvided", provided),
                           ("StringToSignBytes", " ".join("%02x" % b for b in string_to_sign.encode("latin-1")))])
        return (kind, akid)

    # --- signature version 4 (header form only) ---------------------------------

    def authenticate_v4(self, header):
        """Checks an AWS4-HMAC-SHA256 Authorization header; returns ("v4", access key id)."""
        fields = {}
        for part in header[len("AWS4-HMAC-SHA256"):].split(","):
            name, sep, value = part.strip().partition("=")
            if sep:
                fields[name] = value
        credential = fields.get("Credential", "").split("/")
        signed = fields.get("SignedHeaders", "")
        provided = fields.get("Signature", "")
        if len(credential) != 5 or credential[4] != "aws4_request" or not signed or not provided:
            raise S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed.")
        akid, day, region, service = credential[:4]
        if service != "s3":
            raise S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed; "
                          "incorrect service \"%s\". This endpoint belongs to \"s3\"." % service)
        # The host, a Content-Type and every x-amz- header must be signed.
        names = set(signed.split(";"))
        unsigned = sorted({n.lower() for n in self.headers.keys()
                           if (n.lower() in ("host", "content-type") or n.lower().startswith("x-amz-"))
                           and n.lower() not in names})
        if "host" not in names and "host" not in unsigned:
            unsigned.insert(0, "host")
        if unsigned:
            raise S3Error(403, "AccessDenied", "There were headers present in the request which were not signed",
                          [("HeadersNotSigned", ", ".join(unsigned))])
        stamp = (self.headers.get("x-amz-date") or "").strip()
        try:
            when = calendar.timegm(time.strptime(stamp, "%Y%m%dT%H%M%SZ"))
        except ValueError:
            raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
        skew = self.s3.settings.max_skew
        if skew and abs(when - now()) > skew:
            raise S3Error(403, "RequestTimeTooSkewed", "The difference between the request time and "
                          "the current time is too large.")
        if not stamp.startswith(day):
            raise S3Error(400, "AuthorizationHeaderMalformed", "The credential date does not match x-amz-date.")
        payload = (self.headers.get("x-amz-content-sha256") or "").strip()
        if payload != "UNSIGNED-PAYLOAD" and not re.fullmatch(r"[0-9a-f]{64}", payload):
            raise S3Error(400, "InvalidRequest", "x-amz-content-sha256 must be a SHA-256 or UNSIGNED-PAYLOAD "
                          "(streaming uploads are not supported here).")
        secret = self.s3.settings.credentials.get(akid)
        if secret is None:
            raise S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not "
                          "exist in our records.", [("AWSAccessKeyId", akid)])
        canonical = self.canonical_request_v4(signed.split(";"), payload)
        scope = "/".join(credential[1:])
        text = "AWS4-HMAC-SHA256\n%s\n%s\n%s" % (stamp, scope, hashlib.sha256(canonical.encode("latin-1")).hexdigest())
        key = ("AWS4" + secret).encode("latin-1")
        for part in (day, region, service, "aws4_request"):
            key = hmac.new(key, part.encode("latin-1"), hashlib.sha256).digest()
        expected = hmac.new(key, text.encode("latin-1"), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected.encode(), provided.encode("latin-1")):
            raise S3Error(403, "SignatureDoesNotMatch", "The request signature we calculated does not "
                          "match the signature you provided. Check your key and signing method.",
                          [("AWSAccessKeyId", akid), ("StringToSign", text), ("SignatureProvided", provided),
                           ("CanonicalRequest", canonical)])
        self.payload_sha256 = None if payload == "UNSIGNED-PAYLOAD" else payload
        return ("v4", akid)

    def canonical_request_v4(self, signed_names, payload):
        split = urllib.parse.urlsplit(self.path)
        # S3 encodes the path once: every byte but the unreserved ones and "/".
        path = urllib.parse.quote(urllib.parse.unquote_to_bytes(split.path), safe="/~") or "/"
        pairs = []
        for item in split.query.split("&"):
            if not item:
                continue
            name, _, value = item.partition("=")
            pairs.append((urllib.parse.quote(urllib.parse.unquote_to_bytes(name.replace("+", "%20")), safe="~"),
                          urllib.parse.quote(urllib.parse.unquote_to_bytes(value.replace("+", "%20")), safe="~")))
        query = "&".join("%s=%s" % p for p in sorted(pairs))
        lines = []
        for name in signed_names:
            values = self.headers.get_all(name) or []
            joined = ",".join(" ".join(v.split()) for v in values)
            lines.append("%s:%s\n" % (name.lower(), joined))
        return "\n".join([self.command, path, query, "".join(lines), ";".join(signed_names), payload])

    def check_payload_sha256(self, body_file):
        if not self.payload_sha256:
            return
        digest = hashlib.sha256()
        body_file.seek(0)
        for chunk in iter(lambda: body_file.read(1 << 16), b""):
            digest.update(chunk)
        body_file.seek(0)
        if digest.hexdigest() != self.payload_sha256:
            raise S3Error(400, "XAmzContentSHA256Mismatch", "The provided 'x-amz-content-sha256' header "
                          "does not match what was computed.")

    @staticmethod
    def v2_matches(secret, string_to_sign, provided):
        mac = hmac.new(secret.encode("latin-1"), string_to_sign.encode("latin-1"), hashlib.sha1)
        expected = base64.b64encode(mac.digest()).decode("ascii")
        return hmac.compare_digest(expected.encode(), provided.encode("latin-1"))

    def string_to_sign(self, date_line, bucket_slash=True):
        # Standard lines and the resource come from botocore's signer, so the check
        # shares no code with the library under test.
        signer = HmacV1Auth(None)
        split = urllib.parse.urlsplit(self.path)
        bucket = self.virtual_bucket()
        # The signed resource always names the bucket with a slash after it: /b/ for /b.
        auth_path = "/" + bucket + split.path if bucket else split.path
        if bucket_slash and auth_path.count("/") == 1 and len(auth_path) > 1:
            auth_path += "/"
        md5 = (self.headers.get("Content-MD5") or "").strip()
        ctype = (self.headers.get("Content-Type") or "").strip()
        text = "%s\n%s\n%s\n%s\n" % (self.command, md5, ctype, date_line)
        custom = signer.canonical_custom_headers(self.headers)
        if custom:
            text += custom + "\n"
        return text + signer.canonical_resource(split, auth_path=auth_path)

    def check_time(self):
        skew = self.s3.settings.max_skew
        text = self.headers.get("x-amz-date") or self.headers.get("Date")
        if not text:
            raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
        try:
            stamp = email.utils.parsedate_to_datetime(text).timestamp()
        except (TypeError, ValueError, IndexError):
            raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
        if skew and abs(stamp - now()) > skew:
            raise S3Error(403, "RequestTimeTooSkewed", "The difference between the request time and "
                          "the current time is too large.",
                          [("RequestTime", text), ("ServerTime", email.utils.formatdate(usegmt=True)),
                           ("MaxAllowedSkewMilliseconds", str(skew * 1000))])

    def check_digest(self, md5_hex):
        given = self.headers.get("Content-MD5")
        if given is None:
            return
        try:
            raw = base64.b64decode(given.strip(), validate=True)
        except (binascii.Error, ValueError):
            raw = b""
        if len(raw) != 16:
            raise S3Error(400, "InvalidDigest", "The Content-MD5 you specified was invalid.",
                          [("Content-MD5", given)])
        if raw.hex() != md5_hex:
            raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.",
                          [("ExpectedDigest", raw.hex()), ("CalculatedDigest",
                                                           base64.b64encode(bytes.fromhex(md5_hex)).decode())])

    def check_anonymous(self):
        path, _ = self.moto_target()
        parts = urllib.parse.unquote(path, encoding="utf-8", errors="surrogateescape").split("/", 2)
        if self.command in ("GET", "HEAD") and len(parts) == 3 and parts[2]:
            if self.s3.moto.public_read(parts[1], parts[2]):
                return
        raise S3Error(403, "AccessDenied", "Access Denied")

    # --- hand-over to moto ----------------------------------------------------

    def virtual_bucket(self):
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
        if host.endswith(".localhost"):
            return host[: -len(".localhost")]
        return ""

    def moto_target(self):
        """Path style path and query for moto; '+' in a path means a space, as at the service."""
        split = urllib.parse.urlsplit(self.path)
        path = split.path.replace("+", "%20")
        bucket = self.virtual_bucket()
        if bucket:
            path = "/" + bucket + path
        pairs = [p for p in split.query.split("&") if p and p.split("=", 1)[0] not in QUERY_AUTH_PARAMS]
        return path, "&".join(pairs)

    # --- answer --------------------------------------------------------------

    def finish_request(self, status, headers, body, error_code, body_length, body_md5, logged_body,
                       extra_headers=(), note=None):
        out = []
        request_id = self.request_id
        for name, value in headers:
            lower = name.lower()
            if lower in ("content-length", "connection", "transfer-encoding", "server", "date",
                         "keep-alive", "access-control-allow-origin"):
                continue
            if lower == "x-amzn-requestid":
                request_id = value
                continue
            out.append((service_header_name(name), value))
        if not headers:
            out.append(("Content-Type", "application/xml"))
        out.append(("x-amz-request-id", request_id))
        out.append(("x-amz-id-2", base64.b64encode(request_id.encode()).decode()))
        out.append(("Date", email.utils.formatdate(usegmt=True)))
        out.append(("Server", "AmazonS3"))
        declared = [v for n, v in headers if n.lower() == "content-length"]
        no_body = self.command == "HEAD" or status in (204, 304)
        if self.command == "HEAD" and declared:
            out.append(("Content-Length", declared[0]))
        elif status != 304 and status != 204:
            out.append(("Content-Length", str(len(body))))
        out.extend(extra_headers)
        if self.close_connection:
            if not any(n.lower() == "connection" for n, _ in out):
                out.append(("Connection", "close"))
        self.record_request(status, error_code, body_length, body_md5, logged_body, note)
        self.send_response_only(status)
        for name, value in out:
            self.send_header(name, value)
        self.end_headers()
        if not no_body:
            self.wfile.write(body)
        self.wfile.flush()

    def record_request(self, status, error_code, body_length, body_md5, logged_body, note=None):
        kind, akid = self.checked if self.checked else (None, None)
        record = {
            "conn": self.conn_number,
            "seq": self.seq,
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[n, v] for n, v in self.headers.items()],
            "body_length": body_length,
            "body_md5": body_md5,
            "body": logged_body.decode("latin-1") if logged_body is not None else None,
            "continue_sent": self.continue_sent,
            "status": status,
            "error_code": error_code,
            "auth": kind,
            "access_key": akid,
            "time": now(),
        }
        if note:
            record["note"] = note
        self.seq += 1
        self.s3.log(record)


def error_body(error, request_id):
    return error_document(error.code, error.message, request_id, error.extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    parser.add_argument("--cert", help="server certificate chain (PEM)")
    parser.add_argument("--key", help="server private key (PEM)")
    parser.add_argument("--plain", action="store_true",
                        help="plain HTTP, no TLS (for clients that sign bodies sent in clear)")
    parser.add_argument("--ready-file", help='written as "port N" / "state up" once listening')
    parser.add_argument("--log", help="request log, one JSON object per line")
    parser.add_argument("--credential", action="append", help="AKID:SECRET (repeatable)")
    parser.add_argument("--credentials-file", action="append", help="file of AKID:SECRET lines")
    parser.add_argument("--max-skew", type=int, default=900, help="allowed clock skew in seconds; 0: any")
    parser.add_argument("--slowdown-every", type=int, default=0,
                        help="answer every Nth request 503 SlowDown")
    parser.add_argument("--sigv4", action="store_true",
                        help="also accept requests signed with signature version 4 (checked in full)")
    parser.add_argument("--v4-only-key", action="append",
                        help="refuse signature version 2 from this access key id, as a region that "
                             "accepts version 4 only does (repeatable; implies --sigv4)")
    parser.add_argument("--bare-bucket-resource", action="store_true",
                        help="also accept a version 2 signature over /bucket (no slash) for a "
                             "path-style request to the bucket itself, as some clients sign it")
    parser.add_argument("--max-single-put", type=int, default=0,
                        help="refuse a PUT of a whole object (not a part) of more bytes with "
                             "EntityTooLarge, as the service does above 5 GB; 0: no limit")
    parser.add_argument("--complete-lost", type=int, default=0,
                        help="complete this many multipart uploads, then cut the connection "
                             "instead of answering, as an answer lost on the way would")
    parser.add_argument("--part-fault", action="append",
                        help="N:CODE[:TIMES]: refuse the upload of part N of a multipart upload "
                             "with the error CODE (SlowDown, InternalError, AccessDenied, ...), "
                             "TIMES times or always (repeatable)")
    parser.add_argument("--meet", metavar="PREFIX",
                        help="a PUT of a key under PREFIX waits (up to 2 s) for another such PUT "
                             "before it is served; the log notes \"met\" or \"alone\"")
    parser.add_argument("--hold-listings", metavar="PATH",
                        help="a listing page waits (up to 10 s) while PATH exists; the log "
                             "notes \"held\" or \"held in vain\"")
    parser.add_argument("--break-held-listings", action="store_true",
                        help="a listing page that --hold-listings held is then answered with "
                             "InternalError (500)")
    parser.add_argument("--refuse-method", action="append", metavar="METHOD",
                        help="every signed request of METHOD (HEAD, ...) is refused with "
                             "AccessDenied, as by credentials without that permission (repeatable)")
    parser.add_argument("--idle-timeout", type=float, default=120.0,
                        help="seconds an idle connection is kept open")
    args = parser.parse_args()
    if not args.plain and not (args.cert and args.key):
        parser.error("--cert and --key are required unless --plain")

    server = Server(args)

    def on_stop(signum, frame):
        server.stop = True

    def on_down(signum, frame):
        server.want = "down"

    def on_up(signum, frame):
        server.want = "up"

    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    signal.signal(signal.SIGUSR1, on_down)
    signal.signal(signal.SIGUSR2, on_up)
    server.run()
    os._exit(0)  # connection threads are daemons; do not wait for idle clients


if __name__ == "__main__":
    main()
