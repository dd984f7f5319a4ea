#!/usr/bin/env bash
# Connects simulated testing devices (tools/simdevice) to the server that
# scripts/run-server.sh runs, as a demonstration: each device brings a dozen
# tests with photos, two of them over the limit, and one more test arrives
# every 20 seconds. Ctrl-C disconnects them.
#
#   run-devices.sh [--count N] [--device-port N] [--host HOST] [--serial FIRST] [--no-build]
#
# --count (default 5) devices with serials from --serial (default 10000001);
# the device port is --device-port / QV_DEVICE_PORT, else the settings
# file's "devicePort" (default 26001). --no-build / QV_SKIP_BUILD=1 and
# QV_SKIP_DEPS=1, QV_RUN_DIR as for run-server.sh.
set -euo pipefail
source "$(dirname "$0")/run-common.sh"

usage() {
  echo "usage: $(basename "$0") [--count N] [--device-port N] [--host HOST] [--serial FIRST] [--no-build]" >&2
  exit 2
}

count=5
host=127.0.0.1
serial=10000001
device_port="${QV_DEVICE_PORT:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --count) [ $# -ge 2 ] || usage; count="$2"; shift 2 ;;
    --device-port) [ $# -ge 2 ] || usage; device_port="$2"; shift 2 ;;
    --host) [ $# -ge 2 ] || usage; host="$2"; shift 2 ;;
    --serial) [ $# -ge 2 ] || usage; serial="$2"; shift 2 ;;
    --no-build) qv_skip_build=1; shift ;;
    -h|--help) usage ;;
    *) echo "$(basename "$0"): unknown argument '$1'" >&2; usage ;;
  esac
done
[[ "$count" =~ ^[1-9][0-9]{0,4}$ ]] || qv_die "--count must be a number from 1, not '$count'"
[[ "$serial" =~ ^[1-9][0-9]{7}$ ]] || qv_die "--serial must have 8 digits, not '$serial'"

qv_ensure_packages
qv_build_targets qv_simdevice_bin
qv_export_data_folder
[ -n "$device_port" ] || device_port="$(qv_ini_get devicePort)"
device_port="${device_port:-26001}"
qv_check_port "device port" "$device_port"

devices="$count devices"
[ "$count" = 1 ] && devices="1 device"
echo "$(basename "$0"): $devices from serial $serial connect to $host:$device_port"
exec "$qv_build/tools/simdevice/qv_simdevice" --connect "$host:$((10#$device_port))" \
  --count "$count" --serial "$serial" --demo
