#!/bin/bash
# Scans one A4 colour page with scanimage through the built library and prints the image file name.
#
#   tools/scan-demo.sh [--device "tcp ADDRESS 9200-MODEL"] [--output FILE]
#
# Without --device a simulated network scanner is started on 127.0.0.2:9200 inside a private
# network namespace (nothing reaches the machine's network); with --device the named scanner is
# used directly, e.g. --device "tcp 192.168.1.20 9200-QTRX7700ADN".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
device=
output=$root/out/scan-demo.png
while [ $# -gt 0 ]; do
  case $1 in
    --device) device=$2; shift 2 ;;
    --output) output=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: $0 [--device \"tcp ADDRESS 9200-MODEL\"] [--output FILE]" >&2; exit 2 ;;
  esac
done

bash tools/install-deps.sh >&2
build=$root/out/build-demo
mkdir -p "$root/out"  # a fresh clone has none; the configure log goes there
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target sane scanner_sim >&2
mkdir -p "$(dirname "$output")"
rm -f "$output"

scan_args=(--mode Color --resolution 300 -l 0 -t 0 -x 210 -y 297 --format=png -o "$output")
if [ -n "$device" ]; then
  LD_LIBRARY_PATH=$build SANE_CONFIG_DIR=$build scanimage -d "$device" "${scan_args[@]}" >&2
else
  # The simulator and scanimage share one private network namespace with its own loopback.
  bash tools/nsrun bash -c '
    sim=$1; lib=$2; shift 2
    "$sim" --listen 127.0.0.2:9200 --ready-file /tmp/sim.ready >/dev/null &
    pid=$!
    for _ in $(seq 500); do [ -e /tmp/sim.ready ] && break; sleep 0.01; done
    status=0
    LD_LIBRARY_PATH=$lib SANE_CONFIG_DIR=$lib scanimage -d "tcp 127.0.0.2 9200-QTRX7700ADN" "$@" >&2 ||
      status=$?
    kill "$pid"; wait "$pid" 2>/dev/null || true
    exit $status' demo "$build/tests/sim/scanner_sim" "$build" "${scan_args[@]}"
fi
echo "$output"
