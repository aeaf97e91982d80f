#!/usr/bin/env bash
# Installs the dependencies, builds the Release build and runs the program's main job: until
# the game session exists, the headless runner on the project's CPU benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release
./build/release/tools/headless/vantle_headless --rom build/release/programs/bench_cpu.gba --frames 3000
cat <<'EOF'

That was the project's CPU benchmark program (tests/programs/bench_cpu), run for 3,000 frames
fully in the reference interpreter by the headless runner (build/release/tools/headless). The
figures: frames = frames run, cycles = console cycles they took (280,896 a frame), seconds =
host time, fps = frames per host second (the console itself shows about 59.7 a second), and
frame_sha1 = digest of the last picture. The README describes every output line.
EOF
