#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs every
# test. Extra arguments go to ctest (for example -R Config).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${PELM_TEST_BUILD_DIR:-build-test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELM_SANITIZE=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The password-store tests talk to a real Secret Service: run them inside a
# private session bus with an unlocked keyring daemon of their own.
exec bash scripts/with-keyring.sh ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
