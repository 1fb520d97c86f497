#!/usr/bin/env bash
# The PKCS #7 message that a silent context signed through crypt32 (written by
# the advapi32 e2e program), checked natively by OpenSSL against its signer's
# self-signed certificate: the signature verifies over the transaction text.
# Argument: the artifacts folder.
set -euo pipefail
dir=$1
openssl x509 -inform DER -in "$dir/silent_signer.der" -out "$dir/silent_signer.pem"
openssl cms -verify -inform DER -in "$dir/silent_message.p7s" -CAfile "$dir/silent_signer.pem" \
  -out "$dir/silent_content.txt"
expected='SH SN IN SI|"1";"Payee";"-";"Shop";|"0";"Memo";"-";"x";|"1";"Amount";"-";"100.00";|'
[ "$(cat "$dir/silent_content.txt")" = "$expected" ] || {
  echo "the signed content is not the transaction text" >&2
  exit 1
}
echo "OpenSSL accepts the silent context's message"
