#!/usr/bin/env bash
# Installs the dependencies, builds in the Release build what it runs (qel, which links the code
# generated for the city stand-in, the game.toml the build writes beside qel, the headless runner
# and the CPU benchmark program; the tests build the rest) and starts the game program qel on the
# stand-in through the open BIOS: windowed when there is a display, else headless for 600 frames.
# Then the headless runner on the project's CPU benchmark program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build build/release --target qel qel_game_toml vantle_headless gba_bench_cpu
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
the open BIOS); then the project's CPU benchmark program (tests/programs/bench_cpu) for 3,000
frames in the headless runner (build/release/tools/headless) without a BIOS. With a display qel
ran in a window until it was closed: desktop fullscreen at the first start (Alt+Return for a
window), Escape for the settings menu, F3 for the frame rate in the title and a corner box.
Without one it ran 600 frames and printed what it loaded (bios_loaded, rom_loaded), the back
ends in use, then bounded_run (start and end frame, seconds, guest_fps = frames per host second)
and the summary (final_pc, steps, cycles spent halted, ppu_frames = frames completed). The runner's figures: frames = frames run, cycles = console cycles they took
(280,896 a frame), seconds = host time, fps = frames per host second (the console itself shows
about 59.7 a second), and frame_sha1 = digest of the last picture.
The README describes every output line.
EOF2
