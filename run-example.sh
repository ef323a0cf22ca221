#!/usr/bin/env bash
# Builds diskfill and fills two 1440K "floppies", A: and B:, from a drive C:
# of six files; at the prompt it answers B, as a user with two drives would.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j "$(nproc)" --target diskfill

example=build/example
rm -rf "$example"
mkdir -p "$example/c" "$example/a" "$example/b"
for spec in photos.tar:700 music.zip:500 letters.arj:400 notes.txt:300 budget.xls:200 readme.txt:100; do
  head -c "$((${spec#*:} * 1024))" /dev/urandom >"$example/c/${spec%:*}"
done

export DOS_DRIVE_C=$example/c DOS_DRIVE_A=$example/a DOS_DRIVE_B=$example/b
export DOS_DRIVE_A_SIZE=1440K DOS_DRIVE_B_SIZE=1440K
set -x
printf 'b' | build/plain/diskfill 'C:\*.*' A:
set +x
echo
ls -l "$example/a" "$example/b"
