#!/usr/bin/env python3
"""Independent S3 client for the tests: requests signed by botocore (signature version 2).

  client.py --endpoint URL --ca FILE --access-key ID --secret KEY COMMAND ...

  request METHOD PATH [--header "Name: value"]... [--body-file F] [--anonymous] --out F
      Sends one request (PATH already URL-encoded, query included); writes the body to
      --out and prints {"status", "reason", "headers": [[name, value], ...]} as JSON.
  list BUCKET [--prefix P]
      Prints the JSON list of every key of the bucket (all pages).
  presign BUCKET KEY SECONDS
      Prints a pre-signed GET URL made by botocore.
  batch FILE OUTDIR
      Sends each request of FILE, a JSON list of {"method", "path", "headers": [[name,
      value], ...], "body_file": F or null, "anonymous": bool}, in order; writes the body
      of answer N to OUTDIR/N.body and prints the JSON list of what request prints.

Texts in the JSON output are bytes shown as U+0000-U+00FF.
"""

import argparse
import http.client
import json
import os
import ssl
import sys
import urllib.parse

import boto3
from botocore.auth import HmacV1Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials


def as_bytes_text(text):
    return text.encode("utf-8", "surrogateescape").decode("latin-1")


def client(args):
    return boto3.client(
        "s3", endpoint_url=args.endpoint, aws_access_key_id=args.access_key,
        aws_secret_access_key=args.secret, region_name="us-east-1", verify=args.ca,
        config=Config(signature_version="s3", s3={"addressing_style": "path"},
                      retries={"max_attempts": 1}))


def send(args, method, path, headers, body, anonymous):
    """One request on a connection of its own; returns (status, reason, headers, body)."""
    url = args.endpoint + path
    if not anonymous:
        req = AWSRequest(method=method, url=url, headers=dict(headers), data=body)
        auth_path = urllib.parse.urlsplit(url).path
        # The service signs a bucket-level path as /bucket/.
        req.auth_path = auth_path + "/" if auth_path.count("/") == 1 and len(auth_path) > 1 else auth_path
        HmacV1Auth(Credentials(args.access_key, args.secret)).add_auth(req)
        headers = list(req.headers.items())
    split = urllib.parse.urlsplit(args.endpoint)
    if split.scheme == "http":
        conn = http.client.HTTPConnection(split.hostname, split.port, timeout=60)
    else:
        context = ssl.create_default_context(cafile=args.ca)
        conn = http.client.HTTPSConnection(split.hostname, split.port, context=context, timeout=60)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in headers:
            conn.putheader(name, value)
        if body or method in ("PUT", "POST"):
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read() if method != "HEAD" else b""
        return resp.status, resp.reason, [[n, v] for n, v in resp.getheaders()], data
    finally:
        conn.close()


def read_body(path):
    if not path:
        return b""
    with open(path, "rb") as f:
        return f.read()


def request(args):
    headers = []
    for line in args.header or []:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    status, reason, got, data = send(args, args.method, args.path, headers, read_body(args.body_file),
                                     args.anonymous)
    with open(args.out, "wb") as f:
        f.write(data)
    json.dump({"status": status, "reason": reason, "headers": got}, sys.stdout)


def batch(args):
    with open(args.file, encoding="utf-8", errors="surrogateescape") as f:
        requests = json.load(f)
    answers = []
    for number, r in enumerate(requests):
        status, reason, got, data = send(args, r["method"], r["path"], [tuple(h) for h in r.get("headers", [])],
                                         read_body(r.get("body_file")), r.get("anonymous", False))
        with open(os.path.join(args.outdir, "%d.body" % number), "wb") as f:
            f.write(data)
        answers.append({"status": status, "reason": reason, "headers": got})
    json.dump(answers, sys.stdout)


def list_keys(args):
    keys = []
    paginator = client(args).get_paginator("list_objects")
    for page in paginator.paginate(Bucket=args.bucket, Prefix=args.prefix):
        keys += [as_bytes_text(o["Key"]) for o in page.get("Contents", [])]
    json.dump(keys, sys.stdout)


def presign(args):
    print(client(args).generate_presigned_url(
        "get_object", Params={"Bucket": args.bucket, "Key": args.key}, ExpiresIn=int(args.seconds)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--endpoint", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--access-key", required=True)
    parser.add_argument("--secret", required=True)
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("request")
    r.add_argument("method")
    r.add_argument("path")
    r.add_argument("--header", action="append")
    r.add_argument("--body-file")
    r.add_argument("--anonymous", action="store_true")
    r.add_argument("--out", required=True)
    r.set_defaults(run=request)
    ls = sub.add_parser("list")
    ls.add_argument("bucket")
    ls.add_argument("--prefix", default="")
    ls.set_defaults(run=list_keys)
    p = sub.add_parser("presign")
    p.add_argument("bucket")
    p.add_argument("key")
    p.add_argument("seconds")
    p.set_defaults(run=presign)
    b = sub.add_parser("batch")
    b.add_argument("file")
    b.add_argument("outdir")
    b.set_defaults(run=batch)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
