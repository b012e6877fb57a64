/*
 * Prepares the inputs that benchmarks share: the scenario's captures, pairs of full-world
 * snapshots that differ in a chosen share of slots, update buffers and a pool of pseudo-random
 * bytes. Fixed seeds give the same data in each run. The costly inputs are built on first use and
 * kept for the rest of the process.
 */
#include "bench/bench_world.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <random>

#include <skelvin/app/round_trip.h>
#include <skelvin/app/scenario.h>
#include <skelvin/codec/world_update.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/world.h>

namespace bench {

namespace {

// Changes x, y, ang and the smoothing float of `percent` of the slots, chosen by `seed`.
void ChangeSlots(NetSnapshot& snapshot, int percent, uint32_t seed) {
  std::mt19937 random(seed);
  for (int32_t slot = 0; slot < snapshot.count; ++slot) {
    // The remainder is 0 to 99, so 0 percent changes no slot and 100 changes all; shares between
    // are approximate.
    if (static_cast<int>(random() % 100) >= percent) {
      continue;
    }
    NetActor& actor = snapshot.actors[slot];
    actor.spr_x += 1 + static_cast<int32_t>(random() % 64);
    actor.spr_y -= 1 + static_cast<int32_t>(random() % 64);
    actor.spr_ang = static_cast<int32_t>(random() % 2048);
    actor.sm_smoothduration = static_cast<int32_t>(random());
  }
}

std::unique_ptr<NetSnapshot> CaptureFullWorld() {
  Game_InitWorld();
  // Has to come between the two calls: Game_InitWorld sets 25, and the fill covers only slots
  // below the count.
  spriteCount = MAXNETACTORS;
  Game_FillWorld(100);
  wallCount = 0;
  sectorCount = 0;
  auto snapshot = std::make_unique<NetSnapshot>();
  Net_CaptureSnapshot(snapshot.get());
  return snapshot;
}

}  // namespace

void EnsureScenario() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The scenario prints its round trips; they are not what is measured.
    Scenario_RunQuietly();
  });
}

const ChangedPair& FullWorldPair(int percent) {
  static std::map<int, ChangedPair> pairs;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Only a new percentage builds a pair. Map nodes never move, so references returned earlier stay
  // valid.
  auto [entry, inserted] = pairs.try_emplace(percent);
  if (inserted) {
    entry->second.from = CaptureFullWorld();
    entry->second.to = std::make_unique<NetSnapshot>(*entry->second.from);
    ChangeSlots(*entry->second.to, percent, 1000u + static_cast<uint32_t>(percent));
  }
  return entry->second;
}

std::unique_ptr<NetSnapshot> ChangedCopy(const NetSnapshot& base, int percent, uint32_t seed) {
  auto copy = std::make_unique<NetSnapshot>(base);
  ChangeSlots(*copy, percent, seed);
  return copy;
}

OwnedBuffer::OwnedBuffer() : bytes(MAXUPDATEBYTES) {
  Restart();
}

void OwnedBuffer::Restart() {
  NetBuffer_Init(&buffer, bytes.data(), static_cast<int32_t>(bytes.size()));
}

void WriteUpdate(OwnedBuffer& out, const NetSnapshot* from, const NetSnapshot* to) {
  out.Restart();
  Net_WriteWorldUpdate(&out.buffer, from, to);
  // Rewound so that a reader starts at the first bit.
  out.buffer.bitOffset = 0;
}

const std::vector<uint8_t>& RandomPool() {
  static const std::vector<uint8_t> pool = [] {
    std::vector<uint8_t> bytes(size_t{64} << 20);
    // The xorshift state must not be zero, which would repeat forever.
    uint32_t x = 2463534242u;
    for (uint8_t& byte : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      byte = static_cast<uint8_t>(x);
    }
    return bytes;
  }();
  return pool;
}

}  // namespace bench
