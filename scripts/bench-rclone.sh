#!/usr/bin/env bash
# The sync engine's initial pull against its peer, in one run on the same
# machine: the engine's pull of 10,000 files of 4 KiB in 100 folders from
# tolma-server on loopback (Release build of pelm_bench), then `rclone copy`
# from `rclone serve webdav` on loopback of the same tree shape, and the
# ratio of the two rates. Needs Debian's rclone (installed here when
# missing); not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rclone >/dev/null || apt-get install -y -qq rclone >/dev/null

build=${PELM_BENCH_BUILD_DIR:-build-rel}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELM_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target pelm_bench >/dev/null
engine_json=$(mktemp)
"$build/pelm_bench" --benchmark_filter='BM_PullAndUnchangedPull' --benchmark_format=json >"$engine_json" 2>/dev/null
engine=$(python3 -c "import json,sys; b=json.load(open('$engine_json'))['benchmarks'][0]; print(f\"{b['initial_files_per_s']:.1f}\")")
rm -f "$engine_json"
echo "engine initial pull: $engine files/s"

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
python3 - "$start" "$end" "$count" "$engine" <<'PY'
import sys
start, end, count, engine = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
rate = count / (end - start)
print(f"rclone copy over webdav: {count} files in {end - start:.1f} s = {rate:.0f} files/s")
print(f"ratio engine / rclone: {engine / rate:.2f}")
PY
