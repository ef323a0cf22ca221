#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
set -euo pipefail

# The DOS build and its tests need dosbox, mtools and dosfstools; the fuzz
# targets clang with its runtime, and their coverage llvm's profile tools;
# the benchmarks hyperfine and strace.
packages=(cmake g++ make libgtest-dev python3 dosbox mtools dosfstools clang-14
  libclang-rt-14-dev llvm-14 hyperfine strace)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
