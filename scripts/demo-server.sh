#!/usr/bin/env bash
# Part of the demo: starts tolma-server on a free loopback port with a demo
# account holding a few sample files, shows that it answers, and stops it.
# Usage: demo-server.sh BUILD_DIR DEMO_DIR
set -euo pipefail
build=$1
demo=$2
data="$demo/server-data"
files="$data/accounts/demo/files"
mkdir -p "$files/Documents" "$files/Photos"
[ -f "$files/Documents/welcome.txt" ] || printf 'Welcome to Pelm Drive.\n' >"$files/Documents/welcome.txt"
[ -f "$files/Documents/notes.md" ] || printf '# Notes\n\n- first sync\n' >"$files/Documents/notes.md"
[ -f "$files/Photos/readme.txt" ] || printf 'Put photos here.\n' >"$files/Photos/readme.txt"

port_file="$demo/server.port"
rm -f "$port_file"
"$build/tolma-server" --data "$data" --listen 127.0.0.1 --port 0 --port-file "$port_file" \
  --user "demo:demo-password:Demo User" >"$demo/server.out" 2>"$demo/server.err" &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; wait $server_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$port_file" ] && break; sleep 0.1; done
[ -s "$port_file" ] || { echo "tolma-server did not start:"; cat "$demo/server.err"; exit 1; }
echo "== tolma-server: $(head -n 1 "$demo/server.out")"
echo "demo account: demo / demo-password; its files live in $files:"
(cd "$files" && find . -type f | sort | sed 's/^\.\//  /')
