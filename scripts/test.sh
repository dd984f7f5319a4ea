#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs the
# packages, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds again under
# ThreadSanitizer (build/tsan) and runs the tests labelled "threads" there,
# then runs each fuzz target for a bounded number of inputs. After each test
# pass it prints that pass's ten slowest tests (from CTest's own timing), and
# at the end the time each step took. Exits non-zero when anything fails.
# QV_SKIP_TSAN=1 leaves the ThreadSanitizer pass out.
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

# Runs ctest in build folder $1 with $2 tests at once and the arguments that
# follow, then prints the ten slowest tests of the run, whether or not they
# passed.
run_tests() {
  local dir="$1"
  local parallel="$2"
  shift 2
  local rc=0
  rm -f "$dir/ctest-junit.xml"
  (cd "$dir" && ctest --output-on-failure -j "$parallel" --timeout 600 --output-junit "$dir/ctest-junit.xml" "$@") ||
    rc=$?
  if [ -f "$dir/ctest-junit.xml" ]; then
    python3 "$root/scripts/slowest-tests.py" "$dir/ctest-junit.xml" 10
  fi
  return $rc
}

# Configures and builds the tests into folder $1 with the sanitizer options
# that follow; a compiler warning in the project's own sources fails it.
build_tests() {
  local dir="$1"
  shift
  cmake -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS="-O1" -DCMAKE_CXX_FLAGS="-O1" -DQV_BUILD_TESTS=ON -DQV_WERROR=ON \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

build="$root/build/test"
build_tests "$build" -DQV_SANITIZE=ON
end_step "ASan/UBSan build"
# Twice as many tests as processors: most of the suite's time is spent
# waiting (for timers of the server, child programs and peers on loopback),
# not computing, so a processor per test leaves them idle.
run_tests "$build" "$((jobs * 2))"
end_step "ASan/UBSan tests"

# ThreadSanitizer pass: a second build of its own, then every test that
# starts threads, sockets or child processes (the CTest label "threads").
# Accesses made on behalf of Qt and the other uninstrumented libraries are
# left out (TSAN_OPTIONS in tests/CMakeLists.txt); any report fails its test.
if [ "${QV_SKIP_TSAN:-0}" != "1" ]; then
  tsan="$root/build/tsan"
  build_tests "$tsan" -DQV_TSAN=ON
  end_step "TSan build"
  run_tests "$tsan" "$jobs" -L threads
  end_step "TSan tests"
fi

# Fuzz smoke run: every target, a bounded number of inputs each.
"$root/scripts/fuzz.sh" "${QV_FUZZ_RUNS:-20000}"
end_step "fuzz"
print_steps
echo "test.sh: all tests passed"
