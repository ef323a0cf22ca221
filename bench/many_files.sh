#!/usr/bin/env bash
# Runs diskfill over 10,000 and then 100,000 files in one directory onto a
# drive that holds about half of them, answering Esc at the first prompt,
# and prints the wall time and the peak memory of each run. The two should
# be about ten times apart: no step may grow faster than the file count.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDISKFILL_TESTS=OFF >/dev/null
cmake --build "$build" --target diskfill -j "$(nproc)" >/dev/null
binary=$PWD/$build/diskfill

work=$(mktemp -d "${TMPDIR:-/tmp}/diskfill-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%8s %10s %12s %10s\n' files seconds "peak KiB" copied
for count in 10000 100000; do
  rm -rf "$work/c" "$work/a"
  mkdir -p "$work/c" "$work/a"
  # Sizes 0 to 2047 bytes; half the names are long, so they get aliases.
  capacity=$(python3 - "$work/c" "$count" <<'PY'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(count)
sizes = [rng.randrange(2048) for _ in range(count)]
for i, size in enumerate(sizes):
    name = f"F{i:07d}.DAT" if i % 2 else f"long file name {i}.data"
    with open(os.path.join(root, name), "wb") as f:
        f.write(b"x" * size)
# Largest first, so the larger half of the files fills the drive.
print(sum(sorted(sizes, reverse=True)[: count // 2]))
PY
  )
  export DOS_DRIVE_C=$work/c DOS_DRIVE_A=$work/a DOS_DRIVE_A_SIZE=$capacity
  sync
  printf '\033' >"$work/esc"
  /usr/bin/time -f '%e %M' -o "$work/time" \
    "$binary" 'C:\*.*' A: <"$work/esc" >"$work/out" 2>"$work/err" || true
  read -r seconds peak <"$work/time"
  printf '%8d %10s %12s %10d\n' "$count" "$seconds" "$peak" "$(ls "$work/a" | wc -l)"
done
