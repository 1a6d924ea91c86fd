# Cross build for the target: 32-bit ARM (armv5te) without a floating-point
# unit, soft-float EABI, Debian's arm-linux-gnueabi toolchain. Test programs
# run under qemu-arm, with the cross sysroot as the prefix for the loader and
# the shared libraries.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
#         -DPELMORA_TARGET_ONLY=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PELMORA_CROSS_TRIPLE arm-linux-gnueabi)
set(PELMORA_CROSS_SYSROOT /usr/${PELMORA_CROSS_TRIPLE})

set(CMAKE_C_COMPILER   ${PELMORA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELMORA_CROSS_TRIPLE}-g++)

# No FPU: every float operation becomes a libgcc call, which is what the
# float check of the library looks for. -Wno-psabi: everything is built by
# this one compiler, so GCC 7's change of argument passing is no concern.
set(CMAKE_C_FLAGS_INIT   "-mfloat-abi=soft -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-mfloat-abi=soft -Wno-psabi")

set(CMAKE_FIND_ROOT_PATH ${PELMORA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and add_test run target executables through this.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${PELMORA_CROSS_SYSROOT})
