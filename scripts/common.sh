# SPDX-FileCopyrightText: The kelvaron_info authors
# SPDX-License-Identifier: MIT
# Shared by the scripts: installing what is missing and building.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_PACKAGES=(cmake g++ make pkg-config libglib2.0-dev)
# The static archives that KELVARON_LINK=glib-static and static link: GLib's
# comes with libglib2.0-dev, its dependency's and the C library's here.
STATIC_LINK_PACKAGES=(libpcre2-dev libc6-dev)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "need root (or sudo) to run: $*" >&2
    return 1
  fi
}

package_missing() {
  ! dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'
}

apt_updated=
# Another install (a second run of these scripts, say) holds the package
# manager's lock for a while: wait for it rather than fail.
APT_GET=(apt-get -o DPkg::Lock::Timeout=600)
# Installs whichever of the named Debian packages are not installed yet.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    package_missing "$package" && missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  if [ -z "$apt_updated" ]; then
    as_root "${APT_GET[@]}" update -q >&2 || return 1
    apt_updated=1
  fi
  # Services that come with a package (node_exporter) must not start: the
  # tests start what they need, on 127.0.0.1.
  local policy=/usr/sbin/policy-rc.d added= status=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null &&
      as_root chmod 755 "$policy" && added=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive \
    "${APT_GET[@]}" install -y -q --no-install-recommends "${missing[@]}" >&2 ||
    status=$?
  [ -n "$added" ] && as_root rm -f "$policy"
  return $status
}

# Runs a command quietly; shows its output only if it fails. The status is
# kept rather than left to set -e, which would end the script before the
# output is shown and the log removed.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ $status -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return $status
}

# configure_and_build BUILD_DIR [CMAKE ARGS...]
configure_and_build() {
  local dir=$1
  shift
  quietly cmake -S "$ROOT" -B "$dir" "$@" &&
    quietly cmake --build "$dir" --parallel "$(nproc)"
}

ARM_TOOLCHAIN=$ROOT/cmake/arm-linux-gnueabihf.cmake
# Installs the armhf cross compiler (which brings the C library's static
# archives), GLib, its dependency's static archive and qemu-user (adding the
# armhf architecture first), plus any further armhf packages named.
ensure_arm_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf && apt_updated= || return 1
  fi
  ensure_packages g++-arm-linux-gnueabihf qemu-user libglib2.0-dev:armhf \
    libpcre2-dev:armhf "$@"
}
