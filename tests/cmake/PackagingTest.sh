#!/usr/bin/env bash
# Builds the Debian package from the build tree, unpacks it into a scratch root and runs
# the installed programs from there.
#   PackagingTest.sh CMAKE CPACK BUILD_DIR VERSION
set -euo pipefail
cmake=$1 cpack=$2 build=$3 version=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack could not build the package"
fi
package=$(echo "$scratch"/out/*.deb)
[ -f "$package" ] || fail "no single package in $scratch/out: $package"

field() { dpkg-deb --field "$package" "$1"; }
[ "$(field Package)" = updater ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), not $version"
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "no maintainer or description"
depends=$(field Depends)
for needed in libc6 pkexec; do
  echo "$depends" | tr ',' '\n' | awk '{ print $1 }' | grep -qx "$needed" || fail "Depends lacks $needed: $depends"
done

# Everything belongs to root and only root can change it (links aside: they have no rights).
dpkg-deb --contents "$package" |
  awk '$1 !~ /^l/ && ($2 != "root/root" || substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w") { bad = 1; print }
       END { exit bad }' || fail "entries others could change"

# Nor does a lax umask of whoever installs make a folder others could change.
(umask 002 && "$cmake" --install "$build" --prefix "$scratch/lax" >/dev/null) || fail "cmake --install failed"
lax=$(find "$scratch/lax" -type d -perm /022)
[ -z "$lax" ] || fail "folders others could change after an install under umask 002: $lax"

dpkg --extract "$package" "$scratch/root"
libexec=$scratch/root/usr/libexec/updater
expected="UpdaterHelper hdiutil installer open pkgbuild umount updater"
[ "$(ls "$libexec" | sort | xargs)" = "$expected" ] || fail "installed programs: $(ls "$libexec" | xargs)"
# The updater on the PATH is a link; what runs is the one beside its tools and helper.
[ "$(readlink -f "$scratch/root/usr/bin/updater")" = "$(readlink -f "$libexec/updater")" ] ||
  fail "usr/bin/updater does not lead to $libexec/updater"

# No display, no home: the installed programs answer on their own.
run() { env -i PATH=/usr/bin:/bin "$@"; }
output=$(run "$scratch/root/usr/bin/updater" --version) || fail "updater --version ended with status $?"
[ "$output" = "updater $version" ] || fail "updater --version printed '$output'"
for program in "$scratch/root/usr/bin/updater" "$libexec"/*; do
  name=$(basename "$program")
  help=$(run "$program" --help) || fail "$name --help ended with status $?"
  [[ "$help" == *"sage: $name "* ]] || fail "$name --help printed '$help'"
  [ "$(run "$program" --version)" = "$name $version" ] || fail "$name --version"
done
echo "package $(basename "$package") installs and runs"
