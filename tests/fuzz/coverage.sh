#!/usr/bin/env bash
# Source coverage of the files each fuzz target covers, from replaying its
# committed corpus and, after run-fuzz.sh, what that run added to it. Builds
# the replays with clang's coverage instrumentation in build/coverage.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/coverage
declare -A files=(
  [path_name]="path/path_name.cc"
  [dos_name]="platform/posix/host/dos_name.cc"
  [directory]="platform/posix/directory/directory.cc platform/posix/host/dos_name.cc"
  [resolve]="platform/posix/directory/resolve.cc platform/posix/directory/directory.cc"
  [fill_disks]="driver/diskfill.cc driver/fill_disks.cc copy/copy_file.cc path/path_name.cc"
)
targets=(path_name dos_name directory resolve fill_disks)

flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j 8 --target "${targets[@]/%/_replay}" >/dev/null

for name in "${targets[@]}"; do
  corpora=(tests/fuzz/corpus/"$name")
  [ -d build/fuzz/run/"$name"/corpus ] && corpora+=(build/fuzz/run/"$name"/corpus)
  profile=$build/$name
  LLVM_PROFILE_FILE=$profile.profraw "$build/tests/fuzz/${name}_replay" "${corpora[@]}" 2>/dev/null
  llvm-profdata-14 merge -sparse -o "$profile.profdata" "$profile.profraw"
  echo "== $name (${corpora[*]})"
  # shellcheck disable=SC2086
  llvm-cov-14 report "$build/tests/fuzz/${name}_replay" -instr-profile="$profile.profdata" \
    ${files[$name]}
done
