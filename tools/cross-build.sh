#!/bin/bash
# Cross-builds the library and its unit tests for mips64el and runs the tests under qemu-user.
# The sysroot of mips64el dependency packages is unpacked once into out/mips64el-sysroot.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
sysroot=$root/out/mips64el-sysroot
build=$root/out/build-mips64el
jobs=$(nproc)

bash tools/install-deps.sh g++-mips64el-linux-gnuabi64 qemu-user
. tools/mips64el-debs.sh

# Only unpacked, never installed: the host's own packages stay as they are.
sysroot_packages=(libusb-1.0-0 libusb-1.0-0-dev libudev1 libjpeg62-turbo libjpeg62-turbo-dev
                  libmd0 libmd-dev libgtest-dev libgmock-dev)
if [ ! -f "$sysroot/.complete" ]; then
  mips64el_archive_ready libusb-1.0-0
  rm -rf "$sysroot" "$root/out/mips64el-debs"
  mips64el_unpack "$root/out/mips64el-debs" "$sysroot" "${sysroot_packages[@]}"
  touch "$sysroot/.complete"
fi

export SANE_MIPS_SYSROOT=$sysroot
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mips64el-toolchain.cmake" \
  -DSANE_MIPS_SYSROOT="$sysroot" -DSANE_CROSS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"

header=$(readelf -h "$build/libsane.so.1")
echo "$header" | grep -E "Class|Data|Machine|Flags"
echo "$header" | grep -q 'ELF64' && echo "$header" | grep -q 'little endian' &&
  echo "$header" | grep -q 'MIPS' || { echo "libsane.so.1 is not a 64-bit little-endian MIPS library"; exit 1; }

(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 900)
