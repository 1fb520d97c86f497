#!/usr/bin/env bash
# Prepares this machine for the build and the tests: installs the distribution
# packages that are missing (only those) and creates the private Wine prefixes
# of the tests: 32-bit in build/wineprefix, 64-bit (which runs 32-bit programs
# too) in build/wineprefix64. Quick when everything is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

native_packages=(cmake g++ googletest libgtest-dev libssl-dev libbenchmark-dev python3 wine wine64
                 g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix
                 binutils-mingw-w64-i686 mingw-w64-i686-dev
                 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
                 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev xvfb xauth
                 x11-apps imagemagick fonts-wqy-zenhei clang libclang-rt-dev llvm nsis
                 osslsigncode)
i386_packages=(wine32:i386)

missing=()
for p in "${native_packages[@]}" "${i386_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# make_prefix FOLDER win32|win64
make_prefix() {
  local prefix=$1 arch=$2
  [ ! -f "$prefix/system.reg" ] || return 0
  echo "setup: creating the ${arch#win}-bit Wine prefix $prefix"
  mkdir -p "$root/build"
  WINEPREFIX="$prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    DISPLAY= wineboot -i >/dev/null 2>&1
  # Wait for the boot's own wineserver to finish writing the registry, then
  # make the dialogs' font readable and let Wine draw captions itself.
  WINEPREFIX="$prefix" wineserver -w
  "$root/scripts/prefix-settings.sh" "$prefix"
}
make_prefix "$root/build/wineprefix" win32
make_prefix "$root/build/wineprefix64" win64
