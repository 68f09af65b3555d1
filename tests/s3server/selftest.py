#!/usr/bin/env python3
"""Checks the test servers themselves, with boto3 (signature versions 2 and 4) and raw sockets."""

import atexit
import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import boto3
import botocore.exceptions
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
AKID = "AKIDSELFTEST0000001"
SECRET = "selftest/Secret+0123456789abcdefghijklmn"
BUCKET = "selftest-bucket"


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


class Launcher:
    """One launcher.py for the whole run, started when first needed: the servers these
    tests start are its forks, as the tests' own servers are, so moto is imported once."""

    dir = None
    proc = None

    @classmethod
    def socket_path(cls):
        if cls.proc is None:
            cls.dir = tempfile.mkdtemp(prefix="selftest-launcher-")
            path = os.path.join(cls.dir, "socket")
            cls.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "launcher.py"), "--socket", path,
                                         "--idle", "300"], stdout=subprocess.DEVNULL)
            atexit.register(cls.stop)
            deadline = time.time() + 90
            while not os.path.exists(path):
                if time.time() > deadline or cls.proc.poll() is not None:
                    raise RuntimeError("launcher.py did not start")
                time.sleep(0.02)
        return os.path.join(cls.dir, "socket")

    @classmethod
    def stop(cls):
        cls.proc.terminate()
        cls.proc.wait(30)
        shutil.rmtree(cls.dir, ignore_errors=True)


class Launched:
    """A program run as a fork of the launcher, with what the tests use of Popen."""

    def __init__(self, argv, workdir, stderr):
        self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.conn.connect(Launcher.socket_path())
        request = {"argv": argv, "env": dict(os.environ), "cwd": workdir, "stdout": os.devnull,
                   "stderr": stderr, "owner": os.getpid()}
        self.conn.sendall(json.dumps(request).encode() + b"\n")
        self.answers = b""
        self.returncode = None
        first = self.line(None)
        if not first.startswith("pid "):
            raise RuntimeError("launcher: %s" % first)
        self.pid = int(first.split()[1])

    def line(self, timeout):
        """The launcher's next answer line, or "" when none came within timeout seconds."""
        deadline = None if timeout is None else time.time() + timeout
        while b"\n" not in self.answers:
            wait = None if deadline is None else max(0.0, deadline - time.time())
            if not select.select([self.conn], [], [], wait)[0]:
                return ""
            data = self.conn.recv(4096)
            if not data:
                return ""
            self.answers += data
        line, self.answers = self.answers.split(b"\n", 1)
        return line.decode()

    def poll(self, timeout=0):
        if self.returncode is None:
            answer = self.line(timeout)
            if answer.startswith("exit "):
                self.returncode = int(answer.split()[1])
                self.conn.close()
        return self.returncode

    def wait(self, timeout):
        if self.poll(timeout) is None:
            raise subprocess.TimeoutExpired("launched program", timeout)
        return self.returncode

    def terminate(self):
        if self.returncode is None:
            os.kill(self.pid, signal.SIGTERM)

    def kill(self):
        if self.returncode is None:
            os.kill(self.pid, signal.SIGKILL)


def start(script, args, workdir, name):
    ready = os.path.join(workdir, name + ".ready")
    log = os.path.join(workdir, name + ".log")
    errors = os.path.join(workdir, name + ".err")
    proc = Launched([os.path.join(HERE, script), "--ready-file", ready, "--log", log] + args, workdir, errors)
    deadline = time.time() + 90
    while time.time() < deadline:
        if os.path.exists(ready):
            with open(ready) as f:
                text = f.read()
            if "state up" in text:
                return proc, int(text.split()[1]), log
        if proc.poll(0.05) is not None:
            with open(errors) as f:
                raise RuntimeError("%s exited with %d: %s" % (script, proc.returncode, f.read()))
    proc.kill()
    raise RuntimeError("%s did not start" % script)


