#pragma once

#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/world/net_records.h>

// A snapshot as an endpoint holds it: in the normal form, and compact.
//
// The world update carries some words in a form of its own: a narrow field arrives with only its
// low 8 or 16 bits (capture sign-extends it, the parser zero-extends it), a float zero arrives
// without its sign, an entry that is free in the newer list arrives as the empty actor, and a wall
// or sector the update does not mention keeps the net index of the baseline it was copied from.
// Two snapshots that differ only so stand for the same world. The normal form picks one of them:
//   - walls 0 .. wallCount and sectors 0 .. sectorCount: every field word masked to its row's
//     width, the net index set to the record's position;
//   - actor entries: a free entry (spr_statnum STATNUM_FREE once masked) is the empty actor and
//     is not stored; a live entry keeps its position and all 70 words, narrow fields masked and
//     a float -0.0 made +0.0.
// Holding, hashing and comparing all go through it, so that a client's rebuilt snapshot and the
// server's capture of the same tick give the same bytes and the same hash. Only what the
// snapshot holds is stored and hashed: the used walls and sectors and the live actor entries.

struct HeldCapacity {
  int32_t walls;    // walls stored: wallCount + 1 at most this
  int32_t sectors;  // sectors stored
  int32_t actors;   // live actor entries stored
};

// All the walls, sectors and sprite slots there are.
inline constexpr HeldCapacity HELD_CAPACITY_ALL = {MAXWALLS, MAXSECTORS, MAXNETACTORS};

struct HeldSnapshot {
  uint32_t tick;        // the tick it belongs to; DELIVERY_NO_TICK while it holds nothing
  uint64_t hash;        // HeldSnapshot_Hash, kept by HeldSnapshot_Hold
  int32_t wallCount;    // highest wall covered
  int32_t sectorCount;  // highest sector covered
  int32_t actorCount;   // length of the actor list
  int32_t liveCount;    // live entries stored
  HeldCapacity capacity;
  NetWall* walls;      // capacity.walls entries
  NetSector* sectors;  // capacity.sectors entries
  NetActor* live;      // capacity.actors entries, in list order
  int32_t* positions;  // the list position of each live entry
};

// Storage for `capacity`, allocated once (pages are touched only as they are used). False, holding
// nothing and owning nothing, on a capacity out of range or when memory runs out.
bool HeldSnapshot_Init(HeldSnapshot* held, const HeldCapacity* capacity);
void HeldSnapshot_Free(HeldSnapshot* held);   // safe on a zeroed or freed record
void HeldSnapshot_Clear(HeldSnapshot* held);  // holds nothing

// Takes walls 0 .. wallCount, sectors 0 .. sectorCount and the actor list of `snapshot` in the
// normal form. False, holding nothing, when they exceed the capacity or the counts are out of
// range.
bool HeldSnapshot_Hold(HeldSnapshot* held, const NetSnapshot* snapshot, int32_t wallCount,
                       int32_t sectorCount, uint32_t tick);
// The same record content into another held snapshot of enough capacity.
bool HeldSnapshot_Copy(HeldSnapshot* to, const HeldSnapshot* from);

// A clean snapshot: actor count 0, every actor entry the empty actor, every wall and sector
// zero. Net_ResetSnapshot gives one. HeldSnapshot_Expand writes a held snapshot into a clean one
// (the baseline a parse needs); HeldSnapshot_Unexpand makes it clean again, touching only what
// Expand wrote.
void HeldSnapshot_Expand(const HeldSnapshot* held, NetSnapshot* clean);
void HeldSnapshot_Unexpand(const HeldSnapshot* held, NetSnapshot* snapshot);

// A 64-bit hash of the held content (not of the tick): counts, walls, sectors, positions and
// live entries, taken as 32-bit values, so that it is the same on every host.
uint64_t HeldSnapshot_Hash(const HeldSnapshot* held);

// True when both hold the same content (the tick is not compared). Otherwise, when `text` is
// given, a description of the first difference goes there.
bool HeldSnapshot_Equal(const HeldSnapshot* a, const HeldSnapshot* b, char* text, int32_t textSize);

// The server's side of the normal form: every free entry of a captured snapshot takes the empty
// actor's words, keeping its net index (its position). A free slot's records keep whatever the
// game left in them, which a client never sees: it empties the entry when the removal arrives.
// Written against a captured snapshot as it is, an update would leave out the fields that a new
// sprite in that slot shares with the old one; written against this form it leaves out only what
// the client's empty entry already has.
void Delivery_EmptyFreeEntries(NetSnapshot* snapshot);
