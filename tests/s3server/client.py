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

Texts in the JSON output are bytes shown as U+0000-U+00FF.
"""

import argparse
import http.client
import json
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


def request(args):
    body = b""
    if args.body_file:
        with open(args.body_file, "rb") as f:
            body = f.read()
    headers = []
    for line in args.header or []:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    url = args.endpoint + args.path
    if not args.anonymous:
        req = AWSRequest(method=args.method, url=url, headers=dict(headers), data=body)
        path = urllib.parse.urlsplit(url).path
        # The service signs a bucket-level path as /bucket/.
        req.auth_path = path + "/" if path.count("/") == 1 and len(path) > 1 else path
        HmacV1Auth(Credentials(args.access_key, args.secret)).add_auth(req)
        headers = list(req.headers.items())
    split = urllib.parse.urlsplit(args.endpoint)
    context = ssl.create_default_context(cafile=args.ca)
    conn = http.client.HTTPSConnection(split.hostname, split.port, context=context, timeout=60)
    conn.putrequest(args.method, args.path, skip_accept_encoding=True)
    for name, value in headers:
        conn.putheader(name, value)
    if body or args.method in ("PUT", "POST"):
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    resp = conn.getresponse()
    data = resp.read() if args.method != "HEAD" else b""
    with open(args.out, "wb") as f:
        f.write(data)
    json.dump({"status": resp.status, "reason": resp.reason,
               "headers": [[n, v] for n, v in resp.getheaders()]}, sys.stdout)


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
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
