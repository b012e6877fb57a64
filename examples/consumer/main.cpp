// Writes the world update between two snapshots with the codec, parses it back against the older
// one and checks that the newer one comes out. It prints the assertion regime that
// <skelvin/net/net_error.h> declares here, which must be the libraries' own whatever NDEBUG this
// build has: otherwise it would not link.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <skelvin/codec/world_update.h>
#include <skelvin/net/net_error.h>
#include <skelvin/version.h>
#include <skelvin/world/net_records.h>

#ifndef SKELVIN_ASSERTIONS
#error "the skelvin targets did not say which assertion regime the libraries were built in"
#endif

namespace {

// A snapshot is about 6 MB: static storage, not the stack.
NetSnapshot older;
NetSnapshot newer;
NetSnapshot rebuilt;
uint8_t updateBytes[4096];

bool SameWorld(const NetSnapshot& a, const NetSnapshot& b) {
  return a.count == b.count &&
         std::memcmp(a.actors, b.actors, sizeof(NetActor) * static_cast<size_t>(a.count)) == 0 &&
         std::memcmp(&a.walls[0], &b.walls[0], sizeof(NetWall)) == 0 &&
         std::memcmp(&a.sectors[0], &b.sectors[0], sizeof(NetSector)) == 0;
}

}  // namespace

int main() {
  Net_ResetSnapshot(&older);
  Net_ResetSnapshot(&newer);
  Net_ResetSnapshot(&rebuilt);

  // Three live actors; wall 0 and sector 0 take part as well (wallCount = sectorCount = 0).
  older.count = 3;
  for (int32_t slot = 0; slot < older.count; ++slot) {
    NetActor& actor = older.actors[slot];
    actor = netActorDefault;
    actor.netIndex = slot;
    actor.spr_x = 100 * slot;
  }
  newer = older;
  newer.actors[0].spr_x = 250;
  newer.actors[0].ext_alpha = std::bit_cast<int32_t>(0.5f);
  newer.actors[1] = tSprDefault;  // removed
  newer.walls[0].picnum = 7;

  NetBuffer buffer;
  NetBuffer_Init(&buffer, updateBytes, sizeof updateBytes);
  Net_WriteWorldUpdate(&buffer, &older, &newer);
  const int32_t bits = buffer.bitOffset;
  buffer.bitOffset = 0;
  Net_ParseWorldUpdate(&buffer, &older, &rebuilt);
  // The parser reads exactly what the writer wrote.
  NET_ASSERT(buffer.readcount == buffer.cursize);

  const bool intact = SameWorld(rebuilt, newer);
  std::printf("skelvin_consumer: skelvin %s, %d-bit update parsed back %s (assertions %s)\n",
              SKELVIN_VERSION, bits, intact ? "intact" : "CHANGED",
              NET_ASSERTIONS_IN_FORCE ? "in force" : "compiled out");
  return intact ? 0 : 1;
}
