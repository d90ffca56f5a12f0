#!/bin/bash
# Lists the SANE symbols that Debian's front ends import from libsane.so.1 (scanimage and saned from
# sane-utils, simple-scan, xsane) into out/frontend-imports.txt, for the export test. Runs outside
# any namespace, since it downloads the packages; they are kept in out/frontend-debs.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$PWD/out
debs=$out/frontend-debs
mkdir -p "$debs"
packages=(sane-utils simple-scan xsane)
programs=(usr/bin/scanimage usr/sbin/saned usr/bin/simple-scan usr/bin/xsane)

missing=()
for p in "${packages[@]}"; do
  compgen -G "$debs/${p}_*.deb" > /dev/null || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if ! (cd "$debs" && apt-get download "${missing[@]}"); then
    [ "$(id -u)" -eq 0 ] && apt-get update -q
    (cd "$debs" && apt-get download "${missing[@]}")
  fi
fi

tree=$debs/tree
rm -rf "$tree"
mkdir -p "$tree"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$tree"; done

list=$(mktemp)
for program in "${programs[@]}"; do
  [ -f "$tree/$program" ] || { echo "frontend-imports: $program missing from the packages" >&2; exit 1; }
  objdump -T "$tree/$program" | awk '$0 ~ /\*UND\*/ { print $NF }' |
    grep -E '^(sane_|sanei_|md5_buffer$)' >> "$list" || true
done
sort -u "$list" > "$out/frontend-imports.txt"
rm -f "$list"
echo "frontend-imports: $(wc -l < "$out/frontend-imports.txt") symbols in out/frontend-imports.txt"
