#!/usr/bin/env bash
# skelvin-netsim over real loopback sockets (preset `default`):
#   1. the handshake tests (spoofed, replayed, expired and forged cookies, floods, garbage, idle
#      clients) and the real-time loop test;
#   2. a server process and four client processes, 10 s at 5% loss: every client must end in
#      sync with the server, and the server must stop by itself;
#   3. one process under a flood of 20,000 connection requests: every client passes and the
#      server sends unverified addresses no more than they sent it.
# Every process is bounded by its own --seconds and by `timeout`; only 127.0.0.0/8 is used.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

cmake --preset default > /dev/null
cmake --build --preset default --target skelvin-netsim handshake_tests realtime_tests

bin=build/default/bin
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "loopback: handshake and real-time tests"
timeout 120 "$bin/handshake_tests" --gtest_brief=1
timeout 60 "$bin/realtime_tests" --gtest_brief=1

# 2. Separate processes. The server takes an ephemeral port and says which.
link=(--loss 0.05 --latency 20 --jitter 5 --no-progress)
: > "$work/server.log"  # there before the loop below reads it, however late the server starts
timeout 40 "$bin/skelvin-netsim" server --port 0 --seconds 14 --max-clients 8 "${link[@]}" \
  > "$work/server.log" 2>&1 &
server=$!
pids+=("$server")
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^server: listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log")"
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$work/server.log"
  echo "loopback: the server did not start"
  exit 1
fi
clients=()
for i in 1 2 3 4; do
  timeout 30 "$bin/skelvin-netsim" client --connect "127.0.0.1:$port" --seconds 10 \
    --seed "$i" "${link[@]}" > "$work/client$i.log" 2>&1 &
  clients+=("$!")
  pids+=("$!")
done
failed=0
for i in 1 2 3 4; do
  if ! wait "${clients[$((i - 1))]}"; then
    failed=1
  fi
  if ! tail -n 1 "$work/client$i.log" | grep -q '^clients: 1 passed, 0 failed$'; then
    failed=1
  fi
  grep -v "^CLIENT:" "$work/client$i.log" | sed "s/^/[process $i] /" | head -n 12
done
if ! wait "$server"; then
  failed=1
fi
grep -E "^(real time|server cpu|handshake|before the handshake|server: stopped)" \
  "$work/server.log" | sed 's/^/server: /'
if [ "$failed" -ne 0 ]; then
  cat "$work/server.log"
  echo "loopback: a client or the server failed"
  exit 1
fi
if ! grep -q "^server: stopped (time bound)$" "$work/server.log"; then
  echo "loopback: the server did not stop by its time bound"
  exit 1
fi

# 3. A flood of connection requests from 32 ports of another loopback address.
timeout 60 "$bin/skelvin-netsim" udp --clients 4 --seconds 8 --loss 0.05 --latency 20 \
  --flood requests --flood-count 20000 --flood-at 2 --no-progress > "$work/udp.log" 2>&1 || {
  cat "$work/udp.log"
  echo "loopback: the udp run under a flood failed"
  exit 1
}
grep -E "^(real time|handshake|before the handshake|flood|clients)" "$work/udp.log"
amplification="$(sed -n 's/^before the handshake: .*(amplification \([0-9.]*\)).*/\1/p' \
  "$work/udp.log")"
if ! awk -v a="$amplification" 'BEGIN { exit !(a != "" && a <= 1.0) }'; then
  echo "loopback: amplification before the handshake is '$amplification', above 1"
  exit 1
fi
echo "loopback: passed"
