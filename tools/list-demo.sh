#!/bin/bash
# Lists scanners with `scanimage -L` through the built library, finding a simulated network scanner
# by discovery, as a real one on the local network would be found.
#
#   tools/list-demo.sh [--model MODEL]
#
# Discovery asks on every network interface but the loopback, so the simulated scanner sits on the
# far side of a veth pair: everything runs inside a private network namespace (tools/nsrun) and a
# second one created there; nothing is sent on the machine's own interfaces. On the far side
# (10.77.0.2) tests/sim/slp_responder answers the SLP request with the model and
# tests/sim/scanner_sim accepts the connection on port 9200; the configuration file holds "tcp".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
model=QTRX7700ADN
while [ $# -gt 0 ]; do
  case $1 in
    --model) model=$2; shift 2 ;;
    *) echo "usage: $0 [--model MODEL]" >&2; exit 2 ;;
  esac
done

bash tools/install-deps.sh >&2
build=$root/out/build-demo
mkdir -p "$root/out"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release > "$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target sane scanner_sim slp_responder >&2

bash tools/nsrun bash -c '
  set -eu
  build=$1; model=$2
  # The far side: a network namespace of its own, held open by a sleeping process.
  unshare --net sleep infinity &
  holder=$!
  pids=$holder
  trap "kill \$pids 2>/dev/null || true" EXIT
  for _ in $(seq 500); do
    [ "$(readlink /proc/$holder/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.01
  done
  far="nsenter --net=/proc/$holder/ns/net"  # a plain command, so that $! is the program itself
  ip link add veth-h type veth peer name veth-p netns "$holder"
  # IPv4 only: an IPv6 link-local address would still be tentative when discovery asks.
  ip link set veth-h addrgenmode none
  $far ip link set veth-p addrgenmode none
  ip addr add 10.77.0.1/24 dev veth-h
  ip link set veth-h up
  $far ip addr add 10.77.0.2/24 dev veth-p
  $far ip link set lo up
  $far ip link set veth-p up

  $far "$build/tests/sim/slp_responder" --address 10.77.0.2 --model "$model" \
    --ready-file /tmp/slp.ready >/dev/null &
  pids="$pids $!"
  $far "$build/tests/sim/scanner_sim" --listen 10.77.0.2 --ready-file /tmp/sim.ready >/dev/null &
  pids="$pids $!"
  for _ in $(seq 500); do
    [ -e /tmp/slp.ready ] && [ -e /tmp/sim.ready ] && break
    sleep 0.01
  done

  mkdir -p /tmp/list-demo
  echo tcp > /tmp/list-demo/xelu_printer.conf
  LD_LIBRARY_PATH=$build SANE_CONFIG_DIR=/tmp/list-demo scanimage -L' list-demo "$build" "$model"
