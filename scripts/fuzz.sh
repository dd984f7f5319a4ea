#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each of them.
#   scripts/fuzz.sh [runs]         bounded: each target for [runs] inputs (default 20000),
#                                  but no longer than QV_FUZZ_SECONDS (default 10) seconds
#   scripts/fuzz.sh long [seconds] each target for [seconds] (default 600)
#   scripts/fuzz.sh build          only builds the targets
# QV_FUZZ_JOBS sets the compile jobs (default: every processor).
# New inputs found go to build/fuzz/corpus/<target>; fuzz/corpus/<target>
# holds the committed seeds, and fuzz/fixture-seeds names test fixture
# folders read as further seeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
# The time budget keeps the slow targets (whole sessions, real sockets,
# files) from stretching a bounded run while the fast ones get their inputs.
mode_args=(-runs="${1:-20000}" -max_total_time="${QV_FUZZ_SECONDS:-10}")
if [ "${1:-}" = "long" ]; then
  mode_args=(-max_total_time="${2:-600}")
fi

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF >/dev/null
# Only the fuzz targets and what they link (QV_FUZZ_JOBS compile jobs).
targets=()
for src in "$root"/fuzz/fuzz_*.c "$root"/fuzz/fuzz_*.cpp; do
  name="$(basename "$src")"
  targets+=("${name%.*}")
done
cmake --build "$build" -j "${QV_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"
[ "${1:-}" = "build" ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:intercept_tls_get_addr=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Runs one target into build/fuzz/<name>.log; its line of the summary goes
# to build/fuzz/<name>.result.
run_target() {
  local target="$1"
  local name seeds work args
  name="$(basename "$target")"
  seeds="$root/fuzz/corpus/$name"
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts/$name"
  args=("$work")
  [ -d "$seeds" ] && args+=("$seeds")
  while read -r seedTarget folder; do
    if [ "$seedTarget" = "$name" ] && [ -d "$root/$folder" ]; then
      args+=("$root/$folder")
    fi
  done < <(grep -v '^#' "$root/fuzz/fixture-seeds" || true)
  if "$target" "${mode_args[@]}" -max_len=4096 -timeout=10 \
       -artifact_prefix="$build/artifacts/$name/" "${args[@]}" >"$build/$name.log" 2>&1; then
    echo "fuzz: $name clean ($(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$build/$name.log" | tail -1))" \
      >"$build/$name.result"
  else
    { echo "fuzz: $name FAILED"; tail -40 "$build/$name.log"; } >"$build/$name.result"
    return 1
  fi
}

# Each target runs on one processor: QV_FUZZ_PARALLEL targets at once
# (default: every processor), each with its own inputs and time budget.
parallel="${QV_FUZZ_PARALLEL:-$(nproc)}"
names=()
for target in "$build"/fuzz/fuzz_*; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  names+=("$(basename "$target")")
  rm -f "$build/${names[-1]}.result"
  run_target "$target" &
done
wait || true
# A target counts as clean only by its own summary line.
status=0
for name in "${names[@]}"; do
  if [ -f "$build/$name.result" ]; then
    cat "$build/$name.result"
  else
    echo "fuzz: $name FAILED (no result)"
  fi
  grep -q "^fuzz: $name clean " "$build/$name.result" 2>/dev/null || status=1
done
exit $status
