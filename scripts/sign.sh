#!/usr/bin/env bash
# Authenticode-signs Windows programs in place with the caller's certificate:
#   scripts/sign.sh PKCS12 PASSWORD_FILE [TIMESTAMP_URL] FILE...
# PKCS12 holds the code-signing certificate (with its chain) and its key;
# PASSWORD_FILE holds its password (an empty file for none), so that the
# password never stands on a command line. TIMESTAMP_URL is optional ("-"
# for none): with it the signature outlives the certificate. A signature the
# file already carries is replaced.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 PKCS12 PASSWORD_FILE TIMESTAMP_URL|- FILE..." >&2; exit 2; }
pkcs12=$1 password_file=$2 timestamp=$3
shift 3
[ -r "$pkcs12" ] || { echo "sign: cannot read $pkcs12" >&2; exit 1; }
[ -r "$password_file" ] || { echo "sign: cannot read $password_file" >&2; exit 1; }
stamp=()
[ "$timestamp" = - ] || stamp=(-ts "$timestamp")
signed=
trap 'rm -f "$signed"' EXIT
for file in "$@"; do
  signed="$file.signed.$$"
  osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 \
    -n "velcsp token provider" "${stamp[@]}" -in "$file" -out "$signed" >/dev/null
  mv -f "$signed" "$file"
done