def read_log(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def v2_authorization(method, resource, md5="", content_type="", date=None):
    """Date and Authorization headers of a version 2 signature made here."""
    date = date or time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
    to_sign = "%s\n%s\n%s\n%s\n%s" % (method, md5, content_type, date, resource)
    signature = base64.b64encode(hmac.new(SECRET.encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    return [("Date", date), ("Authorization", "AWS %s:%s" % (AKID, signature))]


class S3ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="s3selftest-")
        subprocess.run(["bash", os.path.join(HERE, "mkca.sh"), cls.dir], check=True)
        cls.ca = os.path.join(cls.dir, "ca.pem")
        cls.proc, cls.port, cls.log = start(
            "s3server.py", ["--cert", os.path.join(cls.dir, "server.pem"), "--key",
                            os.path.join(cls.dir, "server.key"), "--credential", AKID + ":" + SECRET,
                            "--sigv4"],
            cls.dir, "s3")
        cls.endpoint = "https://127.0.0.1:%d" % cls.port
        cls.s3 = cls.client(SECRET)
        cls.s3.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(30)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def client(cls, secret, akid=AKID, version="s3"):
        s3_config = {"addressing_style": "path"}
        more = {}
        if version == "s3v4":
            s3_config["payload_signing_enabled"] = True  # so that the payload hash is checked too
            more["request_checksum_calculation"] = "when_required"  # no streamed (aws-chunked) bodies
        return boto3.client("s3", endpoint_url=cls.endpoint, aws_access_key_id=akid,
                            aws_secret_access_key=secret, region_name="us-east-1", verify=cls.ca,
                            config=Config(signature_version=version, s3=s3_config,
                                          retries={"max_attempts": 1}, **more))

    def raw_request(self, method, path, headers, body=b"", expect_continue=False):
        """Sends one request as given over a new TLS connection; returns (status, body).
        With expect_continue the body follows only a 100 Continue (else it is not sent)."""
        raw = socket.create_connection(("127.0.0.1", self.port))
        conn = ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname="127.0.0.1")
        try:
            head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (method, path, self.port)
            head += "".join("%s: %s\r\n" % h for h in headers)
            if expect_continue:
                head += "Expect: 100-continue\r\n"
            conn.sendall(head.encode("latin-1") + b"\r\n")
            if expect_continue:
                answer = b""
                while not answer.endswith(b"\r\n\r\n"):
                    answer += conn.recv(1)
                if not answer.startswith(b"HTTP/1.1 100 "):  # refused before the body
                    length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", answer).group(1))
                    data = b""
                    while len(data) < length:
                        data += conn.recv(length - len(data))
                    return int(answer.split()[1]), data
            conn.sendall(body)
            reader = http.client.HTTPResponse(conn)
            reader.begin()
            return reader.status, reader.read()
        finally:
            conn.close()

    def error_of(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            call(**kwargs)
        return caught.exception.response["Error"]["Code"], caught.exception.response

    def test_put_get_head_list_acl_storage_class(self):
        body = b"<html>page</html>\n"
        self.s3.put_object(Bucket=BUCKET, Key="dir/page one.html", Body=body, ContentMD5=md5_b64(body),
                           ContentType="text/html", ACL="public-read", StorageClass="REDUCED_REDUNDANCY",
                           Metadata={"color": "Blue"})
        got = self.s3.get_object(Bucket=BUCKET, Key="dir/page one.html")
        self.assertEqual(body, got["Body"].read())
        self.assertEqual("text/html", got["ContentType"])
        head = self.s3.head_object(Bucket=BUCKET, Key="dir/page one.html")
        headers = head["ResponseMetadata"]["HTTPHeaders"]
        self.assertEqual('"%s"' % hashlib.md5(body).hexdigest(), headers["etag"])
        self.assertEqual("REDUCED_REDUNDANCY", headers["x-amz-storage-class"])
        self.assertEqual("Blue", headers["x-amz-meta-color"])
        self.assertTrue(headers["x-amz-request-id"])
        keys = [o["Key"] for o in self.s3.list_objects(Bucket=BUCKET, Prefix="dir/")["Contents"]]
        self.assertEqual(["dir/page one.html"], keys)
        grants = self.s3.get_object_acl(Bucket=BUCKET, Key="dir/page one.html")["Grants"]
        self.assertIn({"Grantee": {"Type": "Group", "URI": "http://acs.amazonaws.com/groups/global/AllUsers"},
                       "Permission": "READ"}, grants)
        self.s3.put_object(Bucket=BUCKET, Key="private", Body=b"x", ACL="private")
        grants = self.s3.get_object_acl(Bucket=BUCKET, Key="private")["Grants"]
        self.assertEqual(["FULL_CONTROL"], [g["Permission"] for g in grants])

    def test_content_md5_refused_when_wrong_or_malformed(self):
        code, response = self.error_of(self.s3.put_object, Bucket=BUCKET, Key="bad", Body=b"abc",
                                       ContentMD5=md5_b64(b"abd"))
        self.assertEqual(("BadDigest", 400), (code, response["ResponseMetadata"]["HTTPStatusCode"]))
        code, _ = self.error_of(self.s3.put_object, Bucket=BUCKET, Key="bad", Body=b"abc", ContentMD5="nonsense")
        self.assertEqual("InvalidDigest", code)
        code, _ = self.error_of(self.s3.head_object, Bucket=BUCKET, Key="bad")
        self.assertEqual("404", code)

    def test_wrong_secret_and_unknown_key_refused(self):
        code, response = self.error_of(self.client("wrong").list_objects, Bucket=BUCKET)
        self.assertEqual(("SignatureDoesNotMatch", 403), (code, response["ResponseMetadata"]["HTTPStatusCode"]))
        self.assertIn("/%s/" % BUCKET, response["Error"]["StringToSign"])
        code, _ = self.error_of(self.client(SECRET, akid="AKIDUNKNOWN").list_objects, Bucket=BUCKET)
        self.assertEqual("InvalidAccessKeyId", code)

    def test_presigned_url_and_anonymous_access(self):
        self.s3.put_object(Bucket=BUCKET, Key="secret key+1", Body=b"hidden", ACL="private")
        url = self.s3.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "secret key+1"},
                                             ExpiresIn=60)
        context = ssl.create_default_context(cafile=self.ca)
        self.assertEqual(b"hidden", urllib.request.urlopen(url, context=context).read())
        for bad in (url.replace("Signature=", "Signature=A"), url.split("?")[0]):
            with self.assertRaises(urllib.error.HTTPError) as caught:
                urllib.request.urlopen(bad, context=context)
            self.assertEqual(403, caught.exception.code)
        expired = self.s3.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": "secret key+1"},
                                                 ExpiresIn=-10)
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(expired, context=context)
        self.assertIn(b"Request has expired", caught.exception.read())
        self.s3.put_object(Bucket=BUCKET, Key="open", Body=b"public", ACL="public-read")
        anonymous = urllib.request.urlopen("%s/%s/open" % (self.endpoint, BUCKET), context=context)
        self.assertEqual(b"public", anonymous.read())

    def test_keep_alive_and_one_100_continue(self):
        before = len(read_log(self.log))
        raw = socket.create_connection(("127.0.0.1", self.port))
        conn = ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname="127.0.0.1")
        body = b"0123456789" * 100
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
        responses = []
        for key in ("k1", "k2", "k3"):
            resource = "/%s/%s" % (BUCKET, key)
            import hmac
            to_sign = "PUT\n%s\n\n\nx-amz-date:%s\n%s" % (md5_b64(body), date, resource)
            sig = base64.b64encode(hmac.new(SECRET.encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
            head = ("PUT %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\nContent-MD5: %s\r\n"
                    "x-amz-date: %s\r\nAuthorization: AWS %s:%s\r\nExpect: 100-continue\r\n\r\n"
                    % (resource, self.port, len(body), md5_b64(body), date, AKID, sig))
            conn.sendall(head.encode())
            interim = b""
            while not interim.endswith(b"\r\n\r\n"):
                interim += conn.recv(1)
            self.assertEqual(b"HTTP/1.1 100 Continue\r\n\r\n", interim)
            conn.sendall(body)
            reader = http.client.HTTPResponse(conn)
            reader.begin()
            responses.append((reader.status, reader.read()))
        conn.close()
        self.assertEqual([(200, b"")] * 3, responses)
        records = read_log(self.log)[before:]
        self.assertEqual(3, len(records))
        self.assertEqual(1, len({r["conn"] for r in records}))
        self.assertEqual([0, 1, 2], [r["seq"] for r in records])
        self.assertEqual([1, 1, 1], [r["continue_sent"] for r in records])

    def test_bad_signature_with_expect_is_refused_before_the_body(self):
        raw = socket.create_connection(("127.0.0.1", self.port))
        conn = ssl.create_default_context(cafile=self.ca).wrap_socket(raw, server_hostname="127.0.0.1")
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())
        conn.sendall(("PUT /%s/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nx-amz-date: %s\r\n"
                      "Authorization: AWS %s:AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\nExpect: 100-continue\r\n\r\n"
                      % (BUCKET, date, AKID)).encode())
        reader = http.client.HTTPResponse(conn)
        reader.begin()
        self.assertEqual(403, reader.status)
        self.assertIn(b"<Code>SignatureDoesNotMatch</Code>", reader.read())
        conn.close()

    # --- what the service refuses from the head alone -------------------------

    def test_chunked_put_without_content_length_refused(self):
        resource = "/%s/chunked" % BUCKET
        body = b"5\r\nhello\r\n0\r\n\r\n"
        for expect in (False, True):
            headers = v2_authorization("PUT", resource) + [("Transfer-Encoding", "chunked")]
            status, document = self.raw_request("PUT", resource, headers, body, expect_continue=expect)
            self.assertEqual(411, status, expect)
            self.assertIn(b"<Code>MissingContentLength</Code>", document)
        code, _ = self.error_of(self.s3.head_object, Bucket=BUCKET, Key="chunked")
        self.assertEqual("404", code)
        # With a length the same body is taken.
        status, _ = self.raw_request("PUT", resource, v2_authorization("PUT", resource) +
                                     [("Content-Length", "5")], b"hello")
        self.assertEqual(200, status)

    def test_key_over_1024_bytes_refused(self):
        longest = "\u00e9" * 512  # 1,024 bytes in UTF-8
        self.s3.put_object(Bucket=BUCKET, Key=longest, Body=b"x")
        self.assertEqual(b"x", self.s3.get_object(Bucket=BUCKET, Key=longest)["Body"].read())
        code, response = self.error_of(self.s3.put_object, Bucket=BUCKET, Key=longest + "a", Body=b"x")
        self.assertEqual(("KeyTooLongError", 400), (code, response["ResponseMetadata"]["HTTPStatusCode"]))
        self.assertEqual(("1025", "1024"), (response["Error"]["Size"], response["Error"]["MaxSizeAllowed"]))
        code, _ = self.error_of(self.s3.create_multipart_upload, Bucket=BUCKET, Key=longest + "a")
        self.assertEqual("KeyTooLongError", code)

    def test_user_metadata_over_2_kb_refused(self):
        # Names (after x-amz-meta-) and values count in bytes: 2 + 2,046 = 2,048 is the most.
        self.s3.put_object(Bucket=BUCKET, Key="meta", Body=b"x", Metadata={"ab": "v" * 2046})
        self.assertEqual("v" * 2046, self.s3.head_object(Bucket=BUCKET, Key="meta")["Metadata"]["ab"])
        for metadata in ({"ab": "v" * 2047}, {"a": "v" * 1024, "b": "v" * 1023}):
            code, response = self.error_of(self.s3.put_object, Bucket=BUCKET, Key="meta-big", Body=b"x",
                                           Metadata=metadata)
            self.assertEqual(("MetadataTooLarge", 400), (code, response["ResponseMetadata"]["HTTPStatusCode"]))
            self.assertEqual(("2049", "2048"), (response["Error"]["Size"], response["Error"]["MaxSizeAllowed"]))
        code, _ = self.error_of(self.s3.head_object, Bucket=BUCKET, Key="meta-big")
        self.assertEqual("404", code)

    # --- signature version 4 ---------------------------------------------------

    def test_v4_signature_accepted_when_right(self):
        s3 = self.client(SECRET, version="s3v4")
        body = b"signed with version 4\n"
        s3.put_object(Bucket=BUCKET, Key="v4/a b+c.txt", Body=body, ContentType="text/plain",
                      ACL="public-read", Metadata={"color": "Blue"})
        got = s3.get_object(Bucket=BUCKET, Key="v4/a b+c.txt")
        self.assertEqual((body, "text/plain", "Blue"), (got["Body"].read(), got["ContentType"],
                                                         got["Metadata"]["color"]))
        keys = [o["Key"] for o in s3.list_objects(Bucket=BUCKET, Prefix="v4/", Marker="v4/a")["Contents"]]
        self.assertEqual(["v4/a b+c.txt"], keys)
        records = read_log(self.log)
        self.assertEqual(("v4", AKID), (records[-1]["auth"], records[-1]["access_key"]))

    def test_v4_wrong_signature_refused(self):
        code, response = self.error_of(self.client("wrong", version="s3v4").list_objects, Bucket=BUCKET)
        self.assertEqual(("SignatureDoesNotMatch", 403), (code, response["ResponseMetadata"]["HTTPStatusCode"]))
        self.assertIn("AWS4-HMAC-SHA256\n", response["Error"]["StringToSign"])
        code, _ = self.error_of(self.client("wrong", version="s3v4").put_object, Bucket=BUCKET, Key="v4-refused",
                                Body=b"x")
        self.assertEqual("SignatureDoesNotMatch", code)
        code, _ = self.error_of(self.s3.head_object, Bucket=BUCKET, Key="v4-refused")
        self.assertEqual("404", code)

    def v4_headers(self, method, path, body, headers=(), service="s3", sign_body=None):
        """Headers signed by botocore's version 4 signer; the payload hash is that of sign_body
        when given (else of body)."""
        request = AWSRequest(method=method, url=self.endpoint + path, headers=dict(headers),
                             data=body if sign_body is None else sign_body)
        S3SigV4Auth(Credentials(AKID, SECRET), service, "us-east-1").add_auth(request)
        return list(request.headers.items()) + [("Content-Length", str(len(body)))]

    def test_v4_wrong_payload_hash_refused(self):
        path = "/%s/v4-payload" % BUCKET
        headers = self.v4_headers("PUT", path, b"the body sent", sign_body=b"another body")
        status, document = self.raw_request("PUT", path, headers, b"the body sent")
        self.assertEqual(400, status)
        self.assertIn(b"<Code>XAmzContentSHA256Mismatch</Code>", document)
        status, _ = self.raw_request("PUT", path, self.v4_headers("PUT", path, b"the body sent"), b"the body sent")
        self.assertEqual(200, status)

    def test_v4_unsigned_headers_and_other_service_refused(self):
        path = "/%s/v4-unsigned" % BUCKET
        headers = self.v4_headers("PUT", path, b"x") + [("x-amz-acl", "public-read")]
        status, document = self.raw_request("PUT", path, headers, b"x")
        self.assertEqual(403, status)
        self.assertIn(b"<HeadersNotSigned>x-amz-acl</HeadersNotSigned>", document)
        status, document = self.raw_request("PUT", path, self.v4_headers("PUT", path, b"x", service="ec2"), b"x")
        self.assertEqual(400, status)
        self.assertIn(b"<Code>AuthorizationHeaderMalformed</Code>", document)


class ScriptedTest(unittest.TestCase):
    def test_replays_script_and_logs_raw_request(self):
        workdir = tempfile.mkdtemp(prefix="scriptedtest-")
        try:
            script = os.path.join(workdir, "script.json")
            with open(script, "w") as f:
                json.dump([{"status": 503, "headers": [["X-Test", "{host}"]], "body": "slow"},
                           {"raw": "HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n"}], f)
            proc, port, log = start("scripted.py", ["--script", script], workdir, "scripted")
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port)
                conn.putrequest("PUT", "/a?b", skip_host=True, skip_accept_encoding=True)
                conn.putheader("Host", "example")
                conn.putheader("Content-Length", "3")
                conn.endheaders(b"abc")
                first = conn.getresponse()
                self.assertEqual((503, "127.0.0.1:%d" % port, b"slow"),
                                 (first.status, first.getheader("X-Test"), first.read()))
                conn.request("GET", "/t")
                teapot = conn.getresponse()
                self.assertEqual((418, b""), (teapot.status, teapot.read()))
                conn.request("GET", "/u")
                self.assertEqual(500, conn.getresponse().status)
            finally:
                proc.terminate()
                proc.wait(30)
            records = read_log(log)
            self.assertEqual("PUT /a?b HTTP/1.1\r\nHost: example\r\nContent-Length: 3\r\n\r\n", records[0]["head"])
            self.assertEqual("abc", records[0]["body"])
            self.assertEqual([0, 1, None], [r["step"] for r in records])
            self.assertEqual({1}, {r["conn"] for r in records[:2]})
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


