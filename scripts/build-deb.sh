#!/usr/bin/env bash
# Builds the Debian package of the server from a built executable:
#   build-deb.sh EXECUTABLE OUTDIR [VERSION]
# VERSION defaults to what `EXECUTABLE version` prints. Writes
# OUTDIR/calvorent-license-server_<version>_amd64.deb and prints its path.
set -euo pipefail

exe=$1
outdir=$2
here=$(cd "$(dirname "$0")/.." && pwd)
src=$here/packaging/debian
version=${3:-$("$exe" version)}
name=calvorent-license-server

case $version in
  '' | *[!0-9A-Za-z.+~-]*) echo "build-deb: unusable version '$version'" >&2; exit 1 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/$name

install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/lib/systemd/system" \
  "$root/etc/default" "$doc" "$root/usr/share/man/man1" "$root/usr/share/lintian/overrides"
install -m 0755 "$exe" "$root/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$name"
install -m 0644 "$src/$name.service" "$root/lib/systemd/system/$name.service"
install -m 0644 "$src/$name.default" "$root/etc/default/$name"
install -m 0644 "$src/copyright" "$doc/copyright"
install -m 0644 "$src/lintian-overrides" "$root/usr/share/lintian/overrides/$name"
install -m 0644 "$here/README.md" "$doc/README.md"
# The packaging time stands in the changelog: the package holds no other date.
sed -e "s/@VERSION@/$version/g" -e "s/@DATE@/$(date -R)/" "$src/changelog.in" |
  gzip -9n >"$doc/changelog.gz"
gzip -9n <"$src/$name.1" >"$root/usr/share/man/man1/$name.1.gz"
chmod 0644 "$doc/changelog.gz" "$root/usr/share/man/man1/$name.1.gz"

for script in postinst prerm postrm; do
  install -m 0755 "$src/$script" "$root/DEBIAN/$script"
done
echo "/etc/default/$name" >"$root/DEBIAN/conffiles"

# The shared libraries the executable needs, as dpkg-shlibdeps reads them from the
# installed packages (it wants a debian/control beside it).
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$name" "$name" >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$root/usr/bin/$name" | sed -n 's/^shlibs:Depends=//p')

size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$src/control.in" >"$root/DEBIAN/control"
(cd "$root" && find . -type f ! -path './DEBIAN/*' ! -path './etc/*' -printf '%P\0' |
  sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

mkdir -p "$outdir"
deb=$outdir/${name}_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
