#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

// Worlds and snapshots that the benchmarks share, built once on first use.
namespace bench {

// Runs the built-in scenario with its output discarded; snapshots 0 to 4 of the bank then hold
// its five captures.
void EnsureScenario();

// A world in which every sprite slot is live and filled, captured, and the same world after
// `percent` of the slots changed a few fields, captured again.
struct ChangedPair {
  std::unique_ptr<NetSnapshot> from;
  std::unique_ptr<NetSnapshot> to;
};
const ChangedPair& FullWorldPair(int percent);

// A snapshot of the full world in which `percent` of the slots differ from FullWorldPair's
// `from`, using its own seed: the baselines of different clients.
std::unique_ptr<NetSnapshot> ChangedCopy(const NetSnapshot& base, int percent, uint32_t seed);

// 64 MiB of seeded pseudo-random bytes (xorshift32), made once: datagram payloads for the send and
// seal benchmarks, larger than any cache, so that no run meets the same bytes warm.
const std::vector<uint8_t>& RandomPool();

// A buffer over bytes of its own, large enough for any update.
struct OwnedBuffer {
  std::vector<uint8_t> bytes;
  NetBuffer buffer{};
  OwnedBuffer();
  void Restart();  // NetBuffer_Init again: an empty stream
};

// Writes the update from `from` to `to` into `out` and rewinds it for parsing.
void WriteUpdate(OwnedBuffer& out, const NetSnapshot* from, const NetSnapshot* to);

}  // namespace bench
