/*
 * Runs the three sections in one fixed order in both directions, since nothing in the stream names
 * a section; the actor section's stop code is written here.
 */
#include <skelvin/codec/world_update.h>

#include <skelvin/net/internal/net_bits.h>

void Net_WriteWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to) {
  Net_WriteWallSection(buffer, from, to);
  Net_WriteSectorSection(buffer, from, to);
  Net_WriteActors(buffer, from, to);
  NetBits_WriteBits(buffer, NETINDEX_STOP, NETINDEX_BITS);
}

void Net_ParseWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to) {
  Net_ParseWalls(buffer, from, to);
  Net_ParseSectors(buffer, from, to);
  Net_ParseActors(buffer, from, to);
}
