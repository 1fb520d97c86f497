#!/usr/bin/env bash
# The SHA-256 message and certificate the advapi32 e2e program made through
# crypt32, judged natively by OpenSSL: the certificate is signed with
# sha256WithRSAEncryption and its self-signature verifies; the message's
# digest is SHA-256 and its signature verifies over the transaction text.
# Argument: the artifacts folder.
set -euo pipefail
dir=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
openssl x509 -inform DER -in "$dir/sha256_signer.der" -out "$dir/sha256_signer.pem"
openssl x509 -in "$dir/sha256_signer.pem" -noout -text |
  grep -q 'Signature Algorithm: sha256WithRSAEncryption' || fail "the certificate is not signed with SHA-256"
openssl verify -CAfile "$dir/sha256_signer.pem" "$dir/sha256_signer.pem"
openssl cms -cmsout -print -inform DER -in "$dir/sha256_message.p7s" |
  grep -A1 'digestAlgorithm:' | grep -q 'algorithm: sha256' || fail "the message's digest is not SHA-256"
openssl cms -verify -binary -inform DER -in "$dir/sha256_message.p7s" -CAfile "$dir/sha256_signer.pem" \
  -out "$dir/sha256_content.txt"
expected='SH SN IN SI|"1";"Payee";"-";"Shop";|"0";"Memo";"-";"x";|"1";"Amount";"-";"100.00";|'
[ "$(cat "$dir/sha256_content.txt")" = "$expected" ] || fail "the signed content is not the transaction text"
echo "OpenSSL accepts the SHA-256 certificate and message"
