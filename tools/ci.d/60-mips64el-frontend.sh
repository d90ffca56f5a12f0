#!/bin/bash
# The target platform driven as users drive it: Debian's mips64el scanimage (sane-utils), unpacked
# into the mips64el sysroot with the libraries its loader needs, runs under qemu-user through the
# mips64el libsane.so.1 against the host simulator, and every page must equal, byte for byte, the
# page of the same job through the host build. Misaligned reads or records laid out differently on
# the target show here as a page or a command stream that differs.
#
#   bash tools/ci.d/60-mips64el-frontend.sh [ROOT]
#
# Needs the host build (out/build) and the cross build (out/build-mips64el) of the earlier stages;
# builds what is missing of them. The pages, logs and loader traces go to out/mips64el-frontend/.
set -euo pipefail
mode='stage'
if [ "${1:-}" = --jobs ]; then mode='jobs'; shift; fi
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
self=$root/tools/ci.d/$(basename "$0")
host=$root/out/build
cross=$root/out/build-mips64el
sysroot=$root/out/mips64el-sysroot
work=$root/out/mips64el-frontend
triplet=mips64el-linux-gnuabi64
toolchain=/usr/$triplet
# Where the mips64el loader looks, in order: our library first, then the toolchain's C library,
# then the unpacked packages. No libsane.so.1 but ours exists in any of them.
library_path=("$cross" "$toolchain/lib" "$toolchain/lib64" "$sysroot/lib/$triplet"
              "$sysroot/usr/lib/$triplet")

# The jobs: name | model | simulator options | scanimage options | pages.
# One page is written with -o, more with --batch (a feeder job). The flatbed jobs scan the whole
# A4 glass, but for a corner of it at 600 dpi.
jobs_table='
gray-300        | QTRX7700ADN |                     | --mode Gray --resolution 300
lineart-300     | QTRX7700ADN |                     | --mode Lineart --resolution 300
color-300       | QTRX7700ADN |                     | --mode Color --resolution 300
color-200-raw   | QTRX7700ADN |                     | --mode Color --resolution 200
color-200-jpeg  | QTRX7700ADN | --layout jpeg       | --mode Color --resolution 200
jpeg-300        | QTRX7700ADN | --layout jpeg       | --mode Color --resolution 300
brg-300         | QTRX7700ADN | --layout brg        | --mode Color --resolution 300
color-600       | QTRX7700ADN |                     | --mode Color --resolution 600 -x 40 -y 50
feeder-2-sheets | QTRX7700ADN | --pages 2 --paper 2 | --source "Automatic Document Feeder" --mode Gray --resolution 300 | 2
duplex-1-sheet  | TV8855ADN   | --pages 1 --paper 1 | --source "Automatic Document Feeder(Duplex)" --mode Color --resolution 300 | 2
secure-TV8850   | TV8850      | --layout brg        | --mode Color --resolution 300
'

say() { echo "60-mips64el-frontend: $*"; }

