#!/usr/bin/env bash
# Installs what is missing, builds, starts the daemon in simulation mode with
# everything it keeps below ./sandbox (made on the first start, kept
# afterwards), runs one example order with the command-line client, and
# leaves the server running until Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" build

sandbox="$top/sandbox"
config="$sandbox/config"
for dir in config spool log web projects export tools; do
  mkdir -p "$sandbox/$dir"
done
chmod 700 "$sandbox/spool" "$sandbox/log" "$sandbox/projects" "$sandbox/export"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_in_use() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
EOF
}

if [ ! -s "$config/config" ]; then
  # First start: a free port and the simulated writers; the daemon adds its
  # default files (greeting, password, ...) itself.
  printf 'portNo %s\nsimulation on\n' "$(free_port)" >"$config/config"
fi
port=$(sed -n 's/^portNo[ \t=]*\([0-9][0-9]*\).*/\1/p' "$config/config" | head -n 1)
if [ -z "$port" ] || port_in_use "$port"; then
  port=$(free_port)
  if grep -q '^portNo' "$config/config"; then
    sed -i "s/^portNo.*/portNo $port/" "$config/config"
  else
    printf 'portNo %s\n' "$port" >>"$config/config"
  fi
fi
# Only the root file may name the user the daemon runs as: whoever runs the demo.
printf 'user %s\ngroup %s\n' "$(id -un)" "$(id -gn)" >"$config/config-root"
[ -s "$config/mime.types" ] || {
  if [ -r /etc/mime.types ]; then cp /etc/mime.types "$config/mime.types"
  else printf 'text/html\t\thtml htm\ntext/plain\t\ttxt\ntext/css\t\tcss\nimage/png\t\tpng\n' >"$config/mime.types"
  fi
}
[ -e "$config/accounts" ] || : >"$config/accounts"
# The web pages of the source tree, unless the sandbox has its own already.
if [ -d "$top/web" ] && [ -z "$(ls -A "$sandbox/web")" ]; then
  cp -R "$top/web/." "$sandbox/web/"
fi
# The server's own copies of the writing tools, where this machine has them.
link_tool() {
  local name=$1; shift
  [ -e "$sandbox/tools/$name" ] && return
  for candidate in "$@"; do
    if path=$(command -v "$candidate"); then ln -s "$path" "$sandbox/tools/$name"; return; fi
  done
}
# In simulation the image builder must read earlier sessions from the
# simulated discs; the simulation's builder hands everything else on.
link_tool mkisofs "$top/build/bin/mkisofs-dummy" mkisofs genisoimage
link_tool readcd readcd readom
link_tool cdrecord cdrecord wodim
link_tool cdrdao cdrdao

export CONFIGDIR="$config"
export LOGDIR="$sandbox/log"
export SPOOLDIR="$sandbox/spool"
export HTTPDIR="$sandbox/web"
export PROJECTSDIR="$sandbox/projects"
export EXPORTDIR="$sandbox/export"
export BINDIR="$top/build/bin"
export TOOLSDIR="$sandbox/tools"
export pidFile="$sandbox/kilnserver.pid"
# The simulated drives (two, made on first use; see tools/sim).
export KILNSIM_DIR="$sandbox/sim"
unset KilnserverConfig

"$top/build/bin/kilnserver" --fg &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; exit 0' INT TERM
for _ in $(seq 100); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$port" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { echo "kilnserver did not start; see $sandbox/log/log" >&2; exit 1; }
  sleep 0.1
done

echo "Kilnserver listens on port $port."
echo "Status page: http://localhost:$port/status.html   (log: $sandbox/log/log)"
echo "Sandbox: $sandbox (accounts: build/bin/Zuvozozarur USER with CONFIGDIR=$config)"
echo
"$top/scripts/demo-order.sh" "$port" "$KILNSIM_DIR" || true
echo
echo "The server keeps running: http://localhost:$port/status.html. Stop it with Ctrl-C."
wait "$server"
