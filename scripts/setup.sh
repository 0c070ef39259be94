#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and updates the package lists
# only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev clang-format clang-tidy
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libqt6test6 fonts-dejavu-core
  libssl-dev zlib1g-dev nlohmann-json3-dev
  rsync rhash cksfv coreutils procps psmisc
  xvfb xauth imagemagick time locales
  groff-base man-db bash-completion dpkg-dev lintian desktop-file-utils gettext
  haproxy
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine wine64 libz-mingw-w64-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so the tests can show that size texts keep
# their point whatever the user's locale says; and an English one, in which
# the program speaks English.
for loc in ru_RU en_US; do
  if ! locale -a 2>/dev/null | grep -qi "^$loc\.utf-\?8$"; then
    echo "setup: generating $loc.UTF-8"
    if [ "$(id -u)" -ne 0 ]; then sudo localedef -i "$loc" -f UTF-8 "$loc.UTF-8"; else localedef -i "$loc" -f UTF-8 "$loc.UTF-8"; fi
  fi
done
