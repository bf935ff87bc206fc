# 32-bit ARM, hard-float ABI (Debian armhf: ARMv7, VFPv3-D16, Thumb-2) with
# g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Add -DCMAKE_SYSROOT=<dir> to build against a sysroot instead of the multiarch packages.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KIVCGI_TRIPLET arm-linux-gnueabihf)
set(KIVCGI_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/KivcgiDebianCross.cmake)
