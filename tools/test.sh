#!/bin/bash
# Installs what is missing, checks the include rule of the folders, builds the library and every
# test, and runs them all: the plain build, then the AddressSanitizer + UndefinedBehaviorSanitizer
# build, then the further stages in tools/ci.d/ in name order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash tools/install-deps.sh
# What Debian's front ends import, for the export test (needs the package archive: outside the namespaces).
bash tools/frontend-imports.sh

build_and_test() {  # folder, cmake options...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

mkdir -p out
echo "== include rule"
python3 tools/check-includes.py
echo "== plain build"
build_and_test "$root/out/build"
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  build_and_test "$root/out/build-asan" -DSANE_SANITIZE=ON

for stage in tools/ci.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $(basename "$stage")"
  bash "$stage" "$root"
done
echo "== all stages passed"
