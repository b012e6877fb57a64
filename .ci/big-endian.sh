#!/usr/bin/env bash
# Cross-builds the net, world and codec libraries and the byte order check for s390x, a
# big-endian target (preset `s390x`, Debian's cross compiler), and runs the check under
# qemu-user. The same program runs natively as the CTest test byte_order_check, so both byte
# orders are held to the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash .ci/install-deps.sh build cross
cmake --preset s390x
cmake --build --preset s390x

output="$(qemu-s390x -L /usr/s390x-linux-gnu build/s390x/bin/skelvin_byte_order_check)" || {
  echo "$output"
  echo "big-endian: the byte order check failed"
  exit 1
}
echo "$output"
if ! grep -q "^host byte order: big-endian$" <<< "$output"; then
  echo "big-endian: the check did not run on a big-endian host"
  exit 1
fi
