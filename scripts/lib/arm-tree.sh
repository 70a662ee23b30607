# Shared by scripts/test-arm.sh and ./dev package (sourced, not run): the one
# armhf cross tree (build-arm/) that serves both the device's tests under
# qemu-arm and the armhf packages. It builds the plug-in, the device's unit
# tests and the tools with their man pages (help2man runs them under qemu);
# the tools' own tests run natively and are left out.

# arm_configure ROOT DIR: configures DIR as that tree for the sources in
# ROOT (a no-op when it already is one).
arm_configure() {
  cmake -S "$1" -B "$2" \
    -DCMAKE_TOOLCHAIN_FILE="$1/cmake/toolchain-armhf.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v qemu-arm)" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDDS_BUILD_TESTS=ON -DDDS_BUILD_TOOL_TESTS=OFF -DDDS_BUILD_TOOLS=ON \
    -DDDS_BUILD_BENCH=OFF -DDDS_MAN_PAGES=ON >/dev/null
}
