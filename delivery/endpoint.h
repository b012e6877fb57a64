#pragma once

#include <cstdint>

#include <skelvin/world/net_records.h>

// What the server and client endpoints share: their defaults and the snapshots a parse needs.

// The largest world update an endpoint takes by default: the driver's update buffer.
inline constexpr int32_t DELIVERY_MAX_UPDATE_BYTES = 1577137;
// The largest datagram an endpoint sends by default: conservative for any path.
inline constexpr int32_t DELIVERY_DATAGRAM_BYTES = 1200;
// Data fragments of one update an endpoint takes by default.
inline constexpr int32_t DELIVERY_MAX_FRAGMENTS = 4096;

// The most bytes Net_WriteWorldUpdate can write for any pair of snapshots: every wall, sector
// and actor entry with every field changed to a value of its full width, three stop codes.
int64_t Delivery_UpdateBytesBound();

// Two snapshots a client parses with: `from` is kept clean (as Net_ResetSnapshot leaves it) and
// takes a held baseline only for the length of one parse; `to` receives the parse. One workspace
// serves any number of clients that parse one at a time.
struct DeliveryWorkspace {
  NetSnapshot* from;
  NetSnapshot* to;
};
bool DeliveryWorkspace_Init(DeliveryWorkspace* workspace);  // false when memory runs out
void DeliveryWorkspace_Free(DeliveryWorkspace* workspace);
