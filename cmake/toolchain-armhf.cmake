# Cross build for 32-bit Arm with hardware floating point (Debian's
# arm-linux-gnueabihf): the crossbuild-essential-armhf compilers, the :armhf
# libraries of the host's multiarch directories, and KIV_ARMHF_SYSROOT for the
# packages that cannot be installed beside their amd64 twin (unpacked there).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that the passing of some structs changed in GCC 7 on this ABI; all
# our code is built by one compiler, so the note says nothing to us.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT KIV_ARMHF_SYSROOT AND DEFINED ENV{KIV_ARMHF_SYSROOT})
  set(KIV_ARMHF_SYSROOT "$ENV{KIV_ARMHF_SYSROOT}")
endif()
# Passed on to the try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_ARMHF_SYSROOT)

# Libraries, headers and package files come from the private sysroot and the
# host's /usr (its arm-linux-gnueabihf directories); programs from the host.
set(CMAKE_FIND_ROOT_PATH ${KIV_ARMHF_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the armhf .pc files only.
set(_kiv_pc_dirs /usr/lib/arm-linux-gnueabihf/pkgconfig /usr/share/pkgconfig)
if(KIV_ARMHF_SYSROOT)
  list(PREPEND _kiv_pc_dirs ${KIV_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig)
endif()
string(REPLACE ";" ":" _kiv_pc_dirs "${_kiv_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_kiv_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The Python headers of Debian's libpython3.11-dev:armhf: its pyconfig.h picks
# the armhf one for this compiler. No interpreter of the target runs here.
set(Python_INCLUDE_DIR /usr/include/python3.11 CACHE PATH "")
set(Python_LIBRARY /usr/lib/arm-linux-gnueabihf/libpython3.11.so CACHE FILEPATH "")
