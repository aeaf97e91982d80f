#!/usr/bin/env bash
# Two consoles of one multiplayer session against one console of the same kind on the same
# image through the open BIOS: the interpreted session (the interpreted-console filter) against
# vantle_headless, the native session (look-ahead off) against the native runner, in alternating
# rounds on one core. Prints each program's frames per second, the ratios, the session's
# dispatches and passes per frame, its own cost per pass ((session frame time - 2 x one
# console's) / passes per frame) and peak RSS.
#   bench/link_session_bench.sh SESSION_RUNNER HEADLESS NATIVE_RUNNER ROM BIOS [CORE] [SESSION_FRAMES] [ONE_FRAMES] [ROUNDS]
set -euo pipefail
session=$1 headless=$2 native=$3 rom=$4 bios=$5
core=${6:-}
session_frames=${7:-600}
one_frames=${8:-3000}
rounds=${9:-3}
pin=()
[ -n "$core" ] && pin=(taskset -c "$core")

field() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" | head -n 1; }

report() {  # kind, session line, one-console fps, one-console RSS
    local line=$2
    awk -v kind="$1" -v s="$(field fps <<<"$line")" -v one="$3" -v d="$(field dispatches_per_frame <<<"$line")" \
        -v p="$(field passes_per_frame <<<"$line")" -v rss="$(field peak_rss_kib <<<"$line")" -v one_rss="$4" 'BEGIN {
        cost = (1e6 / s - 2 * 1e6 / one) / p
        printf "  %s: session %.1f fps, one console %.1f fps, ratio %.4f; %.0f dispatches and %.0f passes per frame; ", kind, s, one, s / one, d, p
        printf "session cost %.3f us per pass; peak RSS %s KiB (one console %s KiB)\n", cost, rss, one_rss }'
}

for round in $(seq 1 "$rounds"); do
    echo "round $round (load: $(cut -d' ' -f1-3 /proc/loadavg))"
    interp_line=$("${pin[@]}" "$session" "$rom" --bios "$bios" --frames "$session_frames" --interp 2>&1 >/dev/null)
    headless_fps=$("${pin[@]}" "$headless" --rom "$rom" --bios "$bios" --frames "$one_frames" | field fps)
    headless_rss=$( { /usr/bin/time -f "rss=%M" "$headless" --rom "$rom" --bios "$bios" --frames 60 >/dev/null; } 2>&1 | field rss || true)
    native_line=$("${pin[@]}" "$session" "$rom" --bios "$bios" --frames "$session_frames" 2>&1 >/dev/null)
    one_line=$("${pin[@]}" "$native" "$rom" --bios "$bios" --skip-intro --frames "$one_frames")
    report interpreted "$interp_line" "$headless_fps" "${headless_rss:-?}"
    report native "$native_line" "$(field fps <<<"$one_line")" "$(field peak_rss_kib <<<"$one_line")"
done
