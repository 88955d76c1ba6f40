#!/bin/sh
# One example order with the command-line client against a running sandbox
# daemon with simulated drives: both drives load a fresh blank CD-R after
# every eject, and kiln orders a small data CD in two verified copies.
#
#   scripts/demo-order.sh PORT [KILNSIM_DIR]
#
# KILNSIM_DIR (argument or environment) must be the simulation directory of
# the daemon; KILN_BINDIR names the build's bin directory (default: build/bin
# beside this script's folder).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
port=${1:?usage: demo-order.sh PORT [KILNSIM_DIR]}
if [ $# -ge 2 ]; then KILNSIM_DIR=$2; fi
: "${KILNSIM_DIR:?set KILNSIM_DIR or give it as the second argument}"
export KILNSIM_DIR
bin=${KILN_BINDIR:-$here/build/bin}

"$bin/kilnsim" autoload 0 CD-R
"$bin/kilnsim" autoload 1 CD-R

tree=$(mktemp -d "${TMPDIR:-/tmp}/kiln-demo.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/photos 2026" "$tree/notes"
printf 'A disc made by the demo of kiln.\n' > "$tree/README.txt"
printf 'Ideas for the next release.\n' > "$tree/notes/todo.txt"
head -c 300000 /dev/urandom > "$tree/photos 2026/beach.jpg"

echo "\$ kiln burn --copies 2 --verify --volume-id DEMO $tree"
status=0
"$bin/kiln" --server "127.0.0.1:$port" burn --copies 2 --verify --volume-id DEMO "$tree" || status=$?
echo "kiln exit status: $status"
"$bin/kilnsim" list
exit "$status"
