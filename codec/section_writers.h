#pragma once

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

// The first two sections of a world update: the delta records of the walls 0 to wallCount
// (sectors 0 to sectorCount) that differ, then the stop code.
void Net_WriteWallSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
void Net_WriteSectorSection(NetBuffer* buffer, const NetSnapshot* from, const NetSnapshot* to);
