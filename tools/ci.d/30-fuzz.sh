#!/bin/bash
# Fuzzing stage: the band formatter's libFuzzer target (clang, AddressSanitizer, UBSan) runs for
# a bounded time from the committed seed corpus, inside a private namespace. A crash fails CI.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
dir=$root/out/build-fuzz
seconds=${SANE_FUZZ_SECONDS:-60}
mkdir -p "$dir"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANE_FUZZ=ON \
  -DSANE_BUILD_TESTS=ON > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" --target band_format_fuzz
# New inputs go to a scratch corpus; the committed seeds are only read.
work=$dir/corpus-band-format
mkdir -p "$work" "$dir/artifacts"
"$root/tools/nsrun" "$dir/tests/fuzz/band_format_fuzz" -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
  "$work" "$root/tests/fuzz/corpus"
