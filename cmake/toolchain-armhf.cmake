# Cross build for 32-bit ARM Linux (hard float) with Debian's
# g++-arm-linux-gnueabihf. Target libraries come from Debian multiarch
# (:armhf packages under /usr/lib/arm-linux-gnueabihf); header-only Boost is
# shared with the build machine. Test programs run under qemu-arm:
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DDS_ARM_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DDS_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DDS_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${DDS_ARM_TRIPLE})

# Search the cross sysroot and the multiarch tree; /usr/lib/<triple> is found
# through CMAKE_LIBRARY_ARCHITECTURE. Programs (readelf, the emulator) are the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${DDS_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Keep the build machine's x86-64 package configs out of the search.
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# add_test and gtest_discover_tests run target programs through this, so plain
# ctest works without binfmt. No -L: the loader and libc come from libc6:armhf.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(DDS_QEMU_ARM qemu-arm)
  if(DDS_QEMU_ARM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${DDS_QEMU_ARM} CACHE FILEPATH "Runs ARM programs on the build machine")
  endif()
endif()
