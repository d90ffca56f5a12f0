# shellcheck shell=bash
# Debian's mips64el packages, downloaded and unpacked into a folder without being installed: the
# host's own packages stay as they are. Sourced by tools/cross-build.sh and the front-end stage.

# The mips64el architecture in the package archive, with its package lists read; PROBE is a
# package that the lists must know.
mips64el_archive_ready() {
  local probe=$1
  if ! dpkg --print-foreign-architectures | grep -qx mips64el; then
    dpkg --add-architecture mips64el
    apt-get update -q
  elif ! apt-cache show "$probe:mips64el" >/dev/null 2>&1; then
    apt-get update -q
  fi
}

# mips64el_unpack DEBS ROOT PACKAGE...: downloads the packages' mips64el debs into the folder DEBS
# and unpacks each into ROOT.
mips64el_unpack() {
  local debs=$1 root=$2 package deb
  shift 2
  mkdir -p "$debs" "$root"
  # apt-get download hands the transfer to its unprivileged user, who writes into the folder.
  (cd "$debs" && chmod 777 . && apt-get download -q "${@/%/:mips64el}")
  for package in "$@"; do
    for deb in "$debs/${package}_"*.deb; do dpkg-deb -x "$deb" "$root"; done
  done
}
