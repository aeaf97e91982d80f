#!/usr/bin/env bash
# Builds the Debug build (AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset debug
cmake --build build/debug
ctest --preset debug