class LauncherTest(unittest.TestCase):
    """launcher.py: each program a fork with its own arguments, environment, directory and
    output files; its exit status as the interpreter would give it; killed when its owner
    is gone."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="launchertest-")
        cls.socket = Launcher.socket_path()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def launch(self, argv, env=None, owner=None, status=None):
        """Starts argv; returns (pid, file of the connection)."""
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(self.socket)
        request = {"argv": argv, "env": env if env is not None else {"PATH": os.environ.get("PATH", "")},
                   "cwd": self.dir, "stdout": os.path.join(self.dir, "out"), "stderr": os.path.join(self.dir, "err"),
                   "owner": owner or os.getpid(), "status": status}
        conn.sendall(json.dumps(request).encode() + b"\n")
        answers = conn.makefile("r")
        conn.close()
        first = answers.readline().split()
        self.assertEqual("pid", first[0])
        return int(first[1]), answers

    def run_program(self, argv, env=None):
        _, answers = self.launch(argv, env)
        last = answers.readline().split()
        self.assertEqual("exit", last[0])
        with open(os.path.join(self.dir, "out")) as out, open(os.path.join(self.dir, "err")) as err:
            return int(last[1]), out.read(), err.read()

    def test_code_arguments_environment_directory_and_status(self):
        code = "import os, sys; print(sys.argv, os.environ['ONLY'], len(os.environ), os.getcwd()); sys.exit(3)"
        status, out, _ = self.run_program(["-c", code, "a b", "\u00e9"], {"ONLY": "here"})
        self.assertEqual(3, status)
        self.assertEqual("%r here 1 %s\n" % (["-c", "a b", "\u00e9"], os.path.realpath(self.dir)), out)
        status, _, err = self.run_program(["-c", "raise ValueError('boom')"])
        self.assertEqual((1, True), (status, "ValueError: boom" in err))
        status, _, _ = self.run_program(["-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"])
        self.assertEqual(128 + 9, status)

    def test_script_runs_as_main_from_its_file(self):
        script = os.path.join(self.dir, "script.py")
        for version in ("one", "two"):  # the file as it is on disk each time
            with open(script, "w") as f:
                f.write("import sys\nif __name__ == '__main__':\n    print(%r, sys.argv[1:], sys.path[0])\n" % version)
            status, out, _ = self.run_program([script, "x"])
            self.assertEqual((0, "%s ['x'] %s\n" % (version, self.dir)), (status, out))

    def test_program_of_a_gone_owner_is_killed(self):
        owner = subprocess.Popen(["sleep", "60"])
        status_file = os.path.join(self.dir, "status")
        pid, answers = self.launch(["-c", "import time; time.sleep(60)"], owner=owner.pid, status=status_file)
        owner.kill()
        owner.wait()
        self.assertEqual(["exit", str(128 + 9)], answers.readline().split())
        with open(status_file) as f:
            self.assertEqual("137\n", f.read())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main()
