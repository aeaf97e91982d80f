#!/usr/bin/env bash
# Installs the dependencies, builds the Debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, then builds the touch tests under
# ThreadSanitizer and runs their threaded stress test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset debug
cmake --build build/debug
ctest --preset debug
cmake --preset tsan
cmake --build build/tsan --target host_tests
ctest --preset tsan -R TouchHubStress
