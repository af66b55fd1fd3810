#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs what the project
# can do today against a local development server with a demo account.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${PELM_BUILD_DIR:-build-demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELM_TESTS=OFF -DPELM_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

demo=${PELM_DEMO_DIR:-$PWD/demo-run}
mkdir -p "$demo/home"
export HOME="$demo/home" XDG_DATA_HOME="" XDG_CONFIG_HOME=""
unset XDG_DATA_HOME XDG_CONFIG_HOME
data_dir="$HOME/.local/share/kelpo/PelmDrive"

echo "== pelm-drive: start-up and run modes"
"$build/pelm-drive" --version && echo "--version: exit status 0, no output"
"$build/pelm-drive" || true
echo "data directory: $data_dir"
echo "log ($data_dir/pelmdrive.log):"
tail -n 5 "$data_dir/pelmdrive.log" | sed 's/^/  /'

if [ -x "$build/tolma-server" ]; then
  bash scripts/demo-server.sh "$build" "$demo"
else
  echo "tolma-server is not part of this build yet."
fi
echo "Syncing a folder arrives with the session client and the sync engine; this demo runs what exists."
