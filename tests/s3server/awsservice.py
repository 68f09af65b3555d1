#!/usr/bin/env python3
"""Local test server of another AWS service's REST API: moto's application for it
(CloudFront by default) behind a front end of our own.

moto checks no signature.  This front end speaks HTTP/1.1 over TLS (with --plain, in
clear), checks every request's signature version 4 with botocore's own signer for the
service and region of its Credential (which must be the service served), and only
then hands the request to moto in-process.  A refused request gets the service's
error document (<ErrorResponse><Error>...), as CloudFront sends it.

Every request is logged as one JSON line: method, target, headers, body, status.
The ready file holds "port N" and "state up" once it listens.
"""

import argparse
import datetime
import io
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import urllib.parse
import xml.sax.saxutils
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from unittest import mock

try:
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    import moto.moto_server.werkzeug_app as werkzeug_app
except ImportError as missing:
    sys.exit("awsservice: %s lacks moto (with its server extra) or botocore (%s); "
             "scripts/install-deps installs them (into build/pyenv)" % (sys.executable, missing))

NOT_SIGNED = {"authorization", "content-length", "connection", "user-agent", "accept",
              "accept-encoding", "expect", "transfer-encoding",
              "amz-sdk-invocation-id", "amz-sdk-request", "x-amzn-trace-id"}  # added after signing


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def error_document(error, request_id):
    text = xml.sax.saxutils.escape
    return ('<?xml version="1.0"?>\n<ErrorResponse><Error><Type>Sender</Type><Code>%s</Code>'
            '<Message>%s</Message></Error><RequestId>%s</RequestId></ErrorResponse>'
            % (text(error.code), text(error.message), request_id)).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass  # the JSON log is the record

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request_id = secrets.token_hex(8)
        try:
            self.check_signature(body)
            status, headers, answer = self.server.moto_call(self, body)
        except Refused as e:
            status, headers, answer = e.status, [("Content-Type", "text/xml")], error_document(e, request_id)
        self.server.log({"method": self.command, "target": self.path,
                         "headers": [[n, v] for n, v in self.headers.items()],
                         "body": body.decode("latin-1"), "status": status})
        self.send_response_only(status)
        for name, value in headers:
            if name.lower() not in ("content-length", "connection", "server", "date"):
                self.send_header(name, value)
        self.send_header("x-amzn-RequestId", request_id)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(answer)

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def check_signature(self, body):
        auth = self.headers.get("Authorization") or ""
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256"):].split(","):
            name, sep, value = part.strip().partition("=")
            if sep:
                fields[name] = value
        credential = fields.get("Credential", "").split("/")
        if not auth.startswith("AWS4-HMAC-SHA256 ") or len(credential) != 5:
            raise Refused(403, "MissingAuthenticationToken", "Request is missing Authentication Token")
        akid, day, region, service, _ = credential
        if service != self.server.service:
            raise Refused(403, "InvalidSignatureException",
                          "Credential should be scoped to correct service: '%s'." % self.server.service)
        secret = self.server.credentials.get(akid)
        if secret is None:
            raise Refused(403, "InvalidClientTokenId", "The security token included in the request is invalid.")
        signed = fields.get("SignedHeaders", "").split(";")
        for needed in ("host", "x-amz-date"):
            if needed not in signed:
                raise Refused(403, "IncompleteSignature", "%s must be signed" % needed)
        unsigned = [n for n in self.headers.keys() if n.lower() not in NOT_SIGNED and n.lower() not in signed]
        if unsigned:
            raise Refused(403, "IncompleteSignature", "headers not signed: %s" % ", ".join(unsigned))
        stamp = self.headers.get("x-amz-date") or ""
        try:
            when = datetime.datetime.strptime(stamp, "%Y%m%dT%H%M%SZ")
        except ValueError:
            raise Refused(403, "IncompleteSignature", "x-amz-date is not a time")
        # botocore's signer makes the signature again from what arrived.
        scheme = "http" if self.server.plain else "https"
        request = AWSRequest(method=self.command, url="%s://%s%s" % (scheme, self.headers["Host"], self.path),
                             data=body)
        for name in signed:
            values = self.headers.get_all(name) or []
            request.headers[name] = ",".join(values)
        signer = SigV4Auth(Credentials(akid, secret, self.headers.get("x-amz-security-token")), service, region)
        with mock.patch("botocore.auth.get_current_datetime", return_value=when):
            signer.add_auth(request)
        expected = request.headers["Authorization"]
        if expected != auth or not stamp.startswith(day):
            raise Refused(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided.")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, args):
        super().__init__(("127.0.0.1", args.port), Handler)
        self.service = args.service
        self.plain = args.plain
        self.credentials = {}
        for pair in args.credential or []:
            akid, _, secret = pair.partition(":")
            self.credentials[akid] = secret
        self.app = werkzeug_app.create_backend_app(args.service)
        self.app_lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.log_file = open(args.log, "a", encoding="ascii") if args.log else None
        if not args.plain:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
            self.socket = context.wrap_socket(self.socket, server_side=True)

    def log(self, record):
        if self.log_file:
            with self.log_lock:
                self.log_file.write(json.dumps(record, ensure_ascii=True) + "\n")
                self.log_file.flush()

    def moto_call(self, handler, body):
        split = urllib.parse.urlsplit(handler.path)
        environ = {
            "REQUEST_METHOD": handler.command, "SCRIPT_NAME": "",
            "PATH_INFO": urllib.parse.unquote(split.path, encoding="latin-1"),
            "QUERY_STRING": split.query, "SERVER_NAME": "127.0.0.1",
            "SERVER_PORT": str(self.server_address[1]), "SERVER_PROTOCOL": "HTTP/1.1",
            "wsgi.version": (1, 0), "wsgi.url_scheme": "https", "wsgi.input": io.BytesIO(body),
            "wsgi.errors": sys.stderr, "wsgi.multithread": True, "wsgi.multiprocess": False,
            "wsgi.run_once": False, "CONTENT_LENGTH": str(len(body)),
        }
        for name, value in handler.headers.items():
            key = name.upper().replace("-", "_")
            if key == "CONTENT_TYPE":
                environ[key] = value
            elif key != "CONTENT_LENGTH":
                environ["HTTP_" + key] = value
        result = {}

        def start_response(status, headers, exc_info=None):
            result["status"] = int(status.split()[0])
            result["headers"] = list(headers)

        with self.app_lock:
            chunks = self.app(environ, start_response)
            answer = b"".join(chunks)
        return result["status"], result["headers"], answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    parser.add_argument("--ready-file")
    parser.add_argument("--log")
    parser.add_argument("--credential", action="append", help="AKID:SECRET (repeatable)")
    parser.add_argument("--service", default="cloudfront", help="the moto service served")
    args = parser.parse_args()
    if not args.plain and not (args.cert and args.key):
        parser.error("--cert and --key are required unless --plain")
    server = Server(args)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            threading.Event().wait(0.5)
        os._exit(0)  # the test that started us is gone

    threading.Thread(target=watch_parent, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
    if args.ready_file:
        tmp = args.ready_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("port %d\nstate up\n" % server.server_address[1])
        os.replace(tmp, args.ready_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
