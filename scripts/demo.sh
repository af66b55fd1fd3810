#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts tolma-server with a
# demo account and a few sample files, and runs pelm-drive syncing a demo
# folder with it. Runs until Ctrl-C (or PELM_DEMO_SECONDS seconds; 40 when
# there is no terminal).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${PELM_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELM_TESTS=OFF -DPELM_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

demo=${PELM_DEMO_DIR:-$PWD/demo-run}
seconds=${PELM_DEMO_SECONDS:-}
[ -n "$seconds" ] || { [ -t 0 ] && seconds=0 || seconds=40; }
mkdir -p "$demo/home"
bin="$PWD/$build"
export HOME="$demo/home"
unset XDG_DATA_HOME XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS
data_dir="$HOME/.local/share/kelpo/PelmDrive"
folder="$demo/PelmDrive"

source scripts/demo-server.sh "$bin" "$demo"   # sets server_url and server_files, stops the server on exit

echo "== pelm-drive syncing $folder as demo"
"$bin/pelm-drive" "$server_url" demo demo-password "$folder" &
app_pid=$!
trap 'kill -INT $app_pid 2>/dev/null; wait $app_pid 2>/dev/null; stop_server' EXIT
for _ in $(seq 1 100); do grep -q "Ready, menu is running" "$data_dir/pelmdrive.log" 2>/dev/null && break; sleep 0.2; done
sleep 1
echo "-- the demo folder after the first sync:"
(cd "$folder" && find . -type f | sort | sed 's/^\.\//  /')
stamp=$(date +%H:%M:%S)
echo "Edited at $stamp by the demo." >"$folder/Documents/from-this-computer.txt"
echo "-- wrote Documents/from-this-computer.txt locally; waiting for it on the server..."
for _ in $(seq 1 50); do [ -f "$server_files/Documents/from-this-computer.txt" ] && break; sleep 0.2; done
[ -f "$server_files/Documents/from-this-computer.txt" ] && echo "   on the server: $(cat "$server_files/Documents/from-this-computer.txt")"
echo "-- the menu (pelm-drive --status):"
"$bin/pelm-drive" --status | head -n 16 | sed 's/^/  /'
cat <<MSG

Watch it:   HOME=$HOME $bin/pelm-drive --status
Click:      HOME=$HOME $bin/pelm-drive --click Quit
Log:        $data_dir/pelmdrive.log
Folder:     $folder   (server copy: $server_files)
MSG
if [ "$seconds" -eq 0 ]; then
  echo "Running; press Ctrl-C to stop."
  wait $app_pid
else
  echo "Running for $seconds s."
  sleep "$seconds"
fi
