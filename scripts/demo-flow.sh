#!/usr/bin/env bash
# The main job through CryptoAPI, as a banking program does it: starts
# devsvc.exe with a fresh token, registers the provider, and runs signdemo.exe
# (new key set, key pair on the token, self-signed certificate written to the
# token, PKCS #7 signed transaction text, both SHA-256 unless --hash sha1).
# Then OpenSSL checks natively the message against the certificate read back
# from the token, its digest and the certificate's signature algorithm, and
# the certificate's self-signature. Needs a Wine session (scripts/session.sh).
# Arguments: the folder of the Windows programs, the output folder, and
# optionally --pin PIN: the PIN dialogs are answered with it and pictures of
# them saved (without it the user types the PIN); --hash sha256|sha1.
set -euo pipefail
bin=$1
out=$2
shift 2
pin=
hash=sha256
while [ $# -gt 0 ]; do
  case $1 in
    --pin) pin=${2:?--pin needs the PIN}; shift 2 ;;
    --hash)
      case ${2:-} in
        sha256|sha1) hash=$2; shift 2 ;;
        *) echo "--hash takes sha256 or sha1" >&2; exit 2 ;;
      esac ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
container=demo
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
windows_path() { echo "Z:${1//\//\\}"; }
tool() { wine "$bin/tokentool.exe" "$@"; }
say() { echo "== $*"; }

devsvc_pid=
registered=
stop_flow() {
  [ -z "$registered" ] || tool unregister >/dev/null || true
  if [ -n "$devsvc_pid" ]; then
    kill "$devsvc_pid" 2>/dev/null || true
    wait "$devsvc_pid" 2>/dev/null || true
  fi
}
trap stop_flow EXIT

say "device service with a fresh simulated token"
wine "$bin/devsvc.exe" --state "$(windows_path "$out/state")" --tokens 1 &
devsvc_pid=$!
for _ in $(seq 1 100); do
  wine "$bin/devsvc.exe" control list >/dev/null 2>&1 && break
  sleep 0.1
done

say "registering the provider"
tool register
registered=yes

# The bank's transaction text, in GBK as the provider reads it: four markers,
# then items of four quoted fields; items marked 1 are shown in the PIN dialog.
printf 'SH SN IN SI|"1";"收款人";"-";"张三";|"1";"金额";"-";"1200.00 CNY";|"0";"Memo";"-";"x";|' |
  iconv -f UTF-8 -t GBK > "$out/transaction.txt"

say "signdemo: CryptoAPI only"
demo=(wine "$bin/signdemo.exe" $container "$(windows_path "$out/transaction.txt")"
  "$(windows_path "$out")" --hash $hash)
if [ -n "$pin" ]; then
  echo "$pin" | "${demo[@]}" --answer-pin
  for picture in "$out"/pin-dialog-*.bmp; do
    convert "$picture" "${picture%.bmp}.png" && rm -f "$picture"
  done
  # One for the key pair, one for the message's two signing calls.
  dialogs=$(find "$out" -maxdepth 1 -name 'pin-dialog-*.png' | wc -l)
  [ "$dialogs" = 2 ] || { echo "expected 2 PIN dialogs, saw $dialogs" >&2; exit 1; }
else
  "${demo[@]}"
fi

say "the certificate read back from the token"
tool export-cert "$(tool containers | head -1 | tr -d '\r')" --out "$(windows_path "$out/token-certificate.pem")"

say "OpenSSL, natively"
openssl cms -verify -inform DER -in "$out/message.p7s" -CAfile "$out/token-certificate.pem" \
  -out "$out/verified-content.txt"
cmp "$out/verified-content.txt" "$out/transaction.txt"
echo "the signed content is the transaction text"
openssl cms -cmsout -print -inform DER -in "$out/message.p7s" |
  grep -A1 'digestAlgorithm:' | grep -q "algorithm: $hash " || {
  echo "the message's digest is not $hash" >&2
  exit 1
}
openssl x509 -in "$out/token-certificate.pem" -noout -text |
  grep -q "Signature Algorithm: ${hash}WithRSAEncryption" || {
  echo "the certificate is not signed with $hash" >&2
  exit 1
}
echo "message digest and certificate signature: $hash"
openssl x509 -in "$out/token-certificate.pem" -outform DER | cmp -s - "$out/certificate.der" || {
  echo "the token's certificate is not the one signdemo issued" >&2
  exit 1
}
openssl verify -CAfile "$out/token-certificate.pem" "$out/token-certificate.pem"

say "files"
echo "message:     $out/message.p7s"
echo "certificate: $out/token-certificate.pem"
for picture in "$out"/pin-dialog-*.png; do
  [ -e "$picture" ] && echo "PIN dialog:  $picture"
done
