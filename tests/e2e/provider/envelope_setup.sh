#!/usr/bin/env bash
# Envelopes made natively by OpenSSL for the advapi32 e2e program: an RSA
# exchange key of 1024 bits with a self-signed certificate (no CA), the key
# as a PRIVATEKEYBLOB for the program to put on the token, and the text
# enveloped to that certificate once per content cipher (AES-256, AES-192,
# AES-128, triple DES), with the IV of the triple DES envelope beside it.
# Argument: the envelope folder the program reads.
set -euo pipefail
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:1024 -nodes -keyout exchange.key -subj '/CN=Token exchange key' \
  -days 2 -out exchange.pem 2>/dev/null
openssl rsa -in exchange.key -outform MSBLOB -out exchange.blob 2>/dev/null
# Several blocks of either cipher, and a last one that is not full.
printf 'Envelope for the token: Payee:Shop|Amount:100.00|Ref:2027-0001|' > content.txt
for cipher in aes256 aes192 aes128 des3; do
  openssl cms -encrypt -binary -$cipher -in content.txt -outform DER -out $cipher.p7m exchange.pem
done
openssl asn1parse -inform DER -in des3.p7m |
  awk '/:des-ede3-cbc/ { getline; sub(/.*HEX DUMP\]:/, ""); print }' |
  perl -ne 'chomp; print pack("H*", $_)' > des3.iv
[ "$(stat -c %s des3.iv)" = 8 ] || { echo "no IV found in the triple DES envelope" >&2; exit 1; }
echo "envelopes for the token's exchange key in $dir"
