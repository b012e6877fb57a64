#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/world/net_records.h>

// What the server and client endpoints share: their defaults and the snapshots a parse needs.

// Bits of one record with every field changed to a non-zero value: the prefix (net index, field
// count, for an actor its removed and delta bits), then per field a changed bit, a non-zero bit
// and the value (a float's longest form).
template <size_t Rows>
constexpr int64_t Delivery_RecordBitsBound(const NetField (&table)[Rows], int64_t prefixBits) {
  int64_t bits = prefixBits;
  for (const NetField& row : table) {
    bits += row.bits == 0 ? 1 + 2 + 32 : 2 + row.bits;
  }
  return bits;
}

// The most bytes Net_WriteWorldUpdate can write for any pair of snapshots: every wall, sector
// and actor entry with every field changed to a value of its full width, three stop codes.
constexpr int64_t Delivery_UpdateBytesBound() {
  const int64_t walls =
      MAXWALLS * Delivery_RecordBitsBound(netWallFields, NETINDEX_BITS + NET_FIELDCOUNT_BITS);
  const int64_t sectors =
      MAXSECTORS * Delivery_RecordBitsBound(netSectorFields, NETINDEX_BITS + NET_FIELDCOUNT_BITS);
  const int64_t actors =
      MAXNETACTORS *
      Delivery_RecordBitsBound(netActorFields, NETINDEX_BITS + 2 + NET_FIELDCOUNT_BITS);
  const int64_t bits = walls + sectors + actors + 3 * NETINDEX_BITS;
  return bits / 8 + 16;
}

// The largest world update an endpoint takes by default: the largest the codec can write, so
// that every world, the fullest included, can be delivered. Its storage (the client's reassembly
// slots, the server's pinned full updates) is allocated zeroed and touched only as far as the
// updates actually received or sent reach.
inline constexpr int32_t DELIVERY_MAX_UPDATE_BYTES =
    static_cast<int32_t>(Delivery_UpdateBytesBound());
// The largest datagram an endpoint sends by default: conservative for any path.
inline constexpr int32_t DELIVERY_DATAGRAM_BYTES = 1200;
// Data fragments of one update an endpoint takes by default.
inline constexpr int32_t DELIVERY_MAX_FRAGMENTS = 4096;

// The defaults must carry the largest update: its fragments of a default datagram's payload fit
// the fragment limit, and the count and size fit their fields.
static_assert(Delivery_UpdateBytesBound() <= INT32_MAX);
static_assert(int64_t{DELIVERY_MAX_FRAGMENTS} * (DELIVERY_DATAGRAM_BYTES - UPDATE_HEADER_BYTES) >=
              DELIVERY_MAX_UPDATE_BYTES);
static_assert(DELIVERY_MAX_FRAGMENTS <= 0xffff && DELIVERY_DATAGRAM_BYTES <= DATAGRAM_MAX_BYTES);

// Two snapshots a client parses with: `from` is kept clean (as Net_ResetSnapshot leaves it) and
// takes a held baseline only for the length of one parse; `to` receives the parse. One workspace
// serves any number of clients that parse one at a time.
struct DeliveryWorkspace {
  NetSnapshot* from;
  NetSnapshot* to;
};
bool DeliveryWorkspace_Init(DeliveryWorkspace* workspace);  // false when memory runs out
void DeliveryWorkspace_Free(DeliveryWorkspace* workspace);
