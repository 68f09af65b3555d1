#!/usr/bin/env bash
# Makes a fresh test CA and a server certificate signed by it, in the given directory:
#   ca.pem (the bundle clients trust), ca.key, server.pem, server.key.
# The server certificate names 127.0.0.1, ::1 and localhost, plus any further DNS names
# given after the directory (bucket.localhost for virtual-host style requests: clients
# refuse a wildcard directly under a one-label domain such as *.localhost).
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: mkca.sh DIR [DNS-NAME...]" >&2
  exit 2
fi
dir=$1
shift
mkdir -p "$dir"
cd "$dir"

san="IP:127.0.0.1,IP:::1,DNS:localhost"
for name in "$@"; do
  san="$san,DNS:$name"
done

quiet() { "$@" 2>openssl.err || { cat openssl.err >&2; exit 1; }; }

quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca.key -out ca.pem -days 30 -subj "/CN=tolvane test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"

quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=127.0.0.1"

cat >server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT

quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 30 -extfile server.ext

rm -f server.csr server.ext ca.srl openssl.err
