#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the fuzzers
# and the benchmarks use. Run as root; safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  qtbase5-dev libqt5sql5-sqlite libqt5sql5-odbc libssl-dev openssl
  unixodbc unixodbc-dev odbcinst tdsodbc
  # tests, fuzzers, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  clang-14 libclang-rt-14-dev
  python3 python3-aiosmtpd sqlite3 coreutils tzdata
  chromium
  # the tray controller: a real X tray (Xvfb + trayer), screen capture,
  # and one font family so screenshots match their references
  xvfb xauth trayer x11-utils xdotool imagemagick fonts-dejavu-core
)

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps.sh: packages ready"