# The job fields of one table line, trimmed, into job_name, job_model, job_sim, job_scan, job_pages.
parse_job() {
  local IFS='|' fields=()
  read -r -a fields <<< "$1"
  trim() { local s=$1; s=${s#"${s%%[![:space:]]*}"}; echo "${s%"${s##*[![:space:]]}"}"; }
  job_name=$(trim "${fields[0]}")
  job_model=$(trim "${fields[1]}")
  job_sim=$(trim "${fields[2]}")
  job_scan=$(trim "${fields[3]}")
  job_pages=$(trim "${fields[4]:-1}")
}

# ---- Inside the private namespace: run every job on both builds and compare.
if [ "$mode" = jobs ]; then
  lib_path=$(IFS=:; echo "${library_path[*]}")
  our_lib=$(realpath "$cross/libsane.so.1")
  host_lib=$(realpath "$host/libsane.so.1")
  failures=0
  fail() { say "FAIL job $job_name: $*"; failures=$((failures + 1)); }

  # run_side SIDE: one job on one build, into $work/$job_name/SIDE; returns scanimage's status.
  run_side() {
    local side=$1 dir=$work/$job_name/$1 sim_pid status=0
    rm -rf "$dir"
    mkdir -p "$dir"
    rm -f /tmp/sim.ready /tmp/com.xelu_printer.unlockTick  # each run starts as a fresh device
    local sim_args=() scan_args=()
    eval "sim_args=($job_sim) scan_args=($job_scan)"  # the table's own quoting
    "$host/tests/sim/scanner_sim" --listen 127.0.0.2:9200 --ready-file /tmp/sim.ready \
      --record "$dir/sent.bin" "${sim_args[@]}" > "$dir/sim.log" 2>&1 &
    sim_pid=$!
    for _ in $(seq 500); do [ -e /tmp/sim.ready ] && break; sleep 0.01; done
    local out=(-o "$dir/page1.pnm")
    [ "$job_pages" -gt 1 ] && out=("--batch=$dir/page%d.pnm")
    local args=(-d "tcp 127.0.0.2 9200-$job_model" --format=pnm "${scan_args[@]}" "${out[@]}")
    local vars=(LANG=C SANE_CONFIG_DIR=/tmp SANE_DEBUG_XELU_PRINTER=1 LD_DEBUG=libs) v guest=()
    if [ "$side" = host ]; then
      timeout 120 env -u LD_PRELOAD "${vars[@]}" LD_LIBRARY_PATH="$host" \
        scanimage "${args[@]}" > "$dir/stdout" 2> "$dir/stderr" || status=$?
    else
      # The loader's variables go to the emulated program only (-E), not to qemu itself.
      for v in "${vars[@]}" LD_LIBRARY_PATH="$lib_path"; do guest+=(-E "$v"); done
      timeout 300 env -u LD_PRELOAD -u LD_LIBRARY_PATH qemu-mips64el -L "$toolchain" "${guest[@]}" \
        "$sysroot/usr/bin/scanimage" "${args[@]}" > "$dir/stdout" 2> "$dir/stderr" || status=$?
    fi
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    return $status
  }

  # check_library SIDE EXPECTED: the loader's trace names EXPECTED as the one libsane it started.
  check_library() {
    local side=$1 expected=$2 dir=$work/$job_name/$1 loaded path seen=()
    loaded=$(sed -n 's/^ *[0-9]*:[[:space:]]*calling init: \(.*libsane[^/]*\)$/\1/p' "$dir/stderr")
    if [ -z "$loaded" ]; then
      fail "$side: the loader's trace shows no libsane.so.1 started (see $dir/stderr)"
      return
    fi
    while read -r path; do seen+=("$(realpath -m "$path")"); done <<< "$loaded"
    if [ "${#seen[@]}" -ne 1 ] || [ "${seen[0]}" != "$expected" ]; then
      fail "$side: the loader took ${seen[*]}, not $expected"
    fi
    grep -q '\[xelu_printer\]' "$dir/stderr" ||
      fail "$side: no debug line of the project's library (see $dir/stderr)"
  }

  while IFS= read -r line; do
    [ -n "${line//[[:space:]]/}" ] || continue
    parse_job "$line"
    start=$(date +%s%N)
    failures_before=$failures
    host_status=0; mips_status=0
    run_side host || host_status=$?
    run_side mips64el || mips_status=$?
    took=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$host_status" -eq 0 ] ||
      fail "host scanimage exited with $host_status: $(grep -v '^ *[0-9]*:' "$work/$job_name/host/stderr" | tail -n 2 | tr '\n' ' ')"
    [ "$mips_status" -eq 0 ] ||
      fail "mips64el scanimage exited with $mips_status: $(grep -v '^ *[0-9]*:' "$work/$job_name/mips64el/stderr" | tail -n 2 | tr '\n' ' ')"
    check_library host "$host_lib"
    check_library mips64el "$our_lib"
    for page in $(seq "$job_pages"); do
      h=$work/$job_name/host/page$page.pnm
      m=$work/$job_name/mips64el/page$page.pnm
      if [ ! -s "$h" ]; then fail "page $page: the host build wrote none"; continue; fi
      if [ ! -s "$m" ]; then fail "page $page: the mips64el build wrote none"; continue; fi
      if ! difference=$(cmp -- "$h" "$m" 2>&1); then
        fail "page $page differs from the host's, first at ${difference##* differ: }" \
          "($(stat -c %s "$m") bytes on mips64el, $(stat -c %s "$h") on the host)"
      fi
    done
    extra=$work/$job_name/mips64el/page$((job_pages + 1)).pnm
    [ ! -e "$extra" ] || fail "the mips64el build wrote more than $job_pages pages"
    [ ! -e "${extra/mips64el/host}" ] || fail "the host build wrote more than $job_pages pages"
    # What the two libraries sent the scanner, byte for byte: the settings blocks among it.
    cmp -s "$work/$job_name/host/sent.bin" "$work/$job_name/mips64el/sent.bin" ||
      fail "the commands sent to the scanner differ: $(cmp "$work/$job_name/host/sent.bin" "$work/$job_name/mips64el/sent.bin" 2>&1 | sed 's/^[^:]*: //')"
    # Pages of a job that passed are not kept: they are hundreds of megabytes in all.
    [ "$failures" -gt "$failures_before" ] || rm -f "$work/$job_name"/*/page*.pnm
    printf '  %-16s %d page(s), both builds in %d ms\n' "$job_name" "$job_pages" "$took"
  done <<< "$jobs_table"
  [ "$failures" -eq 0 ] || { say "$failures check(s) failed"; exit 1; }
  exit 0
fi

# ---- Outside: the builds, the front end in the sysroot, then the jobs in a private namespace.
cd "$root"
bash tools/install-deps.sh g++-mips64el-linux-gnuabi64 qemu-user
. tools/mips64el-debs.sh
mkdir -p "$work"

if [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$host.configure.log" 2>&1 ||
    { cat "$host.configure.log"; exit 1; }
fi
cmake --build "$host" -j "$(nproc)" --target sane scanner_sim > "$work/host-build.log" 2>&1 ||
  { cat "$work/host-build.log"; exit 1; }
if [ ! -f "$cross/CMakeCache.txt" ] || [ ! -f "$sysroot/.complete" ]; then bash tools/cross-build.sh; fi
export SANE_MIPS_SYSROOT=$sysroot
cmake --build "$cross" -j "$(nproc)" --target sane > "$work/cross-build.log" 2>&1 ||
  { cat "$work/cross-build.log"; exit 1; }

find_library() {  # the first folder of the loader's path that holds the file named $1
  local dir
  for dir in "${library_path[@]}"; do
    [ -e "$dir/$1" ] && { echo "$dir/$1"; return 0; }
  done
  return 1
}

# Every shared library that the loader will be asked for, from scanimage down (readelf -d NEEDED,
# recursively), that no folder of its path holds: "SONAME NEEDED-BY" lines.
missing_libraries() {
  local queue=("$sysroot/usr/bin/scanimage")
  local visited=" " object soname path
  while [ ${#queue[@]} -gt 0 ]; do
    object=${queue[0]}
    queue=("${queue[@]:1}")
    for soname in $(readelf -d "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      if path=$(find_library "$soname"); then
        path=$(realpath "$path")
        case $visited in *" $path "*) ;; *) visited+="$path "; queue+=("$path") ;; esac
      else
        echo "$soname $object"
      fi
    done
  done
}

# The package that ships the library SONAME, among those the unpacked packages depend on: the one
# the host's own package database names for it, else the one Debian's naming rule gives it.
frontend_debs=$root/out/mips64el-frontend-debs
package_of() {
  local soname=$1 depends name base major
  depends=" $(for deb in "$frontend_debs"/*.deb; do dpkg-deb -f "$deb" Depends Pre-Depends; done |
    tr '|' ',' | tr ',' '\n' | sed 's/(.*//; s/:any//; s/^[A-Za-z-]*: *//' | awk 'NF { print $1 }' |
    grep -vx libsane1 | sort -u | tr '\n' ' ')"
  for name in $(dpkg -S "*/$soname" 2>/dev/null | sed 's/[:,].*//' | sort -u); do
    case $depends in *" $name "*) echo "$name"; return 0 ;; esac
  done
  base=${soname%%.so.*}
  major=${soname##*.so.}
  major=${major%%.*}
  case $base in *[0-9]) name=$base-$major ;; *) name=$base$major ;; esac
  name=$(echo "$name" | tr 'A-Z_' 'a-z-')
  case $depends in *" $name "*) echo "$name"; return 0 ;; esac
  return 1
}

