# Sourced by demo.sh: starts tolma-server on a free loopback port with a demo
# account holding a few sample files. Sets server_url and server_files, and
# defines stop_server. Arguments: BUILD_DIR DEMO_DIR.
demo_bin=$1
demo_dir=$2
server_data="$demo_dir/server-data"
server_files="$server_data/accounts/demo/files"
mkdir -p "$server_files/Documents" "$server_files/Photos"
[ -f "$server_files/Documents/welcome.txt" ] || printf 'Welcome to Pelm Drive.\n' >"$server_files/Documents/welcome.txt"
[ -f "$server_files/Documents/notes.md" ] || printf '# Notes\n\n- first sync\n' >"$server_files/Documents/notes.md"
[ -f "$server_files/Photos/readme.txt" ] || printf 'Put photos here.\n' >"$server_files/Photos/readme.txt"

port_file="$demo_dir/server.port"
rm -f "$port_file"
"$demo_bin/tolma-server" --data "$server_data" --listen 127.0.0.1 --port 0 --port-file "$port_file" \
  --user "demo:demo-password:Demo User" >"$demo_dir/server.out" 2>"$demo_dir/server.err" &
server_pid=$!
stop_server() { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
trap stop_server EXIT
for _ in $(seq 1 100); do [ -s "$port_file" ] && break; sleep 0.1; done
[ -s "$port_file" ] || { echo "tolma-server did not start:"; cat "$demo_dir/server.err"; exit 1; }
server_url="http://127.0.0.1:$(cat "$port_file")"
echo "== tolma-server: $(head -n 1 "$demo_dir/server.out")"
echo "demo account: demo / demo-password; its files live in $server_files"
