# Cross build for 64-bit little-endian MIPS with Debian's cross toolchain, against a sysroot of the
# mips64el packages unpacked by tools/cross-build.sh (SANE_MIPS_SYSROOT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(CMAKE_C_COMPILER mips64el-linux-gnuabi64-gcc)
set(CMAKE_CXX_COMPILER mips64el-linux-gnuabi64-g++)

if(NOT SANE_MIPS_SYSROOT)
  set(SANE_MIPS_SYSROOT "$ENV{SANE_MIPS_SYSROOT}")
endif()
if(NOT SANE_MIPS_SYSROOT)
  message(FATAL_ERROR "SANE_MIPS_SYSROOT is not set")
endif()
set(ENV{SANE_MIPS_SYSROOT} "${SANE_MIPS_SYSROOT}")  # seen by try_compile projects too
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SANE_MIPS_SYSROOT)
set(SANE_MIPS_TRIPLET mips64el-linux-gnuabi64)
set(SANE_MIPS_TOOLCHAIN_ROOT /usr/${SANE_MIPS_TRIPLET})

# The toolchain brings its own C library; the sysroot adds the dependencies' headers and libraries.
set(CMAKE_FIND_ROOT_PATH ${SANE_MIPS_SYSROOT} ${SANE_MIPS_TOOLCHAIN_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${SANE_MIPS_TRIPLET})

set(sysroot_libs ${SANE_MIPS_SYSROOT}/usr/lib/${SANE_MIPS_TRIPLET} ${SANE_MIPS_SYSROOT}/lib/${SANE_MIPS_TRIPLET})
string(JOIN ":" sysroot_path ${sysroot_libs})
set(CMAKE_C_FLAGS_INIT "-isystem ${SANE_MIPS_SYSROOT}/usr/include/${SANE_MIPS_TRIPLET}")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${SANE_MIPS_SYSROOT}/usr/include/${SANE_MIPS_TRIPLET}")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-L${SANE_MIPS_SYSROOT}/usr/lib/${SANE_MIPS_TRIPLET} -Wl,-rpath-link,${sysroot_path}")
endforeach()

set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SANE_MIPS_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} ${SANE_MIPS_SYSROOT}/usr/lib/${SANE_MIPS_TRIPLET}/pkgconfig)

# Test programs run under qemu-user with the toolchain's C library as the loader prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips64el -L ${SANE_MIPS_TOOLCHAIN_ROOT}
  -E LD_LIBRARY_PATH=${SANE_MIPS_TOOLCHAIN_ROOT}/lib:${SANE_MIPS_TOOLCHAIN_ROOT}/lib64:${sysroot_path})
