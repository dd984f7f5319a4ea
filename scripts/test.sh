#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs the
# packages, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds again under
# ThreadSanitizer (build/tsan) and runs the tests labelled "threads" there,
# then runs each fuzz target for a bounded number of inputs. After each test
# pass it prints that pass's ten slowest tests (from CTest's own timing), and
# at the end the time each step took. Exits non-zero when anything fails.
# QV_SKIP_TSAN=1 leaves the ThreadSanitizer pass out. The TSan build and the
# fuzz build run in the background at low priority while a test pass runs
# (build/tsan-build.log, build/fuzz-build.log). Every pass runs even when an
# earlier one failed (a failed build skips only what needs it); the end
# names every failed step and every failed test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

jobs="$(nproc)"

# The time of each step, printed at the end.
steps=()
step_start=$SECONDS
end_step() {
  steps+=("$(printf '%6d s  %s' $((SECONDS - step_start)) "$1")")
  step_start=$SECONDS
}
print_steps() {
  echo "test.sh: time per step"
  printf '  %s\n' "${steps[@]}"
}

# What failed, printed at the end: each failed step, and under a test pass
# each test CTest lists as failed.
failures=()
# Records the failed step $1; for a test pass, $2 is its build folder.
failed() {
  failures+=("$1")
  local list="${2:-}/Testing/Temporary/LastTestsFailed.log"
  if [ -n "${2:-}" ] && [ -s "$list" ]; then
    while IFS= read -r line; do
      failures+=("    ${line#*:}")
    done <"$list"
  fi
}

# Runs ctest in build folder $1 with $2 tests at once and the arguments that
# follow, then prints the ten slowest tests of the run, whether or not they
# passed.
run_tests() {
  local dir="$1"
  local parallel="$2"
  shift 2
  local rc=0
  rm -f "$dir/ctest-junit.xml" "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure -j "$parallel" --timeout 600 --output-junit "$dir/ctest-junit.xml" "$@") ||
    rc=$?
  if [ -f "$dir/ctest-junit.xml" ]; then
    python3 "$root/scripts/slowest-tests.py" "$dir/ctest-junit.xml" 10
  fi
  return $rc
}

# Configures folder $1 with the sanitizer options that follow $2 and builds
# target $2 there; a compiler warning in the project's own sources fails it.
build_tests() {
  local dir="$1"
  local target="$2"
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="-O1" -DCMAKE_CXX_FLAGS="-O1" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null || return
  cmake --build "$dir" -j "$jobs" --target "$target"
}

# The next build runs in the background at the lowest processor priority
# while a test pass runs: the tests spend most of their time waiting, and
# whenever one of them wants a processor it gets it first. Its output goes
# to <log>, its own duration to <log>.seconds.
#   start_background <log> <command...>
background_pid=""
background_log=""
start_background() {
  background_log="$1"
  shift
  setsid bash -c 'renice -n 19 $$ >/dev/null; begin=$SECONDS; rc=0; (set -e; "$@") || rc=$?
                  echo $((SECONDS - begin)) >"$0.seconds"; exit $rc' \
    "$background_log" "$@" >"$background_log" 2>&1 &
  background_pid=$!
}
# Waits for the background build; prints its output and fails when it
# failed, else adds its own duration to the steps under name $1.
finish_background() {
  local rc=0
  wait "$background_pid" || rc=$?
  background_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$background_log"
    echo "test.sh: $1 failed" >&2
    return "$rc"
  fi
  steps+=("$(printf '%6d s  %s' "$(cat "$background_log.seconds")" "$1 (in the background, low priority)")")
}
# An interrupted run ends the build still running in the background with it.
stop_background() {
  if [ -n "$background_pid" ]; then
    kill -- "-$background_pid" 2>/dev/null || kill "$background_pid" 2>/dev/null || true
  fi
}
trap stop_background EXIT

export root jobs
export -f build_tests
skip_tsan="${QV_SKIP_TSAN:-0}"
build="$root/build/test"
tsan="$root/build/tsan"
fuzz_build=("$root/scripts/fuzz.sh" build)
asan_built=1
build_tests "$build" all -DQV_SANITIZE=ON || { asan_built=0; failed "ASan/UBSan build"; }
end_step "ASan/UBSan build"

# ThreadSanitizer pass: a second build of its own, then every test that
# starts threads, sockets or child processes (the CTest label "threads").
# Accesses made on behalf of Qt and the other uninstrumented libraries are
# left out (TSAN_OPTIONS in tests/CMakeLists.txt); any report fails its test.
# Its build holds only what the "threads" tests run (no unit program) and
# runs alongside the ASan tests; the fuzz targets build alongside the TSan
# tests (or the ASan tests, without the TSan pass).
mkdir -p "$root/build"
if [ "$skip_tsan" != "1" ]; then
  start_background "$root/build/tsan-build.log" build_tests "$tsan" qv_threads_tests -DQV_TSAN=ON
else
  start_background "$root/build/fuzz-build.log" "${fuzz_build[@]}"
fi

# Twice as many tests as processors: most of the suite's time is spent
# waiting (for timers of the server, child programs and peers on loopback),
# not computing, so a processor per test leaves them idle.
if [ "$asan_built" = 1 ]; then
  run_tests "$build" "$((jobs * 2))" || failed "ASan/UBSan tests" "$build"
  end_step "ASan/UBSan tests"
fi

if [ "$skip_tsan" != "1" ]; then
  tsan_built=1
  finish_background "TSan build" || { tsan_built=0; failed "TSan build"; }
  end_step "TSan build, the rest after the ASan tests"
  start_background "$root/build/fuzz-build.log" "${fuzz_build[@]}"
  # Twice as many tests as processors here too: the servers these tests
  # start choose their ports without colliding (port 0, or a reserved port).
  if [ "$tsan_built" = 1 ]; then
    run_tests "$tsan" "$((jobs * 2))" -L threads || failed "TSan tests" "$tsan"
    end_step "TSan tests"
  fi
fi
fuzz_built=1
finish_background "fuzz build" || { fuzz_built=0; failed "fuzz build"; }
end_step "fuzz build, the rest after the tests"

# Fuzz smoke run: every target, a bounded number of inputs each.
if [ "$fuzz_built" = 1 ]; then
  "$root/scripts/fuzz.sh" "${QV_FUZZ_RUNS:-20000}" || failed "fuzz"
  end_step "fuzz"
fi
print_steps
if [ "${#failures[@]}" -gt 0 ]; then
  echo "test.sh: failed:" >&2
  printf '  %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "test.sh: all tests passed"
