#!/usr/bin/env bash
# Installs the build dependencies that are missing, with apt-get (Debian 12).
set -euo pipefail

# acl: setfacl, with which the file-replacement tests give files an ACL.
packages=(cmake make gcc g++ pkg-config libglib2.0-dev libgtest-dev libbenchmark-dev acl "$@")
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
