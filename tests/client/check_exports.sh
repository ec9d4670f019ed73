#!/bin/sh
# Fails when the shared library defines a dynamic symbol outside the calvorent_ prefix
# (a Boost, OpenSSL or C++ runtime symbol leaking into the host program).
set -eu
lib="$1"
syms=$(nm -D --defined-only "$lib" | awk '{print $NF}')
[ -n "$syms" ] || { echo "no exported symbols in $lib"; exit 1; }
echo "$syms" | grep -q '^calvorent_checkout$' || { echo "calvorent_checkout is not exported"; exit 1; }
bad=$(echo "$syms" | grep -v '^calvorent_' || true)
if [ -n "$bad" ]; then
  echo "symbols outside calvorent_ exported by $lib:"
  echo "$bad"
  exit 1
fi
echo "exports: $(echo "$syms" | wc -l) symbols, all calvorent_"
