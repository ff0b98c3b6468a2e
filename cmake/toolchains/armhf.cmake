# Cross build for 32-bit ARM with hardware floating point (Debian armhf)
# with Debian's multiarch cross toolchain (crossbuild-essential-armhf) and the
# :armhf development packages.
set(WARYFOX_TRIPLET arm-linux-gnueabihf)
set(WARYFOX_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/DebianCross.cmake)
