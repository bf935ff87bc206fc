# 64-bit ARM (Debian arm64) with g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Add -DCMAKE_SYSROOT=<dir> to build against a sysroot instead of the multiarch packages.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KIVCGI_TRIPLET aarch64-linux-gnu)
set(KIVCGI_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/KivcgiDebianCross.cmake)
