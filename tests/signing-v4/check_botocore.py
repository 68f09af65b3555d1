#!/usr/bin/env python3
"""Cross-checks every version 4 signing case against botocore's signers.

Each folder next to this script is one case:
  input              the request, one "field=value" per line (see parse_input)
  canonical-request  the exact canonical request the library signs
  string-to-sign     the exact string to sign
  headers            every header line the library sends, in sending order
                     (requests only; libcurl's own Content-Length and the
                     like are left out)
  uri                the request URI or the pre-signed URL, then a newline
  expected-signature the service's published signature for that request

A case whose input names a service is a request to another service's REST endpoint
(S3_service_request): botocore's SigV4Auth signs it for that service.

For each case this script rebuilds the request from "input" alone: the URL
with the key encoded the way the service documents (every byte but
A-Z a-z 0-9 - _ . ~ and "/"), the header lines, the query parameters decoded
from what is sent. botocore's S3SigV4Auth (or S3SigV4QueryAuth for a
pre-signed URL) signs it for the same time, region and payload hash, and
its canonical request, string to sign and signature must equal the files.
"""

import datetime
import hashlib
import os
import sys
import time
import urllib.parse
from unittest import mock

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TIME = 1369353600  # 20130524T000000Z
DEFAULT_ACCESS = "AKIAIOSFODNN7EXAMPLE"
DEFAULT_SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
ACL_TEXT = ("public-read", "public-read-write", "authenticated-read")


