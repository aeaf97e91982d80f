#!/usr/bin/env bash
# Two linked consoles on bench_cpu.gba natively with look-ahead slices on, as netplay runs them,
# and with them off (one instruction per dispatch), in alternating rounds on one core. Prints
# the look-ahead session's frames per second and cycles per pass, and its instructions per
# dispatch: both sessions run the same instructions (the look-ahead differential checks that),
# so that is the dispatches per frame without look-ahead over those with it. The session
# without look-ahead runs fewer frames: bench_cpu's frames all cost the same, and it is slow.
#   bench/session_lookahead_bench.sh SESSION_RUNNER ROM BIOS [CORE] [FRAMES] [OFF_FRAMES] [ROUNDS] [BUDGET]
set -euo pipefail
session=$1 rom=$2 bios=$3
core=${4:-}
frames=${5:-3000}
off_frames=${6:-120}
rounds=${7:-3}
budget=${8:-0}
pin=()
[ -n "$core" ] && pin=(taskset -c "$core")

field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" | head -n 1; }

for round in $(seq 1 "$rounds"); do
    echo "round $round (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    on=$("${pin[@]}" "$session" "$rom" --bios "$bios" --frames "$frames" --lookahead --budget "$budget" 2>&1 >/dev/null)
    off=$("${pin[@]}" "$session" "$rom" --bios "$bios" --frames "$off_frames" 2>&1 >/dev/null)
    awk -v on_fps="$(field fps <<<"$on")" -v off_fps="$(field fps <<<"$off")" \
        -v on_d="$(field dispatches_per_frame <<<"$on")" -v off_d="$(field dispatches_per_frame <<<"$off")" \
        -v p="$(field passes_per_frame <<<"$on")" -v cpp="$(field cycles_per_pass <<<"$on")" 'BEGIN {
        printf "  look-ahead on: %.1f fps (%.3f ms a frame), %.0f dispatches and %.0f passes per frame, %.2f cycles per pass, %.2f instructions per dispatch\n", on_fps, 1000 / on_fps, on_d, p, cpp, off_d / on_d
        printf "  look-ahead off: %.1f fps, %.0f dispatches per frame; on / off speed %.2f\n", off_fps, off_d, on_fps / off_fps }'
done
