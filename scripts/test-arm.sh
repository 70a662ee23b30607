#!/usr/bin/env bash
# Cross-builds the plug-in, the host layer, the device's unit tests and the
# tools for 32-bit ARM Linux (arm-linux-gnueabihf) into build-arm/, the tree
# the armhf packages are made from as well, and runs the ctest suite there
# under qemu-arm (through CMAKE_CROSSCOMPILING_EMULATOR; no binfmt). The
# packages come from ARM_PACKAGES and PACKAGE_ARM_PACKAGES in ./dev
# (./dev setup installs them).
#
#   scripts/test-arm.sh            build and test in build-arm/
#   scripts/test-arm.sh build      only build (./dev test runs the steps apart)
#   scripts/test-arm.sh test       only run the tests of a built tree
#   DDS_ARM_BUILD=dir scripts/test-arm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${DDS_ARM_BUILD:-$ROOT/build-arm}
JOBS=${JOBS:-$(nproc)}
STEP=${1:-all}
. "$ROOT/scripts/lib/arm-tree.sh"

for tool in arm-linux-gnueabihf-g++ qemu-arm help2man; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-arm: $tool not found; run ./dev setup" >&2
    exit 1
  fi
done

# Bounded: the build and each test have a time limit.
if [ "$STEP" != test ]; then
  arm_configure "$ROOT" "$BUILD"
  timeout 2400 cmake --build "$BUILD" -j "$JOBS"
fi

if [ "$STEP" != build ]; then
  cd "$BUILD"
  timeout 1200 ctest --output-on-failure --timeout 120 -j "$JOBS"
fi
