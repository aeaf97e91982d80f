#!/usr/bin/env bash
# bench_picture: bench_picture.gba run natively against the peer emulator (idle-loop skipping
# off, since the program waits for VBlank in a loop) on the same image, in alternating rounds,
# both pinned to one core; prints each round's frames per second, the ratio, and the median.
#   bench/picture_speed.sh RUNNER ROM [PEER] [FRAMES] [ROUNDS] [CORE]
set -euo pipefail
runner=$1
rom=$2
peer=${3:-}
frames=${4:-6000}
rounds=${5:-5}
core=${6:-${VANTLE_BENCH_CORE:-0}}

field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" | head -n 1; }

ratios=()
for round in $(seq 1 "$rounds"); do
    native=$(taskset -c "$core" "$runner" "$rom" --frames "$frames" | field fps)
    peer_fps=none
    if [ -n "$peer" ] && [ -x "$peer" ]; then
        peer_fps=$(taskset -c "$core" "$peer" "$rom" -n "$frames" -i ignore 2>/dev/null | field fps)
        ratios+=("$(awk -v n="$native" -v p="$peer_fps" 'BEGIN { printf "%.3f", n / p }')")
    fi
    echo "round $round: native $native fps, peer $peer_fps fps${ratios:+, ratio ${ratios[-1]}}"
done
if [ ${#ratios[@]} -gt 0 ]; then
    median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    echo "median ratio over $rounds rounds on core $core: $median of the peer's speed"
else
    echo "peer: not found at '${peer}'; no ratio"
fi
