#!/bin/sh
# Builds the Debian package from a configured and built tree:
#
#     packaging/build-deb.sh BUILD_DIR [OUTPUT_DIR]
#
# The programs are installed (stripped, prefix /usr) into a staging tree
# below OUTPUT_DIR (default BUILD_DIR/deb), the control data and maintainer
# scripts are added and dpkg-deb packs it as root-owned files. Prints the
# path of the .deb. KILN_DEB_COMPRESSION picks dpkg-deb's compressor
# (default xz).
set -eu

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [OUTPUT_DIR]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out=${2:-$build/deb}
cache=$build/CMakeCache.txt
[ -f "$cache" ] || { echo "$0: $build is not a configured build tree" >&2; exit 1; }
command -v dpkg-deb >/dev/null || { echo "$0: dpkg-deb is needed" >&2; exit 1; }

# A cache entry of the build, e.g. KILN_SPOOL_DIR:PATH=/var/spool/Kilnserver.
setting() {
    value=$(sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1)
    [ -n "$value" ] || { echo "$0: $1 is not set in $cache" >&2; exit 1; }
    printf '%s\n' "$value"
}

version=$(setting CMAKE_PROJECT_VERSION)
arch=$(dpkg --print-architecture)
user=$(setting KILN_SERVER_USER)
group=$(setting KILN_SERVER_GROUP)
config_dir=$(setting KILN_CONFIG_DIR)
tools_dir=$(setting KILN_TOOLS_DIR)
sim_dir=$(setting KILN_SIM_DIR)
log_dir=$(setting KILN_LOG_DIR)
spool_dir=$(setting KILN_SPOOL_DIR)
projects_dir=$(setting KILN_PROJECTS_DIR)
export_dir=$(setting KILN_EXPORT_DIR)
http_dir=$(setting KILN_HTTP_DIR)
pid_file=$(setting KILN_PID_FILE)
state_dir=$(dirname "$tools_dir")

mkdir -p "$out"
work=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
stage=$work/root

DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    exit 1
}

fill() {
    sed -e "s|@VERSION@|$version|g" -e "s|@ARCH@|$arch|g" -e "s|@SIZE@|${size:-0}|g" \
        -e "s|@USER@|$user|g" -e "s|@GROUP@|$group|g" -e "s|@CONFIG_DIR@|$config_dir|g" \
        -e "s|@TOOLS_DIR@|$tools_dir|g" -e "s|@SIM_DIR@|$sim_dir|g" -e "s|@LOG_DIR@|$log_dir|g" \
        -e "s|@SPOOL_DIR@|$spool_dir|g" -e "s|@PROJECTS_DIR@|$projects_dir|g" \
        -e "s|@EXPORT_DIR@|$export_dir|g" -e "s|@HTTP_DIR@|$http_dir|g" \
        -e "s|@STATE_DIR@|$state_dir|g" -e "s|@PID_FILE@|$pid_file|g" "$1" >"$2"
}

size=$(du -sk "$stage" | cut -f 1)
mkdir "$stage/DEBIAN"
fill "$here/debian/control.in" "$stage/DEBIAN/control"
fill "$here/debian/conffiles.in" "$stage/DEBIAN/conffiles"
cp "$here/debian/triggers" "$stage/DEBIAN/triggers"
for script in postinst prerm postrm; do
    fill "$here/debian/$script.in" "$stage/DEBIAN/$script"
    chmod 0755 "$stage/DEBIAN/$script"
done
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/triggers"
# Every conffile must be in the tree.
while read -r conffile; do
    [ -f "$stage$conffile" ] || { echo "$0: conffile $conffile is not installed" >&2; exit 1; }
done <"$stage/DEBIAN/conffiles"

deb=$out/kilnserver_${version}_${arch}.deb
dpkg-deb --root-owner-group -Z"${KILN_DEB_COMPRESSION:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
