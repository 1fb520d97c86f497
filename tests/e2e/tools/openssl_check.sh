#!/usr/bin/env bash
# What tokentool.exe exports, checked natively by OpenSSL: the public key in
# PEM and DER, signatures with every hash in every output form (also of UTF-8
# text sent as GBK), and a certificate for the token's key written to the
# token and read back.
# Arguments: the folder of the Windows programs, a work folder.
set -euo pipefail
bin=$1
work=$2
pin=123456
rm -rf "$work"
mkdir -p "$work"
cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
windows_path() { local path; path=$(realpath -m "$1"); echo "Z:${path//\//\\}"; }
tool() { wine "$bin/tokentool.exe" "$@"; }
pin_tool() { echo "$pin" | tool "$@" --pin-stdin; }
unhex() { perl -0777 -ne 's/\s//g; print pack("H*", $_)'; }

devsvc_pid=
stop_service() {
  if [ -n "$devsvc_pid" ]; then
    kill "$devsvc_pid" 2>/dev/null || true
    wait "$devsvc_pid" 2>/dev/null || true
  fi
}
trap stop_service EXIT
wine "$bin/devsvc.exe" --state "$(windows_path state)" --tokens 1 &
devsvc_pid=$!
for _ in $(seq 1 100); do
  wine "$bin/devsvc.exe" control list >/dev/null 2>&1 && break
  sleep 0.1
done

tool create-container c
pin_tool genkey c
tool export-pubkey c --out "$(windows_path pub.pem)"
tool export-pubkey c --format der --out "$(windows_path pub.der)"
openssl pkey -pubin -in pub.pem -noout -text | grep -q 'Public-Key: (1024 bit)' ||
  fail "the PEM public key is not a 1024-bit RSA key"
openssl pkey -pubin -in pub.pem -outform DER | cmp -s - pub.der ||
  fail "the DER public key is not the PEM one"

printf 'Payee:ACME Ltd|Amount:1200.00 EUR' > text.txt
for hash in sha1 sha256 sha384 sha512 md5; do
  for format in bin hex base64; do
    pin_tool sign c --in "$(windows_path text.txt)" --hash $hash --format $format \
      --out "$(windows_path sig.$format)"
  done
  openssl dgst -$hash -verify pub.pem -signature sig.bin text.txt >/dev/null ||
    fail "OpenSSL refuses the $hash signature"
  unhex < sig.hex | cmp -s - sig.bin || fail "the hex $hash signature differs"
  base64 -d sig.base64 | cmp -s - sig.bin || fail "the base64 $hash signature differs"
done
# Standard input as the data, standard output as the signature.
tool sign c --in - --format bin --pin-stdin < /dev/null >/dev/null 2>&1 &&
  fail "--in - with --pin-stdin was accepted"

# UTF-8 text converted to GBK before hashing: the GBK bytes verify.
printf 'Payee:张三|Amount:1.00 元' > utf8.txt
iconv -f UTF-8 -t GBK utf8.txt > gbk.txt
pin_tool sign c --in "$(windows_path utf8.txt)" --encoding utf8 --format bin \
  --out "$(windows_path utf8.sig)" 2> utf8.err
grep -q 'converted from UTF-8' utf8.err || fail "the tool did not say what it sent"
openssl dgst -sha1 -verify pub.pem -signature utf8.sig gbk.txt >/dev/null ||
  fail "the signature is not over the GBK text"

# A certificate for the token's key, issued by a CA of OpenSSL's own.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj '/CN=Test CA' -days 2 \
  -out ca.pem 2>/dev/null
openssl x509 -new -subj '/CN=Token holder' -force_pubkey pub.pem -CA ca.pem -CAkey ca.key \
  -days 2 -out holder.pem
pin_tool import-cert c "$(windows_path holder.pem)" 2> import.err
grep -q warning import.err && fail "a matching certificate drew a warning: $(cat import.err)"
tool export-cert c --format der --out "$(windows_path back.der)"
openssl x509 -in holder.pem -outform DER | cmp -s - back.der || fail "the DER certificate differs"
tool export-cert c --out "$(windows_path back.pem)"
openssl verify -CAfile ca.pem back.pem >/dev/null || fail "the exported certificate does not verify"
[ "$(openssl x509 -in back.pem -noout -pubkey)" = "$(cat pub.pem)" ] ||
  fail "the certificate's key is not the exported public key"

# A certificate of another key is refused (exit code 11), and written with
# a warning only with --force.
openssl x509 -in ca.pem -outform DER -out ca.der
status=0
pin_tool import-cert c "$(windows_path ca.der)" 2> foreign.err || status=$?
[ "$status" -eq 11 ] || fail "a foreign key's certificate gave exit code $status: $(cat foreign.err)"
grep -q "the certificate's key is not the container's signature key (--force" foreign.err ||
  fail "the refusal does not name the foreign key: $(cat foreign.err)"
tool export-cert c --format der --out "$(windows_path kept.der)"
cmp -s kept.der back.der || fail "the refused certificate replaced the token's"
pin_tool import-cert c "$(windows_path ca.der)" --force 2> forced.err
grep -q "warning: the certificate's key is not the container's signature key" forced.err ||
  fail "no warning for a foreign key written with --force: $(cat forced.err)"
tool export-cert c --format der | cmp -s - ca.der || fail "the forced certificate was not written"
echo "OpenSSL accepts what the tool exports"
