#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (run as root on Debian 12).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  build-essential cmake ninja-build git ca-certificates \
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libsdl2-dev libtomlplusplus-dev \
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi \
  sox python3 tcc nlohmann-json3-dev libtsan2 \
  libgl1-mesa-dri libegl1 libegl-mesa0 xvfb xauth xdotool imagemagick libimgui-dev \
  curl iproute2 util-linux clang libclang-rt-14-dev
