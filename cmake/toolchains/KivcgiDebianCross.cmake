# Shared by the toolchain files beside it: a cross build with Debian's cross compilers
# (g++-<triplet>) against the target's multiarch packages (libfoo-dev:<arch>), or, when
# CMAKE_SYSROOT is given, against a sysroot that holds the target's files and nothing of the
# host's, as an image build system lays it out.
#
# The including file sets KIVCGI_TRIPLET (the Debian multiarch triplet), KIVCGI_QEMU (the
# user-mode emulator's name) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${KIVCGI_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KIVCGI_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KIVCGI_TRIPLET})

# The target is Debian: installed under /usr, libraries go to its multiarch directory, as
# GNUInstallDirs decides for native builds only.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
  set(CMAKE_INSTALL_LIBDIR lib/${KIVCGI_TRIPLET} CACHE PATH "Object code libraries (lib)")
endif()

# Programs (compilers' helpers, Python, the web servers the tests start) come from the host;
# libraries, headers and packages from the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
if(CMAKE_SYSROOT)
  # Strict: CMake and pkg-config look at nothing outside the sysroot. (Debian's cross
  # compilers still take their own C library start files and C++ runtime from /usr/<triplet>.)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  # The host's pkg-config, told to read the sysroot's .pc files only and to put the sysroot
  # in front of the paths they give. pkg-config runs only while CMake configures, which reads
  # this file every time; so does a consumer project configured with it.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${CMAKE_SYSROOT}/usr/lib/${KIVCGI_TRIPLET}/pkgconfig:${CMAKE_SYSROOT}/usr/lib/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
else()
  # Multiarch: the target's files live beside the host's, in /usr/lib/<triplet> and
  # /usr/include/<triplet>, which the cross compiler and CMAKE_LIBRARY_ARCHITECTURE search.
  # <triplet>-pkg-config (package pkgconf:<arch>) reads the target's .pc files; without it
  # the host's pkg-config is pointed at them.
  find_program(KIVCGI_TARGET_PKG_CONFIG ${KIVCGI_TRIPLET}-pkg-config)
  if(KIVCGI_TARGET_PKG_CONFIG)
    set(PKG_CONFIG_EXECUTABLE ${KIVCGI_TARGET_PKG_CONFIG} CACHE FILEPATH "pkg-config for the target")
  else()
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KIVCGI_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  endif()
endif()

# Target programs run under user-mode emulation (tests, test discovery). QEMU_LD_PREFIX, when
# set, names a root that holds the target's loader and libraries; without it the multiarch
# loader /lib/ld-linux-*.so.* of the host is used.
find_program(KIVCGI_QEMU_EXECUTABLE ${KIVCGI_QEMU})
if(KIVCGI_QEMU_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVCGI_QEMU_EXECUTABLE})
  if(CMAKE_SYSROOT)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L ${CMAKE_SYSROOT})
  elseif(DEFINED ENV{QEMU_LD_PREFIX})
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -L $ENV{QEMU_LD_PREFIX})
  endif()
endif()
