#!/usr/bin/env bash
# Times copy_file on a 1 GiB file for several transfer units, beside
# cp --preserve=timestamps on the same file in the same run (best of 3 each).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDISKFILL_TESTS=OFF >/dev/null
cmake --build "$build" --target diskfill_copy_bench -j "$(nproc)" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/diskfill-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c 1G /dev/urandom >"$work/source.dat"
cat "$work/source.dat" >/dev/null

best_of_3() {
  local best=
  for _ in 1 2 3; do
    rm -f "$work/copy.dat" "$work/COPY.DAT"
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    [ -z "$best" ] || [ "$ms" -lt "$best" ] && best=$ms
  done
  echo "$best"
}

cd "$work"
printf '%-28s %8s\n' "copy" "best ms"
printf '%-28s %8s\n' "cp --preserve=timestamps" "$(best_of_3 cp --preserve=timestamps source.dat copy.dat)"
for unit in 4096 16384 65536 131072 262144 1048576; do
  printf '%-28s %8s\n' "copy_file, unit $unit" \
    "$(DISKFILL_COPY_UNIT=$unit best_of_3 "$OLDPWD/$build/bench/diskfill_copy_bench" SOURCE.DAT COPY.DAT)"
done
