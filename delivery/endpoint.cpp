#include <skelvin/delivery/endpoint.h>

#include <cstdlib>

namespace {

// Bits of one record with every field changed to a non-zero value: the net index, the field
// count and per field a changed bit, a non-zero bit and the value (a float's longest form).
template <size_t Rows>
int64_t RecordBits(const NetField (&table)[Rows], int64_t prefixBits) {
  int64_t bits = prefixBits;
  for (const NetField& row : table) {
    bits += row.bits == 0 ? 1 + 2 + 32 : 2 + row.bits;
  }
  return bits;
}

}  // namespace

int64_t Delivery_UpdateBytesBound() {
  const int64_t walls = MAXWALLS * RecordBits(netWallFields, NETINDEX_BITS + NET_FIELDCOUNT_BITS);
  const int64_t sectors =
      MAXSECTORS * RecordBits(netSectorFields, NETINDEX_BITS + NET_FIELDCOUNT_BITS);
  // An actor record: net index, removed bit, delta bit, field count.
  const int64_t actors =
      MAXNETACTORS * RecordBits(netActorFields, NETINDEX_BITS + 2 + NET_FIELDCOUNT_BITS);
  const int64_t bits = walls + sectors + actors + 3 * NETINDEX_BITS;
  return bits / 8 + 16;
}

bool DeliveryWorkspace_Init(DeliveryWorkspace* workspace) {
  workspace->from = static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot)));
  workspace->to = static_cast<NetSnapshot*>(std::calloc(1, sizeof(NetSnapshot)));
  if (workspace->from == nullptr || workspace->to == nullptr) {
    DeliveryWorkspace_Free(workspace);
    return false;
  }
  Net_ResetSnapshot(workspace->from);
  return true;
}

void DeliveryWorkspace_Free(DeliveryWorkspace* workspace) {
  std::free(workspace->from);
  std::free(workspace->to);
  workspace->from = nullptr;
  workspace->to = nullptr;
}
