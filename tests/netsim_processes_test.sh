#!/bin/sh
# skelvin-netsim server and client as separate processes on loopback: a server, a client that
# prints the apply's lines (--verbose) and one that counts them. Both must pass, the printed
# lines must be as many as the counted ones say, and the server must stop by its time bound.
# Every process is bounded by its --seconds and by `timeout`. The server binds to ADDRESS (a
# loopback address, port 0; default 127.0.0.1:0), the counting client to one of its family.
#   netsim_processes_test.sh <skelvin-netsim> [ADDRESS]
set -eu
netsim="$1"
bind="${2:-127.0.0.1:0}"
work="$(mktemp -d)"
trap 'kill $server 2> /dev/null || true; rm -rf "$work"' EXIT

: > "$work/server"  # there before the loop below reads it, however late the server starts
timeout 30 "$netsim" server --bind "$bind" --seconds 5 --loss 0.05 --latency 10 --no-progress \
  > "$work/server" 2>&1 &
server=$!
address=""
for _ in $(seq 1 100); do
  address="$(sed -n 's/^server: listening on \([^ ]*:[0-9]*\), .*/\1/p' "$work/server")"
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { cat "$work/server"; echo "the server did not start"; exit 1; }

timeout 20 "$netsim" client --connect "$address" --seconds 3 --loss 0.05 --latency 10 \
  --verbose > "$work/verbose" 2>&1 &
verbose=$!
timeout 20 "$netsim" client --connect "$address" --bind "$bind" --seconds 3 --loss 0.05 \
  --latency 10 --seed 2 > "$work/counted" 2>&1
wait "$verbose"
wait "$server"
server=""

for log in verbose counted; do
  tail -n 1 "$work/$log" | grep -q '^clients: 1 passed, 0 failed$' ||
    { cat "$work/$log"; echo "client ($log) failed"; exit 1; }
done
# The verbose client printed each line it counted; the other printed none.
printed="$(grep -c '^CLIENT: sprite [0-9]* \(inserted\|deleted\)$' "$work/verbose")"
counted="$(sed -n 's/.*apply lines: \([0-9]*\) inserted, \([0-9]*\) deleted.*/\1 \2/p' \
  "$work/verbose" | awk '{ print $1 + $2 }')"
[ "$printed" -gt 0 ] && [ "$printed" = "$counted" ] ||
  { echo "printed $printed apply lines, counted $counted"; exit 1; }
! grep -q '^CLIENT:' "$work/counted" || { echo "a client without --verbose printed"; exit 1; }
grep -q '^server: stopped (time bound)$' "$work/server" ||
  { cat "$work/server"; echo "the server did not stop by its time bound"; exit 1; }
grep -q '^handshake: 2 sessions opened, 2 closed' "$work/server" ||
  { cat "$work/server"; echo "the server did not see both sessions open and close"; exit 1; }
echo "server on $address and two client processes passed; $printed apply lines printed and counted"
