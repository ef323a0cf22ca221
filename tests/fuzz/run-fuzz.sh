#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each one for
# the given number of seconds (60 by default) from a copy of its corpus, at
# most four at a time. Fails when any target crashes or finds a property
# broken; what it found is left in build/fuzz/run/<target>/.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
build=build/fuzz
run=$build/run
# FUZZ_TARGETS narrows the run to some of them.
read -r -a targets <<<"${FUZZ_TARGETS:-path_name dos_name directory resolve fill_disks fat_image}"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DDISKFILL_FUZZ=ON >/dev/null
cmake --build "$build" -j 8 --target "${targets[@]/%/_fuzz}" >/dev/null

fuzz_one() {
  local name=$1 dir=$run/$1
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp tests/fuzz/corpus/"$name"/* "$dir/corpus/"
  # TMPDIR: the targets that work on real files make them here.
  local status=0
  TMPDIR=$PWD/$dir/tmp "$build/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" \
    -max_len=4096 -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

rm -rf "$run"
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do
    wait -n || true
  done
  fuzz_one "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
  status=$(cat "$run/$name/status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$name/log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "$name: ${runs:-?} runs, nothing found"
    continue
  fi
  failed=1
  echo "$name: FAILED after ${runs:-?} runs (status $status)"
  grep -m1 -A3 -E "^property failed|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer|LeakSanitizer)|runtime error" \
    "$run/$name/log" | sed 's/^/  /' || true
  ls "$run/$name"/crash-* "$run/$name"/timeout-* "$run/$name"/leak-* "$run/$name"/oom-* 2>/dev/null |
    sed 's/^/  input: /' || true
done
exit $failed
