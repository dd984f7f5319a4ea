#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine, as root: installs the
# packages, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, builds again under
# ThreadSanitizer (build/tsan) and runs the tests labelled "threads" there,
# then runs each fuzz target for a bounded number of inputs. Exits non-zero
# when anything fails. QV_SKIP_TSAN=1 leaves the ThreadSanitizer pass out.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

"$root/scripts/install-deps.sh"

jobs="$(nproc)"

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
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# ThreadSanitizer pass: a second build of its own, then every test that
# starts threads, sockets or child processes (the CTest label "threads").
# Accesses made on behalf of Qt and the other uninstrumented libraries are
# left out (TSAN_OPTIONS in tests/CMakeLists.txt); any report fails its test.
if [ "${QV_SKIP_TSAN:-0}" != "1" ]; then
  tsan="$root/build/tsan"
  build_tests "$tsan" -DQV_TSAN=ON
  (cd "$tsan" && ctest -L threads --output-on-failure -j "$jobs" --timeout 600)
fi

# Fuzz smoke run: every target, a bounded number of inputs each.
"$root/scripts/fuzz.sh" "${QV_FUZZ_RUNS:-20000}"
echo "test.sh: all tests passed"
