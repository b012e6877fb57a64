#pragma once

#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/erasure.h>

// The client's reassembly of world updates from their fragments: a fixed number of slots, each
// able to hold one update of up to maxUpdateBytes with its parity fragments. A slot belongs to
// one update, named by its tick and baseline; every fragment of it must agree with the first one
// on every field but its index. A data fragment that parity can rebuild (the only one missing of
// its group, with the group's parity fragment present) is rebuilt as soon as that holds.
//
// When every slot is in use, a fragment of a new update takes the slot of the oldest update that
// may give way to it: for a full update, any update but a newer full update (deltas the client
// can no longer complete must not keep out the full update that replaces them); for any other
// update, an older update that is not a full one. When there is none, the fragment is dropped
// (DROP_REASSEMBLY_FULL). The update that lost its slot counts as abandoned.
//
// An erasure-coded update (UPDATE_FLAG_ERASURE) keeps the repair symbols that arrive for each of
// its blocks, as long as the block lacks data fragments; as soon as a block's data fragments and
// repair symbols number as many as its data fragments, its missing data fragments are decoded.
// A repair symbol of a block that is whole adds nothing and is dropped as a duplicate.
//
// Each slot also keeps, for the client's acknowledgement of full updates, the arrivals that raised
// the highest data fragment received (REASSEMBLY_RECORDS of them; when that is full, every other
// older one is given up, which can only make ReassemblySlot_HighestBy answer lower, never higher).

inline constexpr int32_t REASSEMBLY_RECORDS = 16;

struct ReassemblySlot {
  bool used;
  UpdateFragmentHeader update;  // as its first fragment had it (fragmentIndex not used)
  int32_t total;                // data and parity fragments (erasure: data, and as many repair)
  int32_t dataPresent;          // data fragments received or rebuilt
  int32_t received;             // fragments received (data and parity)
  int32_t rebuilt;              // data fragments rebuilt from parity
  int64_t firstUs;              // when its first fragment arrived
  int64_t lastUs;               // when its latest fragment arrived
  int64_t nackedUs;             // when the client last asked for its missing fragments
  int32_t nacks;                // how often it asked
  bool waiting;                 // whole, waiting for the full update it is written against
  int32_t firstMissing;         // the lowest data fragment missing (fragmentCount: none)
  // For the client's reports of lost slices of a full update:
  int32_t reportedCut;  // the highest fragment a report of lost slices acknowledged
  int32_t nextHole;     // the lowest data fragment missing above reportedCut
  int64_t freshUs;      // when the latest data fragment above reportedCut arrived
  int64_t aheadUs;      // when an update written against this one first arrived (INT64_MAX)
  int64_t allNamedUs;   // freshUs when a report named everything missing as lost
  int32_t recordCount;
  int64_t recordUs[REASSEMBLY_RECORDS];  // oldest first
  int32_t recordIndex[REASSEMBLY_RECORDS];
  uint8_t* bytes;   // the update (the last fragment padded with zeros when erasure-coded)
  uint8_t* parity;  // parity payloads, group g at g × fragment size; or erasure repair symbols
  uint64_t* have;   // one bit per fragment index, data and parity (erasure: data only)
  // Erasure repair symbols kept: symbol s is j = repairSymbol[s] (block j % blocks), its bytes
  // at parity + s × fragment size.
  int32_t repairStored;
  uint16_t* repairSymbol;                  // maxFragments
  uint8_t blockData[UPDATE_MAX_BLOCKS];    // data fragments present per erasure block
  uint8_t blockRepair[UPDATE_MAX_BLOCKS];  // repair symbols kept per erasure block
};

struct Reassembly {
  int32_t slotCount;
  int32_t maxUpdateBytes;
  int32_t maxFragments;
  ReassemblySlot* slots;
  int64_t abandoned;  // updates that lost their slot, or were given up, before they were whole
  ErasureCode code;   // decodes erasure blocks (no encode tables)
};

// False (owning nothing) on a bad size or when memory runs out.
bool Reassembly_Init(Reassembly* reassembly, int32_t slotCount, int32_t maxUpdateBytes,
                     int32_t maxFragments);
void Reassembly_Free(Reassembly* reassembly);
// Back to what Init left, keeping the storage: every slot free and knowing no fragment, the
// counts at zero. Bytes left in the storage are reached again only through arrival bits.
void Reassembly_Clear(Reassembly* reassembly);

// Takes one fragment whose datagram has been read and checked (Datagram_ReadUpdateFragment).
// `newestHeld` is the newest tick the client holds (DELIVERY_NO_TICK for none): a fragment of an
// update no newer than that is taken only into a slot that already assembles it. Returns
// DELIVERY_ACCEPTED with the slot in *slotIndex, or a drop reason, in which case nothing has
// changed.
int32_t Reassembly_Offer(Reassembly* reassembly, const UpdateFragmentHeader* fragment,
                         const uint8_t* payload, int32_t payloadSize, uint32_t newestHeld,
                         int64_t nowUs, int32_t* slotIndex);

inline bool ReassemblySlot_IsWhole(const ReassemblySlot* slot) {
  return slot->used && slot->dataPresent == slot->update.fragmentCount;
}
inline bool ReassemblySlot_Has(const ReassemblySlot* slot, int32_t index) {
  return (slot->have[index >> 6] >> (index & 63)) & 1u;
}
inline bool ReassemblySlot_IsErasure(const ReassemblySlot* slot) {
  return (slot->update.flags & UPDATE_FLAG_ERASURE) != 0;
}

// Frees a slot; `abandoned` counts it as given up before it was whole.
void Reassembly_Release(Reassembly* reassembly, int32_t slotIndex, bool abandoned);

// The block that tells the server which data fragments of the slot arrived: from the first one
// missing, at most maxBits of them. False when none is missing. For an erasure-coded update the
// block tells counts: in each erasure block as many missing fragments as it holds repair symbols
// for show as arrived, so that its clear bits are the fragments it still needs.
bool ReassemblySlot_Block(const ReassemblySlot* slot, int32_t maxBits, FragmentBlock* block);
// The same, covering data fragments only up to `last` (at least the first missing one).
bool ReassemblySlot_BlockThrough(const ReassemblySlot* slot, int32_t maxBits, int32_t last,
                                 FragmentBlock* block);

// The highest data fragment that had arrived at atUs, by the records (-1: none).
int32_t ReassemblySlot_HighestBy(const ReassemblySlot* slot, int64_t atUs);
// When the first fragment arrived that lies above a missing one above reportedCut: from then on
// (and a reordering window later) an ack shows the client a new hole. INT64_MAX: none.
int64_t ReassemblySlot_NewHoleUs(const ReassemblySlot* slot);
// The client acknowledged fragment `cut` (and what it holds below): the holes below it are
// known to the server.
void ReassemblySlot_MarkReported(ReassemblySlot* slot, int32_t cut);
