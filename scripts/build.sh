#!/usr/bin/env bash
# Configures and builds the configurations named (host, win, win64, fuzz,
# fuzz-pattern; all by default) into build/NAME. The build output goes to a
# log beside each tree; warnings and failures are shown. win64 takes the
# 32-bit programs it ships and runs beside its own from build/win: win is
# built first when both are named.
# The win build Authenticode-signs the module, the programs and the installer
# when the caller gives a certificate: VELCSP_SIGN_PKCS12 (a PKCS #12 file),
# VELCSP_SIGN_PASSWORD_FILE (its password; an empty file for none) and,
# optionally, VELCSP_SIGN_TIMESTAMP_URL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

build_tree() {
  local name=$1; shift
  local log="$root/build/$name-build.log"
  mkdir -p "$root/build"
  if ! { cmake -S "$root" -B "$root/build/$name" "$@" &&
         cmake --build "$root/build/$name" -j "$jobs"; } >"$log" 2>&1; then
    cat "$log"
    echo "build of $name failed" >&2
    return 1
  fi
  grep -E 'warning:' "$log" || true
}

for tree in "${@:-host win win64 fuzz fuzz-pattern}"; do
  for name in $tree; do
    case $name in
      host) build_tree host -DCMAKE_BUILD_TYPE=Debug ;;
      win|win64)
        toolchain=mingw-i686
        [ "$name" = win ] || toolchain=mingw-x86_64
        build_tree "$name" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" \
          -DVELCSP_SIGN_PKCS12="${VELCSP_SIGN_PKCS12:-}" \
          -DVELCSP_SIGN_PASSWORD_FILE="${VELCSP_SIGN_PASSWORD_FILE:-}" \
          -DVELCSP_SIGN_TIMESTAMP_URL="${VELCSP_SIGN_TIMESTAMP_URL:-}" ;;
      fuzz|fuzz-pattern)
        pattern=OFF
        [ "$name" = fuzz ] || pattern=ON
        build_tree "$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
          -DCMAKE_CXX_COMPILER=clang++ -DVELCSP_FUZZ=ON -DVELCSP_FUZZ_PATTERN=$pattern ;;
      *) echo "unknown configuration: $name" >&2; exit 2 ;;
    esac
  done
done
