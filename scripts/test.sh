#!/usr/bin/env bash
# Installs the dependencies, builds the Debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, then the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset debug
cmake --build build/debug
ctest --preset debug
# The replay writer's threads under ThreadSanitizer: only the tests that need it are built there.
cmake --preset tsan
cmake --build build/tsan --target debug_tests
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/debug/debug_tests --gtest_filter='ReplayWriter*'
