#!/usr/bin/env bash
# `make run`: serves the sample licenses from a git-ignored ./licenses on port 8848.
# The samples are copied only on the first run, so edits to ./licenses are kept.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/calvorent-license-server}
if [ ! -d licenses ]; then
  mkdir -p licenses
  cp examples/licenses/*.lic licenses/
  echo "make run: copied the sample licenses into ./licenses"
fi
exec "$exe" serve --licenses ./licenses --addr :8848
