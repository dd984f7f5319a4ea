#!/usr/bin/env bash
# Installs every Debian 12 package that the build, the tests, the fuzzers
# and the benchmarks use. Run as root; safe to run again.
#   install-deps.sh --missing   lists the packages not installed yet, one a
#                               line (nothing when all are); needs no root
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache lld
  qtbase5-dev libqt5sql5-sqlite libsqlite3-dev libqt5sql5-odbc libssl-dev openssl
  unixodbc unixodbc-dev odbcinst tdsodbc
  # tests, fuzzers, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-aiosmtpd sqlite3 coreutils tzdata
  # a real cleaner of the temporary folder for the settings tests (systemd-tmpfiles)
  systemd
  # web server tests and benchmark (curl as a client, wrk and civetweb as the reference)
  curl wrk civetweb
  # the web client: its build check (node) and the browser test
  nodejs chromium chromium-driver python3-selenium
  # the tray controller: a real X tray (Xvfb + trayer), screen capture,
  # and one font family so screenshots match their references
  xvfb xauth trayer x11-utils xdotool imagemagick fonts-dejavu-core
)

if [ "${1:-}" = "--missing" ]; then
  { dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true; } |
    awk -v wanted="${packages[*]}" '
      $2 == "ii" { installed[$1] = 1 }
      END { n = split(wanted, list, " "); for (i = 1; i <= n; ++i) if (!(list[i] in installed)) print list[i] }'
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root (apt-get needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Two of these started together (two test runs) take turns instead of one
# failing on apt's lock; apt itself waits for another program's lock.
mkdir -p /run/lock
exec 9>/run/lock/quorvel-install-deps.lock
flock 9
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
echo "install-deps.sh: packages ready"
