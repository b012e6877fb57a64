#!/bin/sh
# The addresses skelvin-netsim server and client refuse, IPv4 and IPv6: each must exit 2 with a
# message, before it opens a socket (no datagram leaves). Every run is bounded by `timeout`.
#   netsim_refuses_test.sh <skelvin-netsim>
set -u
netsim="$1"
failed=0
while IFS='|' read -r why args; do
  [ -n "$why" ] || continue
  # shellcheck disable=SC2086
  output="$(timeout 10 "$netsim" $args --seconds 1 2>&1)"
  status=$?
  if [ "$status" -ne 2 ] || [ -z "$output" ]; then
    echo "not refused (exit $status): $why: $args"
    echo "$output"
    failed=1
  fi
done <<'CASES'
no server named|client
no port|client --connect 198.18.0.1
port 0|client --connect 127.0.0.1:0
the IPv4 wildcard|client --connect 0.0.0.0:5000
a name|client --connect localhost:5000
IPv6 without brackets|client --connect ::1:5000
IPv6 without a port|client --connect [::1]
IPv6 port 0|client --connect [::1]:0
the IPv6 wildcard|client --connect [::]:5000
an IPv6 zone|client --connect [fe80::1%lo]:5000
IPv4 written as IPv6|client --connect [::ffff:127.0.0.1]:5000
IPv6 server, IPv4 bind|client --connect [::1]:5000 --bind 127.0.0.1:0
IPv4 server, IPv6 bind|client --connect 127.0.0.1:5000 --bind [::1]:0
a bad bind|client --connect 127.0.0.1:5000 --bind 127.0.0.1
both --port and --bind|server --port 5000 --bind 127.0.0.1:0
a server port too large|server --bind [::1]:65536
a server bind without a port|server --bind 127.0.0.1
CASES
[ "$failed" -eq 0 ] && echo "every address refused"
exit "$failed"
