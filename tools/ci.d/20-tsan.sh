#!/bin/bash
# ThreadSanitizer build: the tests labelled "threaded", whose threads share state (the scan job
# thread, the read side and the page buffers, discovery probes, transports against peer threads).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
dir=$root/out/build-tsan
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANE_TSAN=ON > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
cd "$dir"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest -j "$(nproc)" --output-on-failure --timeout 600 -L '^threaded$'
