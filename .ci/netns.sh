#!/usr/bin/env bash
# skelvin-netsim across real kernel paths: test hosts in network namespaces (root only).
#
#   bash .ci/netns.sh [--quick | --check] [--judge-policed] [--bin DIR] [--seconds S] [--logs DIR]
#                     [--repair MODE]
#
# --logs DIR keeps every program's output there, the server's per-client rows (server.csv:
# rate state, estimate and pace each tick) and each client's own (csv/hN.cM.csv). --check (the
# CTest test) builds one delayed host, proves its delay both families, and removes it again: the
# machinery, in seconds.
#
# One server host and six client hosts on a bridge, 17 client processes in all. Each client
# host has its own loss (nftables, on arrival, both ways) and delay with jitter (a vde hub and
# wirefilter between its link and the bridge, both ways). Hosts 5 and 6 get a quarter of what
# the scenario world needs: host 5's link is narrow (a kernel token-bucket shaper, `tc tbf`,
# with 100 ms of queue), host 6's arrivals are policed (nftables `limit rate`, which drops
# beyond its bucket: a second of the rate and its burst). The programs bind to the
# hosts' own addresses, from 198.18.0.0/15 and 2001:db8::/32, which exist only inside the
# namespaces; no namespace has a default route and nothing is translated.
#
# Before judging, the network is proved: ping shows each host's delay, and the counters show
# that every datagram the rules and the shaper did not drop arrived (nothing lost on the path).
# Then every client on hosts 1-5 must end in sync with the server and keeping up, and none may
# have applied a wrong snapshot. The run goes once over IPv4 and once over IPv6 (--quick: IPv4
# only, shorter). The policed host is printed either way and judged only with --judge-policed.
#
# Everything it makes (namespaces, and with them their bridges, taps and links; the processes
# in them; a temporary folder) is removed on exit, on INT and TERM; leftovers of a killed run
# are swept at the start. The run ends after 10 minutes at most.
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or a tool is missing: the reason is
# printed).
set -euo pipefail
cd "$(dirname "$0")/.."
# The whole run is bounded: under `timeout`, whose TERM runs the cleanup below.
if [ -z "${SKVNS_BOUNDED:-}" ]; then
  SKVNS_BOUNDED=1 exec timeout -s TERM 600 bash "$0" "$@"
fi

quick=0
check=0
judge_policed=0
bin=build/default/bin
seconds=""
logs=""
# Loss repair of the programs: the erasure code, whose repair needs no round trip, with NACK of a
# count behind it (`--repair` takes any mode of skelvin-netsim's --repair).
repair=erasure+nack
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --check) check=1 ;;
    --judge-policed) judge_policed=1 ;;
    --bin) bin="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --logs) logs="$2"; shift ;;
    --repair) repair="$2"; shift ;;
    *) echo "netns: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$seconds" ] || seconds=$([ "$quick" -eq 1 ] && echo 8 || echo 20)

skip() {
  echo "netns: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, nftables, taps)"
if [ "$check" -eq 0 ] && [ "$bin" = build/default/bin ]; then
  # As the other CI scripts: what it needs, then the program from the default preset.
  bash .ci/install-deps.sh build tools netns
  cmake --preset default > /dev/null
  cmake --build --preset default --target skelvin-netsim > /dev/null
fi
for tool in ip tc nft ping vde_switch wirefilter g++ setsid timeout; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (bash .ci/install-deps.sh netns)"
done
if [ "$check" -eq 0 ]; then
  [ -x "$bin/skelvin-netsim" ] || skip "no $bin/skelvin-netsim (build the default preset first)"
  netsim="$(realpath "$bin/skelvin-netsim")"
fi

# --- the test network -----------------------------------------------------------------------------

port=40777
# host: loss %, delay ms, jitter ms, client processes, cap (a quarter of the world's need: -
# none, shape a narrow link, police its arrivals)
hosts=(
  "1 2 10 3 4 -"
  "2 5 40 10 4 -"
  "3 10 80 15 4 -"
  "4 1 25 5 3 -"
  "5 1 15 3 1 shape"
  "6 1 15 3 1 police"
)
# The scenario world needs about 1.34 MB/s a client at 30 Hz; hosts 5 and 6 get a quarter.
cap_kbytes=335
shape_queue_ms=100
# A capped client cannot see its cap, so its staleness bound is given, by the pass rule: the
# round trip in ticks (the larger of the host's worst, 2 x (delay + jitter), and the one ping
# measured) + 2 + two of the update intervals the cap allows, an update taking about 50 kB on the
# wire at a quarter (deltas against older baselines, and their repair; measured with
# `sim --narrow`).
cap_update_bytes=50000
cap_bound() {  # cap_bound PING_MS DELAY_MS JITTER_MS
  awk -v ping="$1" -v worst="$((2 * ($2 + $3)))" -v b="$cap_update_bytes" -v c="$cap_kbytes" 'BEGIN {
    rtt = ping > worst ? ping : worst
    r = int(rtt * 30 / 1000); if (r < rtt * 30 / 1000) r++
    i = int(b * 30 / (c * 1000)); if (i < b * 30 / (c * 1000)) i++
    print r + 2 + 2 * i }'
}
v4() { echo "198.18.0.$((10 + $1))"; }  # the server is host 0
v6() { echo "2001:db8::$((10 + $1))"; }

