#!/bin/bash
# One A4 page from the simulated scanner through the backend, beside the floor of the same bytes,
# at 300 and 600 dpi, colour and gray, raw and JPEG; and the reading process's peak memory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$PWD/out/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target scan_bench scanner_sim >&2
exec bash tools/nsrun "$build/tests/bench/scan_bench"
