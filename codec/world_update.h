#pragma once

#include <cstdint>

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

// The world update: the bit stream that turns an older snapshot (`from`) into a newer one (`to`).
//
//   wall section    delta records of the changed walls 0 to wallCount, then NETINDEX_STOP
//   sector section  delta records of the changed sectors 0 to sectorCount, then NETINDEX_STOP
//   actor section   actor records in list order (delta, new, removal), then NETINDEX_STOP
//
// Every record starts with a 17-bit net index. A field costs one bit when unchanged; an integer
// field costs two bits when it changed to zero and two plus its width otherwise; a float field
// that changed costs 2 bits (to zero), 16 (an integer from -4095 to 4095) or 35. The stream has
// no header, length or checksum; the codec keeps no state between calls.

// Wall and sector records.
void Netbuffer_WriteDeltaNetWall(NetBuffer* buffer, const NetWall* iFrom, const NetWall* iTo);
void Netbuffer_WriteDeltaNetSector(NetBuffer* buffer, const NetSector* iFrom, const NetSector* iTo);
void NetBuffer_ReadDeltaWall(NetBuffer* buffer, const NetWall* from, NetWall* to,
                             uint16_t netIndex);
void NetBuffer_ReadDeltaSector(NetBuffer* buffer, const NetSector* from, NetSector* to,
                               uint16_t netIndex);

// Wall and sector sections. The writers write the records of indexes 0 to wallCount
// (sectorCount) that differ, then the stop code. The parsers read up to and including the stop
// code and fill indexes 0 to the count of `to`, copying from `from` every record that the
// section does not mention.
void Net_WriteWallSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
void Net_WriteSectorSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
void Net_ParseWalls(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to);
void Net_ParseSectors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to);

// Actor records. iTo == nullptr writes the removal of iFrom; `force` writes a record even when
// nothing changed.
void NetBuffer_WriteDeltaNetActor(NetBuffer* buffer, const NetActor* iFrom, const NetActor* iTo,
                                  bool force);
// 0.0 in 1 bit, integral values from -4095 to 4095 in 15, anything else in 34.
void NetBuffer_WriteDeltaFloat(NetBuffer* buffer, float value);
void NetBuffer_ReadDeltaActor(NetBuffer* buffer, const NetActor* from, NetActor* to,
                              uint16_t netIndex);

// The actor section. A null `from` counts as an empty actor list. Records are matched by list
// position: the writer sends a removal under the older entry's position (its stored net index
// may be NETINDEX_STOP in a list that a parse rebuilt), deltas and new actors under the newer
// entry's net index, which a capture sets to its position. The parser appends to `to`'s list and
// never holds more than MAXNETACTORS entries.
void Net_WriteActors(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
void Net_ParseActors(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to);

// The whole update. The parser fills walls 0 to wallCount, sectors 0 to sectorCount and the
// actor list of `to`; the caller resets `to` first.
void Net_WriteWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
void Net_ParseWorldUpdate(NetBuffer* buffer, const NetSnapshot* from, NetSnapshot* to);
