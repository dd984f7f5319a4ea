#!/usr/bin/env bash
# Builds the Release server and controller and runs the server in the
# console (`QuorvelServer -e`) on the embedded SQLite database, with its data
# folder in run/QuorvelServer/ of the checkout. Ctrl-C stops it cleanly.
#
#   run-server.sh [--web-port N] [--device-port N] [--no-build] [--no-start]
#
# Ports: --web-port / QV_WEB_PORT and --device-port / QV_DEVICE_PORT are
# written to the settings file ("webServerPort", "devicePort") on every run;
# a port not given keeps the file's value (first run: web 8080, device 26001).
# Packages are installed (as root) only when some are missing; QV_SKIP_DEPS=1
# skips the check. --no-build / QV_SKIP_BUILD=1 uses the programs as built.
# --no-start / QV_NO_START=1 prepares everything, prints the command that
# would run and ends. QV_RUN_DIR chooses another folder than run/.
set -euo pipefail
source "$(dirname "$0")/run-common.sh"

usage() {
  echo "usage: $(basename "$0") [--web-port N] [--device-port N] [--no-build] [--no-start]" >&2
  exit 2
}

web_port="${QV_WEB_PORT:-}"
device_port="${QV_DEVICE_PORT:-}"
no_start="${QV_NO_START:-0}"
while [ $# -gt 0 ]; do
  case "$1" in
    --web-port) [ $# -ge 2 ] || usage; web_port="$2"; shift 2 ;;
    --web-port=*) web_port="${1#*=}"; shift ;;
    --device-port) [ $# -ge 2 ] || usage; device_port="$2"; shift 2 ;;
    --device-port=*) device_port="${1#*=}"; shift ;;
    --no-build) qv_skip_build=1; shift ;;
    --no-start) no_start=1; shift ;;
    -h|--help) usage ;;
    *) echo "$(basename "$0"): unknown argument '$1'" >&2; usage ;;
  esac
done
[ -z "$web_port" ] || qv_check_port "web port" "$web_port"
[ -z "$device_port" ] || qv_check_port "device port" "$device_port"

qv_ensure_packages
qv_build_targets QuorvelServer QuorvelServerController

qv_export_data_folder
# The server's own default web port (80) needs root; the checkout's server
# takes 8080 unless told otherwise.
if [ -z "$web_port" ] && [ -z "$(qv_ini_get webServerPort)" ]; then
  web_port=8080
fi
[ -z "$web_port" ] || qv_ini_set webServerPort "$((10#$web_port))"
[ -z "$device_port" ] || qv_ini_set devicePort "$((10#$device_port))"

server=("$qv_build/bin/QuorvelServer" -e)
shown_device_port="$(qv_ini_get devicePort)"
echo "$(basename "$0"): data folder $PROGRAMDATA/QuorvelServer, web client http://localhost:$(qv_ini_get webServerPort)/," \
     "device port ${shown_device_port:-26001}"
if [ "$no_start" = 1 ]; then
  echo "PROGRAMDATA=$PROGRAMDATA QUORVEL_KEY_FILE=$QUORVEL_KEY_FILE ${server[*]}"
  exit 0
fi
exec "${server[@]}"
