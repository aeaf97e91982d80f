#!/usr/bin/env bash
# Installs the dependencies, builds the Release build and runs the program's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release
echo "vantle: release build ready in build/release"