prefix="skvns$$"
sw="$prefix-sw"
work="$(mktemp -d "/tmp/$prefix.XXXXXX")"

# Removes the namespaces of a run (and so their links, bridges and taps) after ending the
# processes inside them.
remove_run() {
  local run="$1" ns pid
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^$run-" || true); do
    for pid in $(ip netns pids "$ns" 2> /dev/null || true); do
      kill -TERM "$pid" 2> /dev/null || true
    done
  done
  sleep 0.2
  for ns in $(ip netns list | awk '{ print $1 }' | grep "^$run-" || true); do
    for pid in $(ip netns pids "$ns" 2> /dev/null || true); do
      kill -KILL "$pid" 2> /dev/null || true
    done
    ip netns delete "$ns" 2> /dev/null || true
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  remove_run "$prefix"
  if [ -n "$logs" ]; then
    mkdir -p "$logs"
    cp -r "$work"/IPv* "$logs"/ 2> /dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A killed run left namespaces named skvnsPID-* of a process that is gone: sweep them, and the
# folders of such runs.
for run in $({
  ip netns list | awk '{ print $1 }' | sed -n 's/^\(skvns[0-9]*\)-.*/\1/p'
  find /tmp -maxdepth 1 -name 'skvns*.*' -printf '%f\n' | sed -n 's/^\(skvns[0-9]*\)\..*/\1/p'
} | sort -u); do
  # Alive: a process of that number that runs this script (not a zombie, not a reused number).
  if ! grep -qs netns.sh "/proc/${run#skvns}/cmdline"; then
    echo "netns: removing what run $run left"
    remove_run "$run"
    rm -rf "/tmp/$run".*
  fi
done

g++ -shared -fPIC -O2 -o "$work/vde_buffers.so" .ci/vde_buffers.cpp -ldl

in_ns() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

# Brings up lo and one link with both addresses (no duplicate detection, so they work at once).
address_host() {
  local ns="$1" dev="$2" n="$3"
  in_ns "$ns" sysctl -qw net.ipv6.conf.all.accept_ra=0 net.ipv6.conf.default.accept_ra=0
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$(v4 "$n")/24" dev "$dev"
  ip -n "$ns" addr add "$(v6 "$n")/64" dev "$dev" nodad
  ip -n "$ns" link set "$dev" up
}

build_network() {
  ip netns add "$sw"
  ip -n "$sw" link set lo up
  ip -n "$sw" link add br0 type bridge
  ip -n "$sw" link set br0 up
  ip netns add "$prefix-h0"
  ip -n "$sw" link add l0 type veth peer name eth0 netns "$prefix-h0"
  ip -n "$sw" link set l0 master br0 up
  address_host "$prefix-h0" eth0 0
  local line n loss delay jitter clients cap
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    local ns="$prefix-h$n"
    ip netns add "$ns"
    # host link -> its own bridge with tap A; tap B on the network's bridge; vde between them.
    ip -n "$sw" link add "l$n" type veth peer name eth0 netns "$ns"
    ip -n "$sw" link add "hb$n" type bridge
    ip -n "$sw" tuntap add dev "ta$n" mode tap
    ip -n "$sw" tuntap add dev "tb$n" mode tap
    ip -n "$sw" link set "l$n" master "hb$n" up
    ip -n "$sw" link set "ta$n" master "hb$n" up
    ip -n "$sw" link set "tb$n" master br0 up
    ip -n "$sw" link set "hb$n" up
    address_host "$ns" eth0 "$n"
    in_ns "$sw" env LD_PRELOAD="$work/vde_buffers.so" vde_switch --daemon --hub --tap "ta$n" \
      --sock "$work/vde$n" < /dev/null > "$work/vde$n.log" 2>&1
    for _ in $(seq 1 50); do
      [ -e "$work/vde$n/ctl" ] && break
      sleep 0.1
    done
    in_ns "$sw" setsid -f sh -c "sleep infinity | LD_PRELOAD='$work/vde_buffers.so' \
wirefilter -v '$work/vde$n:tap://tb$n' -d $delay+$jitter" < /dev/null > "$work/wf$n.log" 2>&1
  done
}

# nftables: named counters, loss on arrival at both ends, the policer on host 6's arrivals.
rules_client() {
  local ns="$1" loss="$2" cap="$3" police=""
  if [ "$cap" = police ]; then
    police="udp sport $port limit rate over $cap_kbytes kbytes/second burst 64 kbytes \
counter name capped drop"
  fi
  in_ns "$ns" nft -f - << EOF
table inet skv {
  counter arrived {}
  counter dropped {}
  counter capped {}
  counter sent {}
  chain input {
    type filter hook input priority 0; policy accept;
    udp sport $port counter name arrived
    udp sport $port numgen random mod 100 < $loss counter name dropped drop
    $police
  }
  chain output {
    type filter hook output priority 0; policy accept;
    udp dport $port counter name sent
  }
}
EOF
}

# A narrow link into a host: its switch-side link sends no faster than the cap, and queues up to
# shape_queue_ms of it (then drops). Made afresh each run, so that its drop count is the run's.
shape() {
  local n="$1" cap="$2"
  tc -n "$sw" qdisc del dev "l$n" root 2> /dev/null || true
  if [ "$cap" = shape ]; then
    tc -n "$sw" qdisc add dev "l$n" root tbf rate "$((cap_kbytes * 8))kbit" burst 4kb \
      latency "${shape_queue_ms}ms"
  fi
}

shaped_drops() {  # shaped_drops N: what the shaper into host N dropped this run
  tc -n "$sw" -s qdisc show dev "l$1" | sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' | head -n 1 |
    awk '{ s += $1 } END { print s + 0 }'
}

rules_server() {
  local family="$1" line n loss delay jitter clients cap address rules=""
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    address=$([ "$family" = ip ] && v4 "$n" || v6 "$n")
    rules+="counter arrived$n {}
counter dropped$n {}
chain in$n {
  udp dport $port counter name arrived$n
  udp dport $port numgen random mod 100 < $loss counter name dropped$n drop
}
"
    jumps+="    $family saddr $address jump in$n
"
  done
  in_ns "$prefix-h0" nft -f - << EOF
table inet skv {
$rules
  chain input {
    type filter hook input priority 0; policy accept;
$jumps
  }
}
EOF
}

counter() {  # counter NS NAME: its packets
  in_ns "$1" nft list counter inet skv "$2" | awk '/packets/ { print $2 }'
}

# --- proving the network ----------------------------------------------------------------------------

prove_delay() {
  local family="$1" line n loss delay jitter clients cap target rtt
  echo "netns: ping from the server host (IPv$([ "$family" = ip ] && echo 4 || echo 6))"
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    target=$([ "$family" = ip ] && v4 "$n" || v6 "$n")
    in_ns "$prefix-h0" ping -q -c 1 -W 3 "$target" > /dev/null || true  # neighbour discovery
    rtt="$(in_ns "$prefix-h0" ping -q -c 5 -i 0.2 -W 3 "$target" |
      sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|\1|p')"
    [ -n "$rtt" ] || { echo "netns: host $n does not answer ping"; return 1; }
    # Each way delay ± jitter: the round trip must lie within twice that, and a little.
    if ! awk -v r="$rtt" -v d="$delay" -v j="$jitter" \
      'BEGIN { exit !(r >= 2 * (d - j) && r <= 2 * (d + j) + 5) }'; then
      echo "netns: host $n: round trip $rtt ms, expected 2 x ($delay ± $jitter) ms"
      return 1
    fi
    rtts[$n]="$rtt"
    echo "netns: host $n: round trip $rtt ms ($delay ± $jitter ms each way)"
  done
}

# --- one run ---------------------------------------------------------------------------------------

declare -A rtts=()
failed=0
judged=0  # runs that got to the end of their checks

run() {
  local family="$1" name server_address
  name="IPv$([ "$family" = ip ] && echo 4 || echo 6)"
  if [ "$family" = ip ]; then
    server_address="$(v4 0):$port"
  else
    server_address="[$(v6 0)]:$port"
  fi
  local line n loss delay jitter clients cap
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    in_ns "$prefix-h$n" nft flush ruleset
    rules_client "$prefix-h$n" "$loss" "$cap"
    shape "$n" "$cap"
  done
  in_ns "$prefix-h0" nft flush ruleset
  jumps=""
  rules_server "$family"
  prove_delay "$family" || return 1

  local log="$work/$name"
  mkdir -p "$log"
  # With --logs the server also writes its per-client rows (rate state, estimate, pace), and each
  # client its own (what arrived, its newest snapshot).
  local csv=()
  if [ -n "$logs" ]; then
    csv=(--csv "$log/server.csv")
    mkdir -p "$log/csv"
  fi
  : > "$log/server"
  timeout $((seconds + 60)) ip netns exec "$prefix-h0" "$netsim" server --bind "$server_address" \
    --seconds $((seconds + 30)) --idle-exit 2 --max-clients 32 --latency 0 --repair "$repair" \
    --no-progress "${csv[@]}" \
    > "$log/server" 2>&1 &
  local server=$!
  for _ in $(seq 1 100); do
    grep -q '^server: listening' "$log/server" && break
    sleep 0.1
  done
  local pids=() c=0 bind bound ccsv
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    bound=()
    ccsv=()
    if [ "$cap" != - ]; then
      bound=(--stale-bound "$(cap_bound "${rtts[$n]}" "$delay" "$jitter")")
    fi
    for _ in $(seq 1 "$clients"); do
      c=$((c + 1))
      if [ "$family" = ip ]; then bind="$(v4 "$n"):0"; else bind="[$(v6 "$n")]:0"; fi
      if [ -n "$logs" ]; then ccsv=(--csv "$log/csv/h$n.c$c.csv"); fi
      timeout $((seconds + 30)) ip netns exec "$prefix-h$n" "$netsim" client \
        --connect "$server_address" --bind "$bind" --seconds "$seconds" --latency 0 \
        --repair "$repair" --seed "$c" --no-progress "${bound[@]}" "${ccsv[@]}" > "$log/h$n.c$c" 2>&1 &
      pids+=($!)
    done
  done
  local pid
  for pid in "${pids[@]}"; do
    wait "$pid" || true
  done
  wait "$server" || true
  sleep 0.5  # the last datagrams on the delayed links

  # The path: what the server sent arrived at the client hosts, or the rules dropped it on
  # arrival; what the clients sent arrived at the server host.
  local sent_out not_sent arrived_sum=0 path_ok=1
  sent_out="$(sed -n 's/^sockets: .* in (.*), \([0-9]*\) out (.*), \([0-9]*\) not sent;.*/\1 \2/p' \
    "$log/server")"
  read -r sent_out not_sent <<< "${sent_out:-x x}"
  [ "$sent_out" != x ] || { cat "$log/server"; echo "netns: $name: no server summary"; return 1; }

  printf '%s %-5s %6s %6s %9s %9s %8s %7s %6s %7s %s\n' "$name" host "rule" "loss" "rtt ms" \
    "applied" "stale99" "wrong" "passed" "cap-drop" "path"
  for line in "${hosts[@]}"; do
    read -r n loss delay jitter clients cap <<< "$line"
    local ns="$prefix-h$n" arrived dropped shaped capdrop csent sarrived sdropped
    arrived=$(counter "$ns" arrived)
    dropped=$(counter "$ns" dropped)
    shaped=$(shaped_drops "$n")
    capdrop=$(($(counter "$ns" capped) + shaped))
    csent=$(counter "$ns" sent)
    sarrived=$(counter "$prefix-h0" "arrived$n")
    sdropped=$(counter "$prefix-h0" "dropped$n")
    arrived_sum=$((arrived_sum + arrived + shaped))
    local path="ok"
    if [ "$csent" -ne "$sarrived" ]; then
      path="lost $((csent - sarrived)) of $csent on the way up"
      path_ok=0
    fi
    # Measured loss on arrival, both ways, in percent of what arrived.
    local measured
    measured=$(awk -v a="$arrived" -v d="$dropped" -v sa="$sarrived" -v sd="$sdropped" \
      'BEGIN { printf "%.1f", (a + sa > 0 ? 100 * (d + sd) / (a + sa) : 0) }')
    # The worst p99 staleness of the host's clients, from the server's table.
    local address stale
    address=$([ "$family" = ip ] && v4 "$n" || echo "\\[$(v6 "$n")\\]")
    stale=$(awk -v a="^$address:" '$2 ~ a { split($8, s, "/"); if (s[2] > m) m = s[2] }
      END { print m + 0 }' "$log/server")
    local applied=0 wrong=0 passed=0 f got
    for f in "$log"/h"$n".c*; do
      got="$(sed -n 's/^client [0-9]*\( of [^ ]*\)\{0,1\}: connected; \([0-9]*\) updates applied.*/\2/p' "$f" | head -n 1)"
      applied=$((applied + ${got:-0}))
      got="$(sed -n 's/^checks: .*(\([0-9]*\) wrong).*(\([0-9]*\) wrong).*/\1 \2/p' "$f" |
        awk '{ s += $1 + $2 } END { print s + 0 }')"
      wrong=$((wrong + got))
      if tail -n 1 "$f" | grep -q '^clients: 1 passed, 0 failed$'; then
        passed=$((passed + 1))
      fi
    done
    printf '%s %-5s %5s%% %6s %9s %9s %8s %7s %3s/%-2s %7s %s\n' "$name" "h$n" "$loss" \
      "$measured%" "${rtts[$n]}" "$applied" "$stale" "$wrong" "$passed" "$clients" "$capdrop" \
      "$path"
    if [ "$wrong" -ne 0 ]; then
      echo "netns: $name: host $n applied $wrong wrong snapshots"
      failed=1
    fi
    # Each client's own verdict: in sync, none wrong, and keeping up (its staleness within the
    # bound that its round trip and link allow).
    if [ "$passed" -ne "$clients" ]; then
      if [ "$cap" != police ] || [ "$judge_policed" -eq 1 ]; then
        echo "netns: $name: host $n: $((clients - passed)) of $clients clients failed," \
          "$applied snapshots applied, staleness p99 $stale ticks"
        for f in "$log"/h"$n".c*; do tail -n 5 "$f"; done
        failed=1
      else
        echo "netns: $name: host $n (policed, not judged): $((clients - passed)) of $clients" \
          "clients failed, $applied snapshots applied, staleness p99 $stale ticks"
      fi
    fi
  done
  if [ "$not_sent" -ne 0 ] || [ "$arrived_sum" -ne "$sent_out" ]; then
    echo "netns: $name: the server sent $sent_out datagrams ($not_sent not sent)," \
      "$arrived_sum arrived at the client hosts: lost on the path"
    path_ok=0
  fi
  grep -q '^server: stopped' "$log/server" || { echo "netns: $name: the server did not stop"; failed=1; }
  if [ "$path_ok" -ne 1 ]; then
    echo "netns: $name: the path lost more than its rules dropped; the run is not judged"
    failed=1
  fi
  grep -E '^(real time|sockets):' "$log/server" | sed "s/^/$name server /"
  judged=$((judged + 1))
}

start=$SECONDS
if [ "$check" -eq 1 ]; then
  hosts=("${hosts[1]}")
  build_network
  prove_delay ip && prove_delay ip6 || { echo "netns: FAILED"; exit 1; }
  echo "netns: the test network works"
  exit 0
fi
build_network
echo "netns: 1 server host, ${#hosts[@]} client hosts, built in $((SECONDS - start)) s"
run ip || failed=1
if [ "$quick" -eq 0 ]; then
  run ip6 || failed=1
fi
echo "netns: done in $((SECONDS - start)) s"
expected=$((quick == 1 ? 1 : 2))
if [ "$failed" -ne 0 ] || [ "$judged" -ne "$expected" ]; then
  echo "netns: FAILED"
  exit 1
fi
echo "netns: passed"
