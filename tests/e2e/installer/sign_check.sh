#!/usr/bin/env bash
# Authenticode signing as the win build does it with a caller's certificate
# (scripts/sign.sh): a code-signing certificate made here, copies of the
# module, the programs and the installer signed with it and verified by
# osslsigncode against that certificate; a wrong password signs nothing.
# Arguments: the folder of the Windows programs, a work folder.
set -euo pipefail
bin=$1
work=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.pem -days 2 \
  -subj '/CN=velcsp test signer' -addext 'extendedKeyUsage=codeSigning' 2>/dev/null
printf 'test password' > password
openssl pkcs12 -export -in signer.pem -inkey signer.key -out signer.p12 -passout file:password
programs=(velcsp.dll devsvc.exe tokentool.exe velcsp-setup.exe)
for program in "${programs[@]}"; do cp "$bin/$program" .; done
cp velcsp.dll unsigned.dll
osslsigncode verify -CAfile signer.pem -in unsigned.dll >/dev/null 2>&1 &&
  fail "an unsigned module verifies"

printf 'wrong' > wrong
cp velcsp.dll refused.dll
if bash "$root/scripts/sign.sh" signer.p12 wrong - refused.dll 2>/dev/null; then
  fail "a wrong password signed"
fi
cmp -s refused.dll unsigned.dll || fail "a refused signing changed the file"

bash "$root/scripts/sign.sh" signer.p12 password - "${programs[@]}"
for program in "${programs[@]}"; do
  osslsigncode verify -CAfile signer.pem -in "$program" > "$program.verify" 2>&1 ||
    fail "$program does not verify: $(tail -5 "$program.verify")"
  grep -q 'CN=velcsp test signer' "$program.verify" || fail "$program names another signer"
done
# Signed again (a rebuilt tree): the signature is replaced, not added.
bash "$root/scripts/sign.sh" signer.p12 password - velcsp.dll
osslsigncode verify -CAfile signer.pem -in velcsp.dll | grep -q 'Number of verified signatures: 1' ||
  fail "signing twice left more than one signature"
echo "the module, the programs and the installer carry verified signatures"
