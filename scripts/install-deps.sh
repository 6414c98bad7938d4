#!/usr/bin/env bash
# Installs the build dependencies that are missing, with apt-get (Debian 12).
#   scripts/install-deps.sh [PACKAGE...]   everything the builds and checks use
#                                          (and the packages named)
#   scripts/install-deps.sh --library      only what the library and the
#                                          example need
set -euo pipefail

library=(cmake make gcc g++ pkg-config libglib2.0-dev)
# Tests and benchmarks; meson and ninja for the Meson consumer check, python3
# for the README snippet check, gtk-doc with GLib's reference for the docs;
# acl for setfacl, with which the file-replacement tests give files an ACL;
# xfsprogs for the power-cut test's second file system; abigail-tools for
# the ABI check.
checks=(libgtest-dev libbenchmark-dev meson ninja-build python3 gtk-doc-tools libglib2.0-doc acl
        xfsprogs abigail-tools)
if [ "${1:-}" = --library ]; then
  shift
  packages=("${library[@]}" "$@")
else
  packages=("${library[@]}" "${checks[@]}" "$@")
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing missing packages: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
