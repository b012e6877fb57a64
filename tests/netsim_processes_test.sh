#!/bin/sh
# skelvin-netsim server and client as separate processes on loopback: a server, a client that
# prints the apply's lines (--verbose) and pins the server's identity (--server-key, from the
# server's first lines), one that counts them, and one that pins another identity. The first two
# must pass, the printed lines must be as many as the counted ones say, the third must refuse the
# server, and the server must stop by its time bound.
# Every process is bounded by its --seconds and by `timeout`.
#   netsim_processes_test.sh <skelvin-netsim>
set -eu
netsim="$1"
work="$(mktemp -d)"
trap 'kill $server 2> /dev/null || true; rm -rf "$work"' EXIT

: > "$work/server"  # there before the loop below reads it, however late the server starts
timeout 30 "$netsim" server --port 0 --seconds 7 --loss 0.05 --latency 10 --no-progress \
  > "$work/server" 2>&1 &
server=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^server: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server"; echo "the server did not start"; exit 1; }
identity="$(sed -n 's/^server: identity \([0-9a-f]\{64\}\) .*/\1/p' "$work/server")"
[ -n "$identity" ] || { cat "$work/server"; echo "the server printed no identity"; exit 1; }
other="$(echo "$identity" | tr '0-9a-f' '1-9a-f0')"

(
  timeout 20 "$netsim" client --connect "127.0.0.1:$port" --seconds 6 --server-key "$other" \
    > "$work/impostor" 2>&1 && { cat "$work/impostor"; echo "a client took another server"; exit 1; }
  grep -q 'not connected: wrong server' "$work/impostor" ||
    { cat "$work/impostor"; echo "the pinned client did not say why it refused"; exit 1; }
) &
impostor=$!

timeout 20 "$netsim" client --connect "127.0.0.1:$port" --seconds 3 --loss 0.05 --latency 10 \
  --verbose --server-key "$identity" > "$work/verbose" 2>&1 &
verbose=$!
timeout 20 "$netsim" client --connect "127.0.0.1:$port" --seconds 3 --loss 0.05 --latency 10 \
  --seed 2 > "$work/counted" 2>&1
wait "$verbose"
wait "$impostor"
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
grep -q '^handshake: 3 sessions opened, 3 closed' "$work/server" ||
  { cat "$work/server"; echo "the server did not see the three sessions open and close"; exit 1; }
echo "server and two client processes passed, a third refused the server; $printed apply lines printed and counted"
