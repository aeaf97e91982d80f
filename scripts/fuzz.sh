#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one, starting from its
# corpus. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...] (default 600 seconds; targets
# json, touch_command, rollback, room_client and netplay_blob, default all). Needs clang and
# libclang-rt-14-dev, which scripts/install-deps.sh installs. scripts/test.sh runs the rollback,
# room_client and netplay_blob targets for 30 s each.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(json touch_command rollback room_client netplay_blob); fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
declare -A binary=([json]=tests/host/json_fuzzer [touch_command]=tests/host/touch_command_fuzzer
                   [rollback]=tests/netcode/rollback_fuzzer [room_client]=tests/game/online/room_client_fuzzer
                   [netplay_blob]=tests/multiplayer/netplay_blob_fuzzer)
# The rollback and room client targets have no checked-in corpus: they start from nothing. The
# netplay blob corpus is one valid blob per reader (netplay_blob_fuzz_seeded --write-seeds writes
# it afresh).
declare -A corpus=([json]=tests/host/fuzz/corpus/json [touch_command]=tests/host/fuzz/corpus/touch
                   [netplay_blob]=tests/multiplayer/fuzz/corpus/netplay_blob)
build_targets=()
for target in "${targets[@]}"; do
  if [ -z "${binary[$target]:-}" ]; then
    echo "fuzz.sh: unknown target $target" >&2
    exit 2
  fi
  build_targets+=("${target}_fuzzer")
done
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVANTLE_FUZZ=ON
cmake --build build/fuzz -j 3 --target "${build_targets[@]}"
for target in "${targets[@]}"; do
  # New inputs go to a scratch folder; the checked-in corpus stays as it is.
  work="build/fuzz/corpus-${target}"
  mkdir -p "$work"
  echo "fuzz.sh: ${target}_fuzzer for ${seconds} s"
  "build/fuzz/${binary[$target]}" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$work" ${corpus[$target]:+"${corpus[$target]}"}
done
