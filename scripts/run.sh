#!/usr/bin/env bash
# Installs the dependencies, builds the Release build and runs the program's main job: until
# the game session exists, the headless runner on the project's CPU benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release
./build/release/tools/headless/vantle_headless --rom build/release/programs/bench_cpu.gba --frames 3000
