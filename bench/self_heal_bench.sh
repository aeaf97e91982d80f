#!/bin/sh
# The CPU-bound test program with no generated code, healed at run time: for each overlay
# compiler a cold run (empty cache, compiles on the worker), a warm run (loads what the cold
# run compiled, heals the functions reached later) and a full run (loads everything), each of
# FRAMES frames. Prints the time to the first native call and frames
# per second, and as ratios against the fully interpreted runner and the peer emulator, both
# measured on the same image in the same run (the machine is shared: absolute figures move).
#
# usage: self_heal_bench.sh VANTLE_HEADLESS ROM [PEER_PROBE]
# FRAMES (default 3000) and ROUNDS (default 1) come from the environment.
set -eu

# Absolute, because the healed runs work in a scratch directory.
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
headless=$(absolute "$1")
rom=$(absolute "$2")
peer=${3:-}
frames=${FRAMES:-3000}
rounds=${ROUNDS:-1}

work=$(mktemp -d)
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT

# The value of KEY= in the text on standard input.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" | head -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

round=1
while [ "$round" -le "$rounds" ]; do
    interp_fps=$("$headless" --rom "$rom" --frames "$frames" | field fps)
    peer_fps=
    if [ -n "$peer" ] && [ -x "$peer" ]; then
        peer_fps=$("$peer" "$rom" -n "$frames" 2>/dev/null | field fps)
    fi
    echo "round=$round interpreter_fps=$interp_fps peer_fps=${peer_fps:-n/a}"
    for backend in gcc tcc; do
        cache="$work/cache-$backend-$round"
        for run in cold warm full; do
            out=$(cd "$work" && VANTLE_HEAL_CACHE="$cache" VANTLE_HEAL_BACKEND=$backend \
                VANTLE_MISS_FRAG="$work/misses.frag" VANTLE_COVERAGE_JSON="$work/coverage.json" \
                "$headless" --rom "$rom" --frames "$frames" --self-heal)
            fps=$(echo "$out" | field fps)
            first=$(echo "$out" | field first_native_ms)
            warm=$(echo "$out" | field warm_loaded)
            healed=$(echo "$out" | field healed_native)
            interpreted=$(echo "$out" | field interpreted_insns)
            echo "  $backend $run: first_native_ms=$first fps=$fps warm_loaded=$warm healed=$healed" \
                "interpreted_insns=$interpreted x_interpreter=$(ratio "$fps" "$interp_fps")" \
                "x_peer=$(ratio "$fps" "${peer_fps:-0}")"
        done
    done
    round=$((round + 1))
done
