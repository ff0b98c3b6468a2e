# Cross build for 64-bit ARM (Debian arm64) with Debian's multiarch cross
# toolchain (crossbuild-essential-arm64) and the :arm64 development packages.
set(WARYFOX_TRIPLET aarch64-linux-gnu)
set(WARYFOX_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
