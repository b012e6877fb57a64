#pragma once

#include <cstdint>

#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

// The driver below skelvin's entry: the storage of snapshots and update bytes, the set-up of the
// test world, its fill pattern, and the round trip that exercises the whole codec.

inline constexpr int32_t MAXSNAPSHOTS = 64;
inline constexpr int32_t MAXUPDATEBYTES = 1577137;

extern NetSnapshot snapshotBank[MAXSNAPSHOTS];
extern NetSnapshot resultSnapshot;  // where each round trip rebuilds its `to` snapshot
extern uint8_t worldUpdateBytes[MAXUPDATEBYTES];

// Resets all MAXSNAPSHOTS entries of the bank.
void Net_ResetSnapshotBank();

// spriteCount 25, wallCount and sectorCount 0, every sprite slot free.
void Game_InitWorld();

// Gives the first walls, sectors and sprite slots (below the counts) known values from `base`;
// neighbouring records overlap by design. Every filled slot becomes live.
void Game_FillWorld(int32_t base);

// Writes the update from `from` to `to`, rolls the world back to `from`, parses the update
// against `from` into resultSnapshot and applies it, printing the two headers and the apply
// lines.
void Net_RoundTrip(const NetSnapshot* from, const NetSnapshot* to);

// Captures its own pair (before and after freeing the last counted slot) into bank entries 0
// and 1, and round-trips it through bank entry 2, without headers.
void Net_CaptureAndRoundTrip(NetBuffer* buffer);
