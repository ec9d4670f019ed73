#!/usr/bin/env bash
# Builds the Windows zip from the cross-built executable:
#   build-windows-zip.sh EXECUTABLE OUTDIR [VERSION]
# VERSION defaults to the program's own. Writes
# OUTDIR/calvorent-license-server_<version>_windows-x64.zip (the executable, the sample
# licenses in licenses\ and README.txt with Windows line ends) and prints its path.
set -euo pipefail

exe=$1
outdir=$2
here=$(cd "$(dirname "$0")/.." && pwd)
version=${3:-$(sed -n 's/.*kServerVersion = "\([^"]*\)".*/\1/p' "$here/src/api/server.hpp")}
name=calvorent-license-server

case $version in
  '' | *[!0-9A-Za-z.+~-]*) echo "build-windows-zip: unusable version '$version'" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=${name}_${version}_windows-x64
dir=$work/$top
mkdir -p "$dir/licenses"
install -m 0755 "$exe" "$dir/$name.exe"
install -m 0644 "$here"/examples/licenses/*.lic "$dir/licenses/"
sed 's/$/\r/' "$here/packaging/windows/README.txt" >"$dir/README.txt"

mkdir -p "$outdir"
zip_path=$(cd "$outdir" && pwd)/$top.zip
rm -f "$zip_path"
(cd "$work" && zip -q -X -r "$zip_path" "$top")
echo "$zip_path"
