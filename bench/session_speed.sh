#!/usr/bin/env bash
# The game session against the headless runner on the CPU benchmark program through the open
# BIOS, both fully interpreted, with the peer emulator on the same image in the same rounds:
# prints each program's frames per second and the ratios, round by round.
#   bench/session_speed.sh BUILD_DIR BIOS [FRAMES] [ROUNDS] [PEER]
# BUILD_DIR is a release build; BIOS is the open BIOS image. The session runs as the game's
# program sets it up (the city view's plug-ins on) without the game's cartridge preparation,
# which refuses every cartridge but the supported one: the session tests' host program.
set -euo pipefail
build=$(cd "$1" && pwd)
bios=$2
frames=${3:-3000}
rounds=${4:-3}
rom="$build/programs/bench_cpu.gba"
peer=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# qel runs from a folder of its own, so that its configuration memory and reports stay there.
ln -s "$build/tests/session/qel_test_host" "$scratch/qel"
sha1=$(sha1sum "$rom" | cut -c1-40)

field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" | head -n 1; }

for round in $(seq 1 "$rounds"); do
    session=$(cd "$scratch" && VANTLE_FORCE_INTERP=1 VANTLE_DIAGNOSTICS=0 ./qel --no-window --quiet \
        --rom "$rom" --rom-sha1 "$sha1" --bios "$bios" --frames "$frames" 2>/dev/null | field guest_fps)
    runner=$("$build/tools/headless/vantle_headless" --rom "$rom" --bios "$bios" --frames "$frames" | field fps)
    peer_fps=none
    [ -x "$peer" ] && peer_fps=$("$peer" "$rom" -b "$bios" -n "$frames" -i ignore 2>/dev/null | field fps)
    awk -v r="$round" -v q="$session" -v h="$runner" -v p="$peer_fps" 'BEGIN {
        printf "round %d: qel %.1f fps, vantle_headless %.1f fps, peer %s fps; qel/runner %.3f", r, q, h, p, q / h
        if (p != "none" && p > 0) printf ", qel/peer %.3f, runner/peer %.3f", q / p, h / p
        printf "\n" }'
done
