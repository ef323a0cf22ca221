#!/usr/bin/env bash
# Builds DISKFILL.COM and runs it in DOSBox, headless: a drive C: of six
# files fills two fresh 1.44 MB floppy images, A: and B:; at the prompt it
# answers B, as a user with two drives would. Then it shows what DOS printed
# and what each floppy holds, as mtools reads it.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh

cmake -S . -B build/plain >/dev/null
cmake --build build/plain -j "$(nproc)" --target diskfill_dos_image launch_dos_image

example=$PWD/build/dos-example
rm -rf "$example"
mkdir -p "$example/c/data" "$example/home"
cp build/plain/DISKFILL.COM build/plain/LAUNCH.COM "$example/c/"
for spec in PHOTOS.TAR:700 MUSIC.ZIP:500 LETTERS.ARJ:400 NOTES.TXT:300 BUDGET.XLS:200 \
  README.TXT:100; do
  head -c "$((${spec#*:} * 1024))" /dev/urandom >"$example/c/data/${spec%:*}"
done
for drive in a b; do
  mkfs.fat -C "$example/$drive.img" 1440 >/dev/null
done
printf 'B' >"$example/c/KEYS.TXT"

# LAUNCH.COM puts standard error in a file, which COMMAND.COM cannot do.
cat >"$example/dosbox.conf" <<EOF
[cpu]
cputype=386
cycles=max
[mixer]
nosound=true
[dos]
keyboardlayout=none
[autoexec]
mount c "$example/c"
imgmount a "$example/a.img" -t floppy
imgmount b "$example/b.img" -t floppy
c:
LAUNCH.COM ERR.TXT DISKFILL.COM C:\\DATA\\*.* A: <KEYS.TXT >OUT.TXT
exit
EOF
echo "C:\\>DISKFILL C:\\DATA\\*.* A:    (answering B at the prompt)"
HOME=$example/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout 120 dosbox -conf "$example/dosbox.conf" -exit >"$example/dosbox.log" 2>&1

# DOS writes CR LF and code page 437, whose 11h draws the Enter key's arrow.
show() { tr -d '\r' <"$1" | iconv -f CP437 -t UTF-8 | sed "s/$(printf '\021')/\xe2\x97\x84/g"; }
show "$example/c/ERR.TXT"
show "$example/c/OUT.TXT"
echo
echo "(DOSBox 0.74 fakes setting a file's date and time, so the copies show none.)"
for drive in a b; do
  MTOOLS_SKIP_CHECK=1 mdir -i "$example/$drive.img" ::
done
