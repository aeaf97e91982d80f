#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each one, starting from its
# corpus. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] (default 600). Needs clang and
# libclang-rt-14-dev besides what scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVANTLE_FUZZ=ON
cmake --build build/fuzz --target json_fuzzer touch_command_fuzzer
declare -A corpus=([json]=json [touch_command]=touch)
for target in json touch_command; do
  # New inputs go to a scratch folder; the checked-in corpus stays as it is.
  work="build/fuzz/corpus-${target}"
  mkdir -p "$work"
  echo "fuzz.sh: ${target}_fuzzer for ${seconds} s"
  "build/fuzz/tests/host/${target}_fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    "$work" "tests/host/fuzz/corpus/${corpus[$target]}"
done
