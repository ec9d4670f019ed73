#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the server needs.
# Idempotent: only missing packages are installed, so a second run takes a moment.
#   install-deps.sh           the Linux build
#   install-deps.sh bench     also what `make bench` drives the server with
#   install-deps.sh windows   also the Windows cross build: MinGW-w64, Wine, and zip
#                             for the Windows zip
#   install-deps.sh package   also what `make package` and its test use: dpkg-deb,
#                             lintian, systemd-analyze (from systemd), setpriv, zip
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang clang-tidy-14 libclang-rt-14-dev python3 curl
  prometheus
  postgresql libpq-dev
  chromium
)
# The dashboard's browser test runs on Node; a Node already on the machine is kept.
if [ "${1:-}" = bench ]; then packages+=(wrk nginx-light); fi
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi
if [ "${1:-}" = package ]; then packages+=(dpkg-dev lintian systemd util-linux zip); fi
if [ "${1:-}" = "windows" ]; then
  # GoogleTest for the Windows build comes from the googletest sources above.
  packages+=(g++-mingw-w64-x86-64-posix wine64 zip)
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
