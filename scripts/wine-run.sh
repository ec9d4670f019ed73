#!/usr/bin/env bash
# Runs a Windows program of the cross build under Wine with a private prefix:
#   wine-run.sh PREFIX_DIR PROGRAM.exe [ARGS...]
#   wine-run.sh PREFIX_DIR --init    creates the prefix (done on first use anyway)
#   wine-run.sh PREFIX_DIR --stop    ends that prefix's wineserver
#   wine-run.sh PREFIX_DIR --persist keeps that prefix's wineserver, and with it the
#                                    services it started, running until --stop (Wine
#                                    otherwise ends services with the last program)
# Wine's own diagnostics are silenced.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts while the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ -z "$wine" ]; then
  echo "wine-run: Wine is not installed (run: bash scripts/install-deps.sh windows)" >&2
  exit 127
fi
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

if [ "${1:-}" = "--stop" ]; then
  "$wineserver" -k >/dev/null 2>&1 || true
  exit 0
fi
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
fi
if [ "${1:-}" = "--init" ]; then
  exit 0
fi
if [ "${1:-}" = "--persist" ]; then
  # A server of an earlier program may still be winding down: let it end first.
  "$wineserver" -w </dev/null >/dev/null 2>&1 || true
  "$wineserver" -p </dev/null >/dev/null 2>&1
  # The first program starts Wine's own services; started here, they hold none of a
  # later caller's output pipes open.
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  exit 0
fi
exec "$wine" "$@"
