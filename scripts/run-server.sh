#!/usr/bin/env bash
# Builds a Release server and runs it in the console (`QuorvelServer -e`) on
# the embedded SQLite database, with its data folder in run/ of the checkout.
# Ctrl-C stops it cleanly. Run as root on a fresh Debian 12 machine (the
# package step needs it); QV_SKIP_DEPS=1 skips that step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ "${QV_SKIP_DEPS:-0}" != 1 ]; then
  "$root/scripts/install-deps.sh"
fi

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target QuorvelServer

export PROGRAMDATA="$root/run"
export QUORVEL_KEY_FILE="$root/run/machine.key"
ini="$PROGRAMDATA/QuorvelServer/QuorvelServer.ini"
if [ ! -f "$ini" ]; then
  # First run: an unprivileged web port; the server writes every other default.
  mkdir -p "$(dirname "$ini")"
  printf '[General]\nwebServerPort=%s\n' "${QV_WEB_PORT:-8080}" > "$ini"
fi
exec "$build/bin/QuorvelServer" -e
