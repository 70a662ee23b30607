#!/usr/bin/env bash
# Cross-builds the plug-in, the host layer and the unit tests for 32-bit ARM
# Linux (arm-linux-gnueabihf) into build-arm/ and runs the whole ctest suite
# there under qemu-arm (through CMAKE_CROSSCOMPILING_EMULATOR; no binfmt).
# The packages come from ARM_PACKAGES in ./dev (./dev setup installs them).
#
#   scripts/test-arm.sh            build and test in build-arm/
#   DDS_ARM_BUILD=dir scripts/test-arm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DDS_ARM_BUILD:-$ROOT/build-arm}
JOBS=${JOBS:-$(nproc)}

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-arm: $tool not found; run ./dev setup" >&2
    exit 1
  fi
done

# Bounded: the build and each test have a time limit.
timeout 1200 cmake -S "$ROOT" -B "$BUILD" \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-armhf.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v qemu-arm)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDDS_BUILD_TOOLS=OFF -DDDS_BUILD_BENCH=OFF >/dev/null
timeout 1800 cmake --build "$BUILD" -j "$JOBS"

cd "$BUILD"
timeout 1200 ctest --output-on-failure --timeout 120 -j "$JOBS"
