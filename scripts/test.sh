#!/usr/bin/env bash
# Installs the dependencies, runs the threaded tests under ThreadSanitizer (the touch hub's
# stress test, the replay writer, the debug server, the self-heal overlay layer and its worker,
# the city view's bands on threads), the city view's goldens in the Release build, then builds
# the Debug build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test, and ends with 30 s each of the rollback,
# room-client and netplay-blob fuzzers (libFuzzer, clang): a crash or a sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the test binaries that hold the threaded tests are built under ThreadSanitizer.
cmake --preset tsan
cmake --build build/tsan --target host_tests debug_tests selfheal_tests qel_scene_tests
ctest --preset tsan -R TouchHubStress
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/debug/debug_tests --gtest_filter='ReplayWriter*:TcpDebugServer*'
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/selfheal/selfheal_tests --gtest_filter='overlay_layer*:overlay_loader*'
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/game/scene/qel_scene_tests --gtest_filter='scene_bands*:scene_bandpool*'
# The headless debug run's core thread and the observe server's request slot.
cmake --build build/tsan --target session_tests
TSAN_OPTIONS="halt_on_error=1" build/tsan/tests/session/session_tests --gtest_filter='DebugCore*:ObserveChannel*'
# The city view's pinned pictures must come out the same in the optimised build.
cmake --preset release
cmake --build build/release --target qel_scene_tests
ctest --preset release -R scene_golden
cmake --preset debug
cmake --build build/debug
ctest --preset debug
# The JSON and touch-command fuzzers need the host library built with clang: scripts/fuzz.sh runs them.
bash scripts/fuzz.sh 30 rollback room_client netplay_blob