def unescape(text):
    """\\t, \\r, \\n, \\s (a space) and \\\\ in values; everything else as written."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"t": "\t", "r": "\r", "n": "\n", "s": " ", "\\": "\\"}.get(
                text[i + 1], "\\" + text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def parse_input(path):
    """Fields: method, host, bucket, style (path|virtual), protocol (https|http),
    access, secret, time, region, token, key, sub, query, put (1: empty put
    properties), content-type, md5, cache-control, disposition, disposition-raw (sent as
    given), encoding, language, expires,
    acl, meta (name:value, repeatable, in order), copy-bucket, copy-key, if-match,
    if-none-match, if-modified-since, if-unmodified-since, start, count, body (the
    body of a PUT), size (its length when no body is given), sha256 (a hash the
    caller gives), presign (seconds a pre-signed URL lives); for a service request:
    service, path (as sent), header (name:value, repeatable, in order), body."""
    fields = {"meta": [], "header": []}
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            name, value = line.split("=", 1)
            value = unescape(value)
            if name in ("meta", "header"):
                pair_name, pair_value = value.split(":", 1)
                fields[name].append((pair_name, pair_value))
            else:
                fields[name] = value
    return fields


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def http_time(seconds, zone):
    return time.strftime("%a, %d %b %Y %H:%M:%S ", time.gmtime(seconds)) + zone


def amz_time(seconds):
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(seconds))


def strict(text, safe=""):
    return urllib.parse.quote(text.encode("utf-8"), safe=safe)


def has_put(inp):
    return any(k in inp for k in ("put", "content-type", "md5", "cache-control", "disposition",
                                  "encoding", "expires", "acl", "sha256", "disposition-raw",
                                  "language")) or inp["meta"]


def host_of(inp):
    bucket = inp.get("bucket", "")
    if bucket and inp.get("style") == "virtual":
        return bucket + "." + inp["host"]
    return inp["host"]


def path_of(inp):
    bucket = inp.get("bucket", "")
    prefix = "/" + bucket if bucket and inp.get("style") != "virtual" else ""
    return prefix + "/" + strict(inp.get("key", ""), safe="/")


def sent_query(inp):
    sub, query = inp.get("sub", ""), inp.get("query")
    text = sub
    if query is not None:
        text += ("&" if sub else "") + query
    return text, bool(sub) or query is not None


def url_of(inp):
    scheme = "http" if inp.get("protocol") == "http" else "https"
    query, present = sent_query(inp)
    return scheme + "://" + host_of(inp) + path_of(inp) + ("?" + query if present else "")


def query_params(text):
    """The parameters as the service reads them: split, then percent-decoded ("+" stays)."""
    params = []
    for item in text.split("&"):
        if item:
            name, _, value = item.partition("=")
            params.append((urllib.parse.unquote(name), urllib.parse.unquote(value)))
    return params


def standard_lines(inp):
    def text(name, field, prefix="", suffix=""):
        value = inp.get(field, "").lstrip(" \t")
        return [(name + ": " + prefix + value + suffix).rstrip(" \t")] if value else []

    lines = []
    lines += text("Cache-Control", "cache-control")
    lines += text("Content-Type", "content-type")
    lines += text("Content-MD5", "md5")
    lines += text("Content-Disposition", "disposition", 'attachment; filename="', '"')
    lines += text("Content-Disposition", "disposition-raw")
    lines += text("Content-Encoding", "encoding")
    lines += text("Content-Language", "language")
    for name, field in (("Expires", "expires"), ("If-Modified-Since", "if-modified-since"),
                        ("If-Unmodified-Since", "if-unmodified-since")):
        if field in inp and int(inp[field]) >= 0:
            lines.append(name + ": " + http_time(int(inp[field]), "GMT"))
    lines += text("If-Match", "if-match")
    lines += text("If-None-Match", "if-none-match")
    start, count = int(inp.get("start", 0)), int(inp.get("count", 0))
    if count:
        lines.append("Range: bytes=%d-%d" % (start, start + count - 1))
    elif start:
        lines.append("Range: bytes=%d-" % start)
    return lines


def payload_hash(inp):
    size = len(inp["body"].encode("utf-8")) if "body" in inp else int(inp.get("size", 0))
    if inp["method"] != "PUT" or size <= 0:
        return EMPTY_SHA256
    if inp.get("protocol") != "http":
        return "UNSIGNED-PAYLOAD"
    if "body" in inp:
        return hashlib.sha256(inp["body"].encode("utf-8")).hexdigest()
    return inp["sha256"].lower()


def amz_lines(inp):
    lines = []
    put = has_put(inp)
    for name, value in inp["meta"]:
        # Sent as the library sends it: the value without surrounding blanks.
        lines.append((ascii_lower(name) + ": " + value.strip(" \t")).rstrip(" "))
    if put and inp.get("acl", "private") in ACL_TEXT:
        lines.append("x-amz-acl: " + inp["acl"])
    lines.append("x-amz-date: " + amz_time(int(inp.get("time", DEFAULT_TIME))))
    if inp["method"] == "COPY":
        if inp.get("copy-bucket") and inp.get("copy-key"):
            lines.append("x-amz-copy-source: /%s/%s" % (
                strict(inp["copy-bucket"], safe="-_.!~*'()/"),
                strict(inp["copy-key"], safe="-_.!~*'()/")))
        if put:
            lines.append("x-amz-metadata-directive: REPLACE")
    if inp.get("token"):
        lines.append("x-amz-security-token: " + inp["token"])
    lines.append("x-amz-content-sha256: " + payload_hash(inp))
    return lines


class FixedPayloadAuth(S3SigV4Auth):
    """The payload hash is the one the request sends (UNSIGNED-PAYLOAD over HTTPS)."""

    def __init__(self, credentials, region, payload):
        super().__init__(credentials, "s3", region)
        self._payload = payload

    def payload(self, request):
        return self._payload


def at_time(inp):
    when = datetime.datetime.fromtimestamp(int(inp.get("time", DEFAULT_TIME)),
                                           datetime.timezone.utc).replace(tzinfo=None)
    return mock.patch("botocore.auth.get_current_datetime", return_value=when)


def credentials_of(inp):
    return Credentials(inp.get("access", DEFAULT_ACCESS), inp.get("secret", DEFAULT_SECRET),
                       inp.get("token"))


def check_request(inp):
    region = inp.get("region", "us-east-1")
    request = AWSRequest(method="PUT" if inp["method"] == "COPY" else inp["method"],
                         url=url_of(inp))
    query, _ = sent_query(inp)
    request.params = query_params(query)
    request.headers["Host"] = host_of(inp)
    lines = standard_lines(inp) + amz_lines(inp)
    for line in lines:
        name, value = line.split(":", 1)
        request.headers[name] = value
    auth = FixedPayloadAuth(credentials_of(inp), region, payload_hash(inp))
    with at_time(inp):
        auth.add_auth(request)
        authorization = "Authorization: " + request.headers["Authorization"]
        # The texts it signed: the request as it was before the signature.
        del request.headers["Authorization"]
        canonical = auth.canonical_request(request)
        sts = auth.string_to_sign(request, canonical)
    headers = ["Host: " + host_of(inp)] + standard_lines(inp) + [authorization] + amz_lines(inp)
    return canonical, sts, "\n".join(headers) + "\n", url_of(inp)


def check_service(inp):
    region = inp.get("region") or "us-east-1"
    scheme = "http" if inp.get("protocol") == "http" else "https"
    url = scheme + "://" + inp["host"] + inp["path"] + ("?" + inp["query"] if inp.get("query") else "")
    request = AWSRequest(method=inp["method"], url=url, data=inp.get("body", "").encode("utf-8"))
    request.headers["Host"] = inp["host"]
    sent = ["%s: %s" % (n, v.strip(" \t")) for n, v in inp["header"]]
    for name, value in inp["header"]:
        request.headers[name] = value.strip(" \t")
    auth = SigV4Auth(credentials_of(inp), inp["service"], region)
    with at_time(inp):
        auth.add_auth(request)
        authorization = "Authorization: " + request.headers["Authorization"]
        del request.headers["Authorization"]
        canonical = auth.canonical_request(request)
        sts = auth.string_to_sign(request, canonical)
    headers = ["Host: " + inp["host"]] + sent + [authorization,
                                                 "x-amz-date: " + amz_time(int(inp.get("time", DEFAULT_TIME)))]
    if inp.get("token"):
        headers.append("x-amz-security-token: " + inp["token"])
    return canonical, sts, "\n".join(headers) + "\n", url


def check_presign(inp):
    region = inp.get("region", "us-east-1")
    scheme = "http" if inp.get("protocol") == "http" else "https"
    base = scheme + "://" + host_of(inp) + path_of(inp)
    request = AWSRequest(method="GET", url=base + ("?" + inp["sub"] if inp.get("sub") else ""))
    auth = S3SigV4QueryAuth(credentials_of(inp), "s3", region, expires=int(inp["presign"]))
    with at_time(inp):
        auth.add_auth(request)
        # botocore signs before it appends the signature: recompute the texts
        # from the URL it signed.
        signed_url = request.url.rsplit("&X-Amz-Signature=", 1)[0]
        replay = AWSRequest(method="GET", url=signed_url)
        replay.context["timestamp"] = amz_time(int(inp.get("time", DEFAULT_TIME)))
        canonical = auth.canonical_request(replay)
        sts = auth.string_to_sign(replay, canonical)
    return canonical, sts, None, request.url


def read(case, name):
    path = os.path.join(HERE, case, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def same_url(expected, got):
    """Scheme, host and path equal; the same query parameters, in any order."""
    a, b = urllib.parse.urlsplit(expected), urllib.parse.urlsplit(got)
    return ((a.scheme, a.netloc, a.path) == (b.scheme, b.netloc, b.path)
            and sorted(query_params(a.query)) == sorted(query_params(b.query)))


def check_case(case):
    inp = parse_input(os.path.join(HERE, case, "input"))
    presign = "presign" in inp
    check = check_presign if presign else check_service if "service" in inp else check_request
    canonical, sts, headers, url = check(inp)
    problems = []
    if canonical != read(case, "canonical-request"):
        problems.append("canonical request:\n%s" % canonical)
    if sts != read(case, "string-to-sign"):
        problems.append("string to sign:\n%s" % sts)
    if headers is not None and headers != read(case, "headers"):
        problems.append("headers:\n%s" % headers)
    expected_uri = (read(case, "uri") or "").rstrip("\n")
    if presign:
        # botocore orders the query differently; the signature must be equal.
        if not same_url(expected_uri, url):
            problems.append("pre-signed URL: %s" % url)
    elif url != expected_uri:
        problems.append("uri: %s" % url)
    published = read(case, "expected-signature")
    if published is not None:
        signature = (url if presign else headers).split("Signature=")[1][:64]
        if signature != published.strip():
            problems.append("botocore's signature %s is not the published one" % signature)
    return problems


def main():
    cases = sorted(d for d in os.listdir(HERE) if os.path.isfile(os.path.join(HERE, d, "input")))
    failed = 0
    for case in cases:
        problems = check_case(case)
        print("%-40s %s" % (case, "FAIL" if problems else "ok"))
        for p in problems:
            print("    " + p.replace("\n", "\n    "))
        failed += bool(problems)
    print("%d cases, %d failed" % (len(cases), failed))
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
