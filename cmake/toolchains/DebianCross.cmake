# Shared part of the cross toolchain files: Debian's multiarch layout, where
# the foreign libraries live in /usr/lib/<triplet> and their pkg-config files
# in /usr/lib/<triplet>/pkgconfig. Set WARYFOX_TRIPLET (and WARYFOX_QEMU, the
# emulator that runs the programs of that architecture) before including it.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[a-z0-9_]+" CMAKE_SYSTEM_PROCESSOR ${WARYFOX_TRIPLET})
set(CMAKE_C_COMPILER ${WARYFOX_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${WARYFOX_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${WARYFOX_TRIPLET})

# Headers and libraries from the target's multiarch folders only; programs
# (cmake's helpers, pkg-config) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${WARYFOX_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(PKG_CONFIG_EXECUTABLE ${WARYFOX_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config of the target")

# Test programs (and the test discovery) run under user-mode emulation; the
# programs they start run through binfmt_misc.
find_program(WARYFOX_EMULATOR ${WARYFOX_QEMU})
if(WARYFOX_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WARYFOX_EMULATOR})
endif()
