#!/usr/bin/env python3
"""Checks the local S3 server's signature version 4 check with boto3 and botocore's signer:
requests signed right are served, a wrong signature and a wrong payload hash are refused,
and an access key named with --v4-only-key is refused version 2."""

import base64
import hashlib
import http.client
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

import boto3
import botocore.exceptions
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from selftest import start  # noqa: E402

AKID = "AKIDSELFTESTV4000001"
SECRET = "selftest/V4secret+0123456789abcdefghijklm"
V4_ONLY = "AKIDSELFTESTV4ONLY01"
V4_ONLY_SECRET = "only/V4secret+0123456789abcdefghijklmnop"
BUCKET = "selftest-v4"


def md5_b64(data):
    return base64.b64encode(hashlib.md5(data).digest()).decode()


class SignedPayload(S3SigV4Auth):
    """Signs whatever payload hash it is given, right or wrong."""

    def __init__(self, credentials, payload):
        super().__init__(credentials, "s3", "us-east-1")
        self._payload = payload

    def payload(self, request):
        return self._payload


class S3ServerSigV4Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="s3selftest-v4-")
        subprocess.run(["bash", os.path.join(HERE, "mkca.sh"), cls.dir], check=True)
        cls.ca = os.path.join(cls.dir, "ca.pem")
        cls.proc, cls.port, cls.log = start(
            "s3server.py", ["--cert", os.path.join(cls.dir, "server.pem"), "--key",
                            os.path.join(cls.dir, "server.key"), "--credential", AKID + ":" + SECRET,
                            "--credential", V4_ONLY + ":" + V4_ONLY_SECRET, "--sigv4",
                            "--v4-only-key", V4_ONLY],
            cls.dir, "s3")
        cls.endpoint = "https://127.0.0.1:%d" % cls.port
        cls.v4 = cls.client("s3v4", AKID, SECRET)
        cls.v4.create_bucket(Bucket=BUCKET)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(30)
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def client(cls, version, akid, secret):
        return boto3.client("s3", endpoint_url=cls.endpoint, aws_access_key_id=akid,
                            aws_secret_access_key=secret, region_name="us-east-1", verify=cls.ca,
                            config=Config(signature_version=version, s3={"addressing_style": "path"},
                                          retries={"max_attempts": 1},
                                          # no streaming checksum trailer: not served here
                                          request_checksum_calculation="when_required"))

    def error_of(self, call, **kwargs):
        with self.assertRaises(botocore.exceptions.ClientError) as caught:
            call(**kwargs)
        error = caught.exception.response
        return error["Error"]["Code"], error["ResponseMetadata"]["HTTPStatusCode"]

    def send(self, method, path, headers, body=b""):
        """One raw request over TLS with exactly these headers."""
        context = ssl.create_default_context(cafile=self.ca)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=context, timeout=60)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        data = response.read()
        conn.close()
        return response.status, data

    def signed(self, method, path, body, payload, extra=None):
        request = AWSRequest(method=method, url=self.endpoint + path, data=body,
                             headers=dict(extra or {}))
        request.headers["Host"] = "127.0.0.1:%d" % self.port
        SignedPayload(Credentials(AKID, SECRET), payload).add_auth(request)
        return dict(request.headers.items())

    def test_signed_requests_are_served(self):
        body = b"<html>version four</html>\n"
        self.v4.put_object(Bucket=BUCKET, Key="dir/a b+c~.html", Body=body, ContentMD5=md5_b64(body),
                           ContentType="text/html", Metadata={"color": "Blue"})
        got = self.v4.get_object(Bucket=BUCKET, Key="dir/a b+c~.html", Range="bytes=0-4")
        self.assertEqual(body[:5], got["Body"].read())
        listed = self.v4.list_objects(Bucket=BUCKET, Prefix="dir/a b", Delimiter="/")
        self.assertEqual(["dir/a b+c~.html"], [o["Key"] for o in listed["Contents"]])
        self.v4.delete_object(Bucket=BUCKET, Key="dir/a b+c~.html")

    def test_signed_payload_hash_is_checked(self):
        body = b"exact bytes"
        path = "/%s/hashed" % BUCKET
        right = self.signed("PUT", path, body, hashlib.sha256(body).hexdigest())
        self.assertEqual(200, self.send("PUT", path, right, body)[0])
        wrong = self.signed("PUT", path, body, hashlib.sha256(b"other bytes").hexdigest())
        status, data = self.send("PUT", path, wrong, body)
        self.assertEqual(400, status)
        self.assertIn(b"<Code>XAmzContentSHA256Mismatch</Code>", data)
        unsigned = self.signed("PUT", path, body, "UNSIGNED-PAYLOAD")
        self.assertEqual(200, self.send("PUT", path, unsigned, body)[0])

    def test_wrong_signature_is_refused(self):
        code = self.error_of(self.client("s3v4", AKID, "not-the-secret").list_objects, Bucket=BUCKET)
        self.assertEqual(("SignatureDoesNotMatch", 403), code)
        # A signed header changed after signing.
        path = "/%s/tampered" % BUCKET
        headers = self.signed("PUT", path, b"x", hashlib.sha256(b"x").hexdigest(),
                              {"x-amz-meta-note": "signed"})
        headers["x-amz-meta-note"] = "changed"
        status, data = self.send("PUT", path, headers, b"x")
        self.assertEqual(403, status)
        self.assertIn(b"<Code>SignatureDoesNotMatch</Code>", data)
        # A path other than the one signed.
        headers = self.signed("GET", "/%s/a" % BUCKET, b"", hashlib.sha256(b"").hexdigest())
        status, data = self.send("GET", "/%s/b" % BUCKET, headers)
        self.assertEqual(403, status)

    def test_version_two_refused_for_a_v4_only_key(self):
        code = self.error_of(self.client("s3", V4_ONLY, V4_ONLY_SECRET).list_objects, Bucket=BUCKET)
        self.assertEqual(("InvalidRequest", 400), code)
        self.client("s3v4", V4_ONLY, V4_ONLY_SECRET).list_objects(Bucket=BUCKET)
        # Other keys keep version 2.
        self.client("s3", AKID, SECRET).list_objects(Bucket=BUCKET)


if __name__ == "__main__":
    unittest.main()
