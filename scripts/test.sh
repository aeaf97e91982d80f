#!/usr/bin/env bash
# Installs the dependencies, builds the Debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset debug
cmake --build build/debug
ctest --preset debug