if [ ! -f "$sysroot/.frontend-complete" ] || [ ! -x "$sysroot/usr/bin/scanimage" ]; then
  mips64el_archive_ready sane-utils
  rm -rf "$frontend_debs"
  mips64el_unpack "$frontend_debs" "$sysroot" sane-utils
  unpacked=" sane-utils "
  for _ in $(seq 20); do
    missing=$(missing_libraries | sort -u -k1,1)
    [ -n "$missing" ] || break
    wanted=()
    while read -r soname needer; do
      if ! package=$(package_of "$soname"); then
        say "no package that scanimage's packages depend on ships $soname (needed by $needer)"
        exit 1
      fi
      case $unpacked in
        *" $package "*) say "$package is unpacked but $soname is still missing"; exit 1 ;;
      esac
      case " ${wanted[*]} " in *" $package "*) ;; *) wanted+=("$package") ;; esac
    done <<< "$missing"
    say "unpacking ${wanted[*]}"
    mips64el_unpack "$frontend_debs" "$sysroot" "${wanted[@]}"
    unpacked+="${wanted[*]} "
  done
  touch "$sysroot/.frontend-complete"
fi

# Before any job: the loader finds every library, ours for libsane.so.1, and no other SANE library
# lies anywhere in the sysroot.
missing=$(missing_libraries)
[ -z "$missing" ] || { say "the mips64el loader would miss: $missing"; exit 1; }
[ "$(find_library libsane.so.1)" = "$cross/libsane.so.1" ] ||
  { say "libsane.so.1 is not found first in $cross"; exit 1; }
others=$(find "$sysroot" -name 'libsane.so*' | head -n 3)
[ -z "$others" ] || { say "a SANE library other than ours is in the sysroot: $others"; exit 1; }
readelf -h "$cross/libsane.so.1" | grep -q 'MIPS' || { say "$cross/libsane.so.1 is not MIPS"; exit 1; }
readelf -h "$sysroot/usr/bin/scanimage" | grep -q 'MIPS' ||
  { say "$sysroot/usr/bin/scanimage is not MIPS"; exit 1; }
say "scanimage $(dpkg-deb -f "$frontend_debs"/sane-utils_*.deb Version) (mips64el) under $(qemu-mips64el --version | head -n 1)"

start=$(date +%s)
bash "$root/tools/nsrun" bash "$self" --jobs "$root"
say "all jobs equal on mips64el and the host, through our library, in $(( $(date +%s) - start )) s"
