#!/usr/bin/env bash
# The peer the sync engine's benchmark is compared with: `rclone copy` from
# `rclone serve webdav` on loopback, on the same tree as the engine's initial
# pull (10,000 files of 4 KiB in 100 folders). Prints files/s. Needs Debian's
# rclone (installed here when missing); not part of the tests.
set -euo pipefail
command -v rclone >/dev/null || apt-get install -y -qq rclone >/dev/null
work=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$work"' EXIT
head -c 4096 /dev/urandom >"$work/block"
for d in $(seq -w 0 99); do
  mkdir -p "$work/src/d$d"
  for f in $(seq -w 0 99); do cp "$work/block" "$work/src/d$d/f$f.bin"; done
done
port=$((20000 + RANDOM % 20000))
rclone serve webdav "$work/src" --addr "127.0.0.1:$port" >/dev/null 2>&1 &
server=$!
sleep 1.5
start=$(date +%s.%N)
rclone copy ":webdav,url='http://127.0.0.1:$port':" "$work/dst" --transfers 4 >/dev/null 2>&1
end=$(date +%s.%N)
count=$(find "$work/dst" -type f | wc -l)
python3 -c "s=$end-$start; print(f'rclone copy over webdav: {$count} files in {s:.1f} s = {$count/s:.0f} files/s')"
