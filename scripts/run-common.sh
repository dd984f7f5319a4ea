# Shared by run-server.sh, run-controller.sh and run-devices.sh (sourced,
# not run): the checkout's data folder and machine key, the Release build,
# the package check and the settings-file edits.
#
# Environment (each script's header names the ones it reads):
#   QV_RUN_DIR      the folder that holds the data folder (default run/ of the
#                   checkout); the server and controller use
#                   $QV_RUN_DIR/QuorvelServer/ and the key $QV_RUN_DIR/machine.key
#   QV_SKIP_DEPS=1  no package check
#   QV_SKIP_BUILD=1 no build (the programs must be built already)
#   QV_BUILD_DIR    the build folder (default build/release of the checkout)

qv_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
qv_build="${QV_BUILD_DIR:-$qv_root/build/release}"
qv_run_dir="${QV_RUN_DIR:-$qv_root/run}"
qv_skip_build="${QV_SKIP_BUILD:-0}"

# The data folder and machine key every program of the checkout shares.
qv_export_data_folder() {
  mkdir -p "$qv_run_dir"
  qv_run_dir="$(cd "$qv_run_dir" && pwd)"
  export PROGRAMDATA="$qv_run_dir"
  export QUORVEL_KEY_FILE="$qv_run_dir/machine.key"
  qv_ini="$PROGRAMDATA/QuorvelServer/QuorvelServer.ini"
}

qv_die() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# Checks a port number given by option or environment ($1 names it).
qv_check_port() {
  local name="$1" value="$2"
  if ! [[ "$value" =~ ^[0-9]{1,5}$ ]] || [ "$((10#$value))" -lt 1 ] || [ "$((10#$value))" -gt 65535 ]; then
    qv_die "$name must be a port number from 1 to 65535, not '$value'"
  fi
}

# Installs packages only when some are missing: a quick look at what dpkg
# has installed, so a later run needs neither root nor the package mirror.
qv_ensure_packages() {
  [ "${QV_SKIP_DEPS:-0}" = 1 ] && return 0
  local missing
  missing="$("$qv_root/scripts/install-deps.sh" --missing)"
  if [ -n "$missing" ]; then
    echo "$(basename "$0"): missing packages: $(echo $missing)"
    "$qv_root/scripts/install-deps.sh"
  fi
}

# Configures build/release once and builds the named targets.
qv_build_targets() {
  [ "$qv_skip_build" = 1 ] && return 0
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  if [ ! -f "$qv_build/build.ninja" ]; then
    cmake -S "$qv_root" -B "$qv_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
      "${launcher[@]}" >/dev/null
  fi
  cmake --build "$qv_build" -j "$(nproc)" --target "$@"
}

# The value of a key of the settings file's [General] section, or nothing.
qv_ini_get() {
  [ -f "$qv_ini" ] || return 0
  awk -v key="$1" '
    /^[[:space:]]*\[.*\][[:space:]]*$/ { general = ($0 ~ /^[[:space:]]*\[General\]/); next }
    general {
      line = $0
      sub(/^[[:space:]]+/, "", line)
      at = index(line, "=")
      if (at > 0) {
        name = substr(line, 1, at - 1)
        sub(/[[:space:]]+$/, "", name)
        if (name == key) {
          value = substr(line, at + 1)
          gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
          print value
          exit
        }
      }
    }' "$qv_ini"
}

# Sets key=value in the settings file's [General] section (the section of
# the keys without a group), creating the file or the section when missing
# and keeping every other line. The file is replaced in one step and keeps
# its mode.
qv_ini_set() {
  local key="$1" value="$2" tmp
  mkdir -p "$(dirname "$qv_ini")"
  [ -f "$qv_ini" ] || (umask 077 && : > "$qv_ini")
  tmp="$(mktemp "$qv_ini.XXXXXX")"
  awk -v key="$key" -v value="$value" '
    function put() { if (!done) { print key "=" value; done = 1 } }
    /^[[:space:]]*\[.*\][[:space:]]*$/ {
      if (general) put()
      general = ($0 ~ /^[[:space:]]*\[General\]/)
      seen = seen || general
      print
      next
    }
    NR == 1 && !seen { print "[General]"; general = 1; seen = 1 }
    general {
      line = $0
      sub(/^[[:space:]]+/, "", line)
      at = index(line, "=")
      name = substr(line, 1, at - 1)
      sub(/[[:space:]]+$/, "", name)
      if (at > 0 && name == key) { put(); next }
    }
    { print }
    END {
      if (!seen) print "[General]"
      if (!seen || general) put()
    }' "$qv_ini" > "$tmp"
  chmod --reference="$qv_ini" "$tmp"
  mv "$tmp" "$qv_ini"
}
