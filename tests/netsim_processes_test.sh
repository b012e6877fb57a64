#!/bin/sh
# skelvin-netsim server and client as separate processes on loopback: a server, a client that
# prints the apply's lines (--verbose) and pins the server's identity (--server-key, from the
# server's first lines), one that counts them, and one that pins another identity. The first two
# must pass, the printed lines must be as many as the counted ones say, the third must refuse the
# server, and the server must stop by its time bound.
# Every process is bounded by its --seconds and by `timeout`. The server binds to ADDRESS (a
# loopback address, port 0; default 127.0.0.1:0), the counting client to one of its family.
#   netsim_processes_test.sh <skelvin-netsim> [ADDRESS]
set -eu
netsim="$1"
bind="${2:-127.0.0.1:0}"
work="$(mktemp -d)"
trap 'kill $server 2> /dev/null || true; rm -rf "$work"' EXIT

: > "$work/server"  # there before the loop below reads it, however late the server starts
timeout 30 "$netsim" server --bind "$bind" --seconds 7 --loss 0.05 --latency 10 --no-progress \
  --csv "$work/server.csv" > "$work/server" 2>&1 &
server=$!
address=""
for _ in $(seq 1 100); do
  address="$(sed -n 's/^server: listening on \([^ ]*:[0-9]*\), .*/\1/p' "$work/server")"
  [ -n "$address" ] && break
  sleep 0.1
done
[ -n "$address" ] || { cat "$work/server"; echo "the server did not start"; exit 1; }
identity="$(sed -n 's/^server: identity \([0-9a-f]\{64\}\) .*/\1/p' "$work/server")"
[ -n "$identity" ] || { cat "$work/server"; echo "the server printed no identity"; exit 1; }
other="$(echo "$identity" | tr '0-9a-f' '1-9a-f0')"

(
  timeout 20 "$netsim" client --connect "$address" --seconds 6 --server-key "$other" \
    > "$work/impostor" 2>&1 && { cat "$work/impostor"; echo "a client took another server"; exit 1; }
  head -n 1 "$work/impostor" | grep -q '^client: not connected to .*: wrong server$' ||
    { cat "$work/impostor"; echo "the pinned client did not say why it refused"; exit 1; }
) &
impostor=$!

timeout 20 "$netsim" client --connect "$address" --seconds 3 --loss 0.05 --latency 10 \
  --verbose --server-key "$identity" > "$work/verbose" 2>&1 &
verbose=$!
timeout 20 "$netsim" client --connect "$address" --bind "$bind" --seconds 3 --loss 0.05 \
  --latency 10 --seed 2 --csv "$work/client.csv" > "$work/counted" 2>&1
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
# Both wrote the CSV of `sim` and `udp`, a row for each tick they saw; the client's summary
# shows its staleness and the server's last tick as it saw them.
header='tick,time_ms,client,bytes_up,bytes_down,datagrams_up,datagrams_down,fragments_sent,fragments_lost,fragments_repaired,updates_completed,updates_dropped,staleness_ticks,baseline_age_ticks,full_updates,encode_us,parse_us,rtt_ms,rate_state,estimate_bps,pace_bps,capacity_bps,blackout'
for csv in server.csv client.csv; do
  [ "$(head -n 1 "$work/$csv")" = "$header" ] || { head -n 1 "$work/$csv"; echo "$csv: header"; exit 1; }
  rows="$(($(wc -l < "$work/$csv") - 1))"
  [ "$rows" -ge 60 ] || { echo "$csv: $rows rows for 3 s at 30 Hz"; exit 1; }
done
grep -q '^staleness (the server.s tick it saw minus its newest snapshot, ticks): p50 [0-9]*, p99 [0-9]*, max [0-9]*, bound [0-9]* (.*); the server.s last tick it saw [0-9][0-9]*$' "$work/counted" ||
  { cat "$work/counted"; echo "the client's summary has no staleness line"; exit 1; }
# A client with no server names the address on its first line.
"$netsim" client --connect 127.0.0.1:9 --seconds 1 > "$work/alone" 2>&1 && exit 1
head -n 1 "$work/alone" | grep -q '^client: no answer from 127\.0\.0\.1:9 in ' ||
  { cat "$work/alone"; echo "no first line naming the address"; exit 1; }
echo "server on $address and two client processes passed, a third refused the server; $printed apply lines printed and counted"
