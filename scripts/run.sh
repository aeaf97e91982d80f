#!/usr/bin/env bash
# Installs the dependencies, builds the Release build (which generates the city stand-in's
# code and links it into qel) and starts the game program qel on the stand-in through the open
# BIOS, with the game.toml the build writes beside qel: windowed when there is a display, else
# headless for 600 frames. Then the headless runner on the project's CPU benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release
if [ -n "${DISPLAY:-}" ]; then
  (cd build/release/game && ./qel)
else
  (cd build/release/game && ./qel --no-window --frames 600)
fi
./build/release/tools/headless/vantle_headless --rom build/release/programs/bench_cpu.gba --frames 3000
cat <<'EOF2'

That was the game program qel (build/release/game/qel) on the city stand-in, a cartridge of the
project's own (tests/programs/city) that shows a title for 60 frames and then a street in the
game's city view, run as the code the build generated for it ahead of time (cpu_backend=generated
on standard error) with the game.toml the build wrote beside qel (the cartridge, its SHA-1 and
the open BIOS); then the project's CPU benchmark program (tests/programs/bench_cpu) for 3,000 frames in the headless runner
(build/release/tools/headless) without a BIOS. qel's lines: what it loaded (bios_loaded,
rom_loaded), the back ends in use, then bounded_run (start and end frame, seconds, guest_fps =
frames per host second) and the summary (final_pc, steps, cycles spent halted, ppu_frames =
frames completed). The runner's figures: frames = frames run, cycles = console cycles they took
(280,896 a frame), seconds = host time, fps = frames per host second (the console itself shows
about 59.7 a second), and frame_sha1 = digest of the last picture.
The README describes every output line.
EOF2
