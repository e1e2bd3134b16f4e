# SPDX-License-Identifier: GPL-2.0-or-later
# Cross-builds starwriter for 64-bit Windows with Debian's MinGW-w64, from Linux.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#         -DSTARWRITER_WINDOWS_PREFIX=DIR -DSTARWRITER_WINEPREFIX=DIR ...
# scripts/build-windows does it all. STARWRITER_WINDOWS_PREFIX holds the libraries
# cross-built from Debian's sources (SDL2, libxmp, libpng, zlib, GoogleTest); the build-time
# tools run under Wine, in the private prefix STARWRITER_WINEPREFIX, so the tables they
# generate come from the same code as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_mingw x86_64-w64-mingw32)

# The posix thread model: with GCC 12 the win32 model has no std::mutex or std::thread.
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
# The archiver the compiler's link-time optimiser understands.
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

# The C++ runtime, libgcc and winpthreads linked in: the exe needs no DLLs but the
# system's and libxmp.dll (which stays a DLL so that users can replace it).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Seen by the compiler checks too, which read this file again in their own builds.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STARWRITER_WINDOWS_PREFIX STARWRITER_WINEPREFIX)
if(NOT STARWRITER_WINDOWS_PREFIX AND DEFINED ENV{STARWRITER_WINDOWS_PREFIX})
  set(STARWRITER_WINDOWS_PREFIX $ENV{STARWRITER_WINDOWS_PREFIX})
endif()
if(NOT STARWRITER_WINEPREFIX)
  set(STARWRITER_WINEPREFIX ${CMAKE_BINARY_DIR}/wine)
endif()

# Headers and libraries only from the MinGW sysroot and the libraries' prefix; programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_mingw} ${STARWRITER_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(STARWRITER_WINDOWS_PREFIX)
  # pkg-config sees only the cross-built libraries, and --static gives their private
  # dependencies (SDL2's Windows system libraries, libpng's zlib) for a static link.
  set(ENV{PKG_CONFIG_LIBDIR} ${STARWRITER_WINDOWS_PREFIX}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(PKG_CONFIG_ARGN --static CACHE STRING "pkg-config's extra arguments")
endif()

# Build-time tools and tests run under Wine. gtest's test listing waits for ctest rather
# than running every test program under Wine at link time.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH _source)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${STARWRITER_WINEPREFIX} "STARWRITER_WINE_PATH=Z:${STARWRITER_WINDOWS_PREFIX}/bin"
    ${_source}/packaging/windows/wine-run)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
