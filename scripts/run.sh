#!/usr/bin/env bash
# Installs the dependencies, builds the Release build and runs the program's main job: the game
# program qel, headless, on the project's CPU benchmark program through the open BIOS, with the
# game.toml the build writes beside qel. Then the headless runner on the same program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release
# No generated code exists for this cartridge: every instruction runs in the interpreter.
(cd build/release/game && VANTLE_FORCE_INTERP=1 ./qel --no-window --frames 3000)
./build/release/tools/headless/vantle_headless --rom build/release/programs/bench_cpu.gba --frames 3000
cat <<'EOF2'

That was the project's CPU benchmark program (tests/programs/bench_cpu), run for 3,000 frames
fully in the reference interpreter, first by the game program qel (build/release/game/qel,
headless, with the game.toml the build wrote beside it: the cartridge, its SHA-1 and the open
BIOS), then by the headless runner (build/release/tools/headless) without a BIOS. qel's lines:
what it loaded (bios_loaded, rom_loaded), the back ends in use, then bounded_run (start and end
frame, seconds, guest_fps = frames per host second) and the summary (final_pc, steps, cycles
spent halted, ppu_frames = frames completed). The runner's figures: frames = frames run, cycles
= console cycles they took (280,896 a frame), seconds = host time, fps = frames per host second
(the console itself shows about 59.7 a second), and frame_sha1 = digest of the last picture.
The README describes every output line.
EOF2
