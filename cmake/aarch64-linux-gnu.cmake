# Cross build for the lane's ARM64 board with Debian's cross compiler against an arm64
# system root (the Debian arm64 packages the build needs, unpacked into one folder; the
# machine's own packages are not touched). scripts/arm64.sh sets both up.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#         [-DZIVARAR_ARM64_SYSROOT=/var/cache/zivarar/arm64-sysroot]
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ZIVARAR_ARM64_SYSROOT)
  if(DEFINED ENV{ZIVARAR_ARM64_SYSROOT})
    set(ZIVARAR_ARM64_SYSROOT $ENV{ZIVARAR_ARM64_SYSROOT})
  else()
    set(ZIVARAR_ARM64_SYSROOT /var/cache/zivarar/arm64-sysroot)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIVARAR_ARM64_SYSROOT)
set(CMAKE_SYSROOT ${ZIVARAR_ARM64_SYSROOT})

# Headers, libraries and CMake packages only from the system root; programs (espeak-ng,
# sox, lame for the voice prompts) are the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the system root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ZIVARAR_ARM64_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  ${ZIVARAR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ZIVARAR_ARM64_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the arm64 test program through qemu-user, its libraries
# from the system root.
find_program(ZIVARAR_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(ZIVARAR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZIVARAR_QEMU_AARCH64} -L ${ZIVARAR_ARM64_SYSROOT})
endif()
