#!/usr/bin/env python3
"""Cross-checks every signing case against botocore's signature version 2 signer.

Each folder next to this script is one case:
  input              the request, one "field=value" per line (see parse_input)
  string-to-sign     the exact text the library signs
  headers            every header line the library sends, in sending order
                     (requests only)
  uri                the request URI or the pre-signed URL, then a newline
  botocore-differs   present when botocore signs differently by design: why
  botocore-string-to-sign
                     what botocore signs instead (only with botocore-differs)

For each case this script rebuilds the request from "input" alone, lets
botocore compute the string-to-sign and the signature for the same date, and
compares them with the expected files. The header lines and the URI are
rebuilt from a small model of their own here and compared too.

The library's requests carry their date as x-amz-date and sign an empty Date
line, which S3 accepts when x-amz-date is present. The botocore signer always
signs its own Date header, so it is given an empty one here.
"""

import email.utils
import os
import sys
import time
import urllib.parse

from botocore.auth import HmacV1Auth, HmacV1QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_TIME = 1175024202  # Tue, 27 Mar 2007 19:36:42 GMT
LATEST_EXPIRES = 2147483647
UNRESERVED = "-_.!~*'()/"
ACL_TEXT = {"public-read": "public-read", "public-read-write": "public-read-write",
            "authenticated-read": "authenticated-read"}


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
    access, secret, time, key, sub, query, put (1: empty put properties),
    content-type, md5, cache-control, disposition, disposition-raw (sent as
    given), encoding, language, expires, acl,
    meta (name:value, repeatable, in order), copy-bucket, copy-key, if-match,
    if-none-match, if-modified-since, if-unmodified-since, start, count,
    presign (expires of a pre-signed URL instead of a request)."""
    fields = {"meta": []}
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if not line or line.startswith("#"):
                continue
            name, value = line.split("=", 1)
            value = unescape(value)
            if name == "meta":
                meta_name, meta_value = value.split(":", 1)
                fields["meta"].append((meta_name, meta_value))
            else:
                fields[name] = value
    return fields


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def http_time(seconds, zone):
    return time.strftime("%a, %d %b %Y %H:%M:%S ", time.gmtime(seconds)) + zone


def has_put(inp):
    return any(k in inp for k in ("put", "content-type", "md5", "cache-control", "disposition",
                                  "encoding", "expires", "acl", "disposition-raw",
                                  "language")) or inp["meta"]


def has_get(inp):
    return any(k in inp for k in ("if-match", "if-none-match", "if-modified-since",
                                  "if-unmodified-since"))


def encoded_key(inp):
    return urllib.parse.quote(inp.get("key", "").encode("utf-8"), safe=UNRESERVED)


def resource_path(inp):
    bucket = inp.get("bucket", "")
    return ("/" + bucket if bucket else "") + "/" + encoded_key(inp)


def uri(inp, query=None):
    scheme = "http" if inp.get("protocol") == "http" else "https"
    host, bucket = inp["host"], inp.get("bucket", "")
    if bucket:
        host = bucket + "." + host if inp.get("style") == "virtual" else host + "/" + bucket
    text = scheme + "://" + host + "/" + encoded_key(inp)
    sub = inp.get("sub", "")
    if sub:
        text += "?" + sub
    if query is not None:
        text += ("&" if sub else "?") + query
    return text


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


def amz_lines(inp):
    lines = []
    put = has_put(inp)
    for name, value in inp["meta"]:
        lines.append((ascii_lower(name) + ": " + value.strip(" \t")).rstrip(" "))
    if put and inp.get("acl", "private") in ACL_TEXT:
        lines.append("x-amz-acl: " + ACL_TEXT[inp["acl"]])
    when = int(inp.get("time", DEFAULT_TIME))
    lines.append("x-amz-date: " + email.utils.formatdate(when, usegmt=True))
    if inp["method"] == "COPY":
        if inp.get("copy-bucket") and inp.get("copy-key"):
            lines.append("x-amz-copy-source: /%s/%s" % (inp["copy-bucket"], inp["copy-key"]))
        if put:
            lines.append("x-amz-metadata-directive: REPLACE")
    return lines


class DatelessHmacV1Auth(HmacV1Auth):
    """The date travels in x-amz-date, so the signed Date line is empty."""

    def _get_date(self):
        return ""


class FixedExpiresQueryAuth(HmacV1QueryAuth):
    def _get_date(self):
        return str(self._expires)


def botocore_request(inp):
    method = "PUT" if inp["method"] == "COPY" else inp["method"]
    # The signed path always names the bucket, whatever the addressing style.
    request = AWSRequest(method=method, url=uri(inp, inp.get("query")))
    request.auth_path = resource_path(inp)
    for line in standard_lines(inp) + amz_lines(inp):
        name, value = line.split(":", 1)
        request.headers[name] = value[1:] if value.startswith(" ") else value
    return request


def check_request(inp, credentials):
    auth = DatelessHmacV1Auth(credentials)
    request = botocore_request(inp)
    split = urllib.parse.urlsplit(request.url)
    sts = auth.canonical_string(request.method, split, request.headers,
                                auth_path=request.auth_path)
    auth.add_auth(request)
    authorization = "Authorization: " + request.headers["Authorization"]
    lines = standard_lines(inp) + [authorization] + amz_lines(inp)
    return sts, lines, uri(inp, inp.get("query"))


def check_presign(inp, credentials):
    expires = int(inp["presign"])
    if expires < 0 or expires > LATEST_EXPIRES:
        expires = LATEST_EXPIRES
    auth = FixedExpiresQueryAuth(credentials, expires)
    request = AWSRequest(method="GET", url=uri(inp))
    request.auth_path = resource_path(inp)
    split = urllib.parse.urlsplit(request.url)
    sts = auth.canonical_string("GET", split, request.headers, auth_path=request.auth_path)
    auth.add_auth(request)
    query = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(request.url).query))
    # botocore escapes "/" in the signature too; the library keeps it, as the
    # key's own slashes: both decode to the same text.
    signature = urllib.parse.quote(query["Signature"], safe="/")
    return sts, None, uri(inp, "AWSAccessKeyId=%s&Expires=%d&Signature=%s"
                          % (credentials.access_key, expires, signature))


def read(case, name):
    path = os.path.join(HERE, case, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def check_case(case):
    inp = parse_input(os.path.join(HERE, case, "input"))
    credentials = Credentials(inp.get("access", "AKID"), inp.get("secret", "secretkey"))
    check = check_presign if "presign" in inp else check_request
    sts, lines, url = check(inp, credentials)
    expected_sts = read(case, "string-to-sign")
    if expected_sts is None:
        return ["no string-to-sign file"]
    problems = []

    if read(case, "botocore-differs") is not None:
        # Documented difference: botocore must still sign what the case says it
        # does, and its signer must agree on the library's own string.
        if sts != read(case, "botocore-string-to-sign"):
            problems.append("botocore string-to-sign:\n%r" % sts)
        if expected_sts == sts:
            problems.append("expected a difference from botocore, found none")
        signer = DatelessHmacV1Auth(credentials)
        expected_auth = "Authorization: AWS %s:%s" % (credentials.access_key,
                                                      signer.sign_string(expected_sts))
        lines = [expected_auth if l.startswith("Authorization: ") else l for l in lines]
    elif sts != expected_sts:
        problems.append("string-to-sign:\n%r\nexpected:\n%r" % (sts, expected_sts))

    if lines is not None and "\n".join(lines) + "\n" != read(case, "headers"):
        problems.append("headers:\n%s" % "\n".join(lines))
    if url + "\n" != read(case, "uri"):
        problems.append("uri: %s" % url)
    return problems


def main():
    cases = sorted(d for d in os.listdir(HERE) if os.path.isfile(os.path.join(HERE, d, "input")))
    failed = 0
    for case in cases:
        problems = check_case(case)
        status = "FAIL" if problems else "ok"
        print("%-40s %s" % (case, status))
        for p in problems:
            print("    " + p.replace("\n", "\n    "))
        failed += bool(problems)
    print("%d cases, %d failed" % (len(cases), failed))
    return 1 if failed or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
