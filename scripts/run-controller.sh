#!/usr/bin/env bash
# Runs the tray controller QuorvelServerController on the same data folder
# (run/QuorvelServer/) and machine key as scripts/run-server.sh, so it edits
# the settings file and database that server uses. Needs a desktop session
# with a system tray; arguments go to the controller (e.g. -ShowMessage).
#
#   run-controller.sh [--no-build] [controller arguments]
#
# --no-build / QV_SKIP_BUILD=1 uses the program as built; QV_SKIP_DEPS=1
# skips the package check; QV_RUN_DIR as for run-server.sh.
set -euo pipefail
source "$(dirname "$0")/run-common.sh"

if [ "${1:-}" = "--no-build" ]; then
  qv_skip_build=1
  shift
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "$(basename "$0"): no desktop session (DISPLAY is not set): the controller lives in" \
       "the system tray of a desktop; run it from a desktop terminal" >&2
  exit 1
fi

qv_ensure_packages
qv_build_targets QuorvelServerController
qv_export_data_folder
exec "$qv_build/bin/QuorvelServerController" "$@"
