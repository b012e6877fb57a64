#include <skelvin/delivery/reassembly.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <skelvin/delivery/internal.h>

using namespace delivery_internal;

namespace {

void SetHave(ReassemblySlot* slot, int32_t index) {
  slot->have[index >> 6] |= uint64_t{1} << (index & 63);
}

bool SameUpdate(const UpdateFragmentHeader& a, const UpdateFragmentHeader& b) {
  return a.tick == b.tick && a.baseline == b.baseline;
}

// Every field but the index agrees.
bool Consistent(const UpdateFragmentHeader& a, const UpdateFragmentHeader& b) {
  return a.updateSize == b.updateSize && a.updateCrc == b.updateCrc &&
         a.targetHash == b.targetHash && a.wallCount == b.wallCount &&
         a.sectorCount == b.sectorCount && a.fragmentCount == b.fragmentCount &&
         a.fragmentSize == b.fragmentSize && a.parityGroup == b.parityGroup && a.flags == b.flags;
}

bool IsFull(const UpdateFragmentHeader& update) {
  return (update.flags & UPDATE_FLAG_FULL) != 0;
}

int32_t FragmentBytes(const ReassemblySlot& slot, int32_t index) {
  return Update_FragmentBytes(slot.update.updateSize, slot.update.fragmentSize,
                              slot.update.fragmentCount, slot.update.parityGroup, index);
}

int64_t FragmentOffset(const ReassemblySlot& slot, int32_t index) {
  return int64_t{index} * slot.update.fragmentSize;
}

// The slot for a new update: a free one, else that of the oldest update that may give way to it:
// for a full update, any but a newer full update (the server sends one when the client's deltas
// will not do, and those still being assembled must not keep it out); for another update, an
// older update that is not a full one. -1 when none may.
int32_t ChooseSlot(const Reassembly* reassembly, const UpdateFragmentHeader& fragment) {
  int32_t oldest = -1;
  for (int32_t i = 0; i < reassembly->slotCount; ++i) {
    const ReassemblySlot& slot = reassembly->slots[i];
    if (!slot.used) {
      return i;
    }
    const bool mayGiveWay = IsFull(fragment)
                                ? !IsFull(slot.update) || slot.update.tick < fragment.tick
                                : !IsFull(slot.update) && slot.update.tick < fragment.tick;
    if (mayGiveWay && (oldest < 0 || slot.update.tick < reassembly->slots[oldest].update.tick)) {
      oldest = i;
    }
  }
  return oldest;
}

// The words of a slot's arrival bits: parity fragments number at most as many as data fragments.
int32_t HaveWords(int32_t maxFragments) {
  return BitWords(2 * maxFragments);
}

bool IsErasure(const UpdateFragmentHeader& update) {
  return (update.flags & UPDATE_FLAG_ERASURE) != 0;
}

void StartSlot(ReassemblySlot* slot, const UpdateFragmentHeader& fragment, int64_t nowUs) {
  slot->used = true;
  slot->update = fragment;
  slot->update.fragmentIndex = 0;
  slot->total =
      fragment.fragmentCount +
      (IsErasure(fragment) ? fragment.fragmentCount
                           : Update_ParityCount(fragment.fragmentCount, fragment.parityGroup));
  slot->repairStored = 0;
  std::memset(slot->blockData, 0, sizeof slot->blockData);
  std::memset(slot->blockRepair, 0, sizeof slot->blockRepair);
  slot->dataPresent = 0;
  slot->received = 0;
  slot->rebuilt = 0;
  slot->firstUs = nowUs;
  slot->lastUs = nowUs;
  slot->nackedUs = 0;
  slot->nacks = 0;
  slot->waiting = false;
  slot->firstMissing = 0;
  slot->reportedCut = -1;
  slot->nextHole = 0;
  slot->freshUs = nowUs;
  slot->aheadUs = INT64_MAX;
  slot->allNamedUs = INT64_MIN;
  slot->recordCount = 0;
  std::memset(slot->have, 0, sizeof(uint64_t) * static_cast<size_t>(BitWords(slot->total)));
}

// Rebuilds the one missing data fragment of parity group `group`, when that is all it lacks: its
// index, or -1.
int32_t TryRebuild(ReassemblySlot* slot, int32_t group) {
  const int32_t count = slot->update.fragmentCount;
  const int32_t size = slot->update.parityGroup;
  const int32_t parityIndex = count + group;
  if (!ReassemblySlot_Has(slot, parityIndex)) {
    return -1;
  }
  const int32_t first = group * size;
  const int32_t end = first + size < count ? first + size : count;
  int32_t missing = -1;
  for (int32_t i = first; i < end; ++i) {
    if (!ReassemblySlot_Has(slot, i)) {
      if (missing >= 0) {
        return -1;  // two or more missing: parity cannot help yet
      }
      missing = i;
    }
  }
  if (missing < 0) {
    return -1;
  }
  // The parity payload XOR every present member gives the missing one.
  uint8_t* accumulator = slot->parity + FragmentOffset(*slot, group);
  for (int32_t i = first; i < end; ++i) {
    if (i == missing) {
      continue;
    }
    const uint8_t* member = slot->bytes + FragmentOffset(*slot, i);
    const int32_t bytes = FragmentBytes(*slot, i);
    for (int32_t b = 0; b < bytes; ++b) {
      accumulator[b] ^= member[b];
    }
  }
  std::memcpy(slot->bytes + FragmentOffset(*slot, missing), accumulator,
              static_cast<size_t>(FragmentBytes(*slot, missing)));
  SetHave(slot, missing);
  ++slot->dataPresent;
  ++slot->rebuilt;
  return missing;
}

// Data fragment t of erasure block b, and how many the block has.
int32_t BlockMember(const ReassemblySlot& slot, int32_t block, int32_t t) {
  return block + t * slot.update.parityGroup;
}
int32_t BlockData(const ReassemblySlot& slot, int32_t block) {
  return Update_BlockData(slot.update.fragmentCount, slot.update.parityGroup, block);
}

// Decodes the missing data fragments of erasure block `block` from the repair symbols kept for
// it (as many as it lacks, at least). Appends the indexes rebuilt to `rebuilt`; their count, or
// -1 when the decode failed.
int32_t DecodeBlock(Reassembly* reassembly, ReassemblySlot* slot, int32_t block, int32_t* rebuilt) {
  const int32_t blocks = slot->update.parityGroup;
  const int32_t k = BlockData(*slot, block);
  const int32_t size = slot->update.fragmentSize;
  uint8_t* data[UPDATE_MAX_BLOCK_DATA];
  bool present[UPDATE_MAX_BLOCK_DATA];
  for (int32_t t = 0; t < k; ++t) {
    const int32_t i = BlockMember(*slot, block, t);
    data[t] = slot->bytes + FragmentOffset(*slot, i);
    present[t] = ReassemblySlot_Has(slot, i);
  }
  uint8_t* repair[UPDATE_MAX_BLOCK_DATA];
  int32_t repairIndex[UPDATE_MAX_BLOCK_DATA];
  int32_t repairs = 0;
  for (int32_t s = 0; s < slot->repairStored && repairs < k; ++s) {
    const int32_t j = slot->repairSymbol[s];
    if (Update_RepairBlock(j, blocks) == block) {
      repair[repairs] = slot->parity + int64_t{s} * size;
      repairIndex[repairs] = Update_RepairIndex(j, blocks);
      ++repairs;
    }
  }
  if (!Erasure_Decode(&reassembly->code, k, size, data, present, repairIndex, repair, repairs)) {
    return -1;
  }
  int32_t count = 0;
  for (int32_t t = 0; t < k; ++t) {
    if (!present[t]) {
      const int32_t i = BlockMember(*slot, block, t);
      SetHave(slot, i);
      rebuilt[count++] = i;
    }
  }
  slot->dataPresent += count;
  slot->rebuilt += count;
  slot->blockData[block] = static_cast<uint8_t>(k);
  return count;
}

// An erasure repair symbol j is kept unless its block is whole (DROP_DUPLICATE_FRAGMENT), or
// the same symbol is kept already.
int32_t CheckRepair(const ReassemblySlot& slot, int32_t j) {
  const int32_t block = Update_RepairBlock(j, slot.update.parityGroup);
  if (slot.blockData[block] >= BlockData(slot, block)) {
    return DROP_DUPLICATE_FRAGMENT;
  }
  for (int32_t s = 0; s < slot.repairStored; ++s) {
    if (slot.repairSymbol[s] == j) {
      return DROP_DUPLICATE_FRAGMENT;
    }
  }
  return DELIVERY_ACCEPTED;
}

// The lowest data fragment missing from `from` on (fragmentCount: none).
int32_t MissingFrom(const ReassemblySlot& slot, int32_t from) {
  const int32_t count = slot.update.fragmentCount;
  while (from < count && ReassemblySlot_Has(&slot, from)) {
    ++from;
  }
  return from;
}

// A data fragment arrived: the cursors over the missing ones, and the record of the highest.
void NoteArrival(ReassemblySlot* slot, int32_t index, int64_t nowUs) {
  if (index == slot->firstMissing) {
    slot->firstMissing = MissingFrom(*slot, index);
  }
  if (index == slot->nextHole) {
    slot->nextHole = MissingFrom(*slot, index);
  }
  if (index > slot->reportedCut) {
    slot->freshUs = nowUs;
  }
  const int32_t count = slot->recordCount;
  if (count > 0 && index <= slot->recordIndex[count - 1]) {
    return;
  }
  if (count == REASSEMBLY_RECORDS) {
    // Keep the newest and every other one before it.
    int32_t kept = 0;
    for (int32_t i = 1; i < count; i += 2) {
      slot->recordUs[kept] = slot->recordUs[i];
      slot->recordIndex[kept] = slot->recordIndex[i];
      ++kept;
    }
    slot->recordCount = kept;
  }
  slot->recordUs[slot->recordCount] = nowUs;
  slot->recordIndex[slot->recordCount] = index;
  ++slot->recordCount;
}

// Moves the cursors past a data fragment that was rebuilt.
void NoteRebuilt(ReassemblySlot* slot, int32_t index) {
  if (index == slot->firstMissing) {
    slot->firstMissing = MissingFrom(*slot, index);
  }
  if (index == slot->nextHole) {
    slot->nextHole = MissingFrom(*slot, index);
  }
}

// Takes a fragment of an erasure-coded update that Reassembly_Offer accepted: a data fragment
// (the last one padded with zeros to the fragment size) or a repair symbol; decodes its block
// when that can now be done.
void TakeErasure(Reassembly* reassembly, ReassemblySlot* slot, int32_t at, const uint8_t* payload,
                 int32_t payloadSize, int64_t nowUs) {
  const int32_t count = slot->update.fragmentCount;
  const int32_t blocks = slot->update.parityGroup;
  const int32_t size = slot->update.fragmentSize;
  int32_t block = 0;
  ++slot->received;
  slot->lastUs = nowUs;
  if (at < count) {
    uint8_t* destination = slot->bytes + FragmentOffset(*slot, at);
    std::memcpy(destination, payload, static_cast<size_t>(payloadSize));
    std::memset(destination + payloadSize, 0, static_cast<size_t>(size - payloadSize));
    SetHave(slot, at);
    ++slot->dataPresent;
    block = at % blocks;
    ++slot->blockData[block];
    NoteArrival(slot, at, nowUs);
  } else {
    const int32_t j = at - count;
    block = Update_RepairBlock(j, blocks);
    std::memcpy(slot->parity + int64_t{slot->repairStored} * size, payload,
                static_cast<size_t>(payloadSize));
    slot->repairSymbol[slot->repairStored++] = static_cast<uint16_t>(j);
    ++slot->blockRepair[block];
  }
  const int32_t k = BlockData(*slot, block);
  if (slot->blockData[block] < k && slot->blockData[block] + slot->blockRepair[block] >= k) {
    int32_t rebuilt[UPDATE_MAX_BLOCK_DATA];
    const int32_t n = DecodeBlock(reassembly, slot, block, rebuilt);
    for (int32_t i = 0; i < n; ++i) {
      NoteRebuilt(slot, rebuilt[i]);
    }
  }
}

}  // namespace

bool Reassembly_Init(Reassembly* reassembly, int32_t slotCount, int32_t maxUpdateBytes,
                     int32_t maxFragments) {
  std::memset(reassembly, 0, sizeof *reassembly);
  if (slotCount < 1 || slotCount > 1024 || maxUpdateBytes < 1 || maxFragments < 1 ||
      maxFragments > 0xffff) {
    return false;
  }
  reassembly->slots = static_cast<ReassemblySlot*>(
      std::calloc(static_cast<size_t>(slotCount), sizeof(ReassemblySlot)));
  if (reassembly->slots == nullptr) {
    return false;
  }
  reassembly->slotCount = slotCount;
  reassembly->maxUpdateBytes = maxUpdateBytes;
  reassembly->maxFragments = maxFragments;
  const ErasureLimits erasure{UPDATE_MAX_BLOCK_DATA, UPDATE_MAX_BLOCK_DATA, 0};
  if (!ErasureCode_Init(&reassembly->code, &erasure)) {
    Reassembly_Free(reassembly);
    return false;
  }
  const int32_t haveWords = HaveWords(maxFragments);
  for (int32_t i = 0; i < slotCount; ++i) {
    ReassemblySlot& slot = reassembly->slots[i];
    // The data fragments padded to whole fragments, and a group's parity starting at group ×
    // fragment size, may pass the update's end by less than one fragment. Erasure repair
    // symbols kept number at most the data fragments.
    const size_t padded = static_cast<size_t>(maxUpdateBytes) + 0xffff;
    slot.bytes = static_cast<uint8_t*>(std::calloc(padded, 1));
    slot.parity = static_cast<uint8_t*>(std::calloc(padded, 1));
    slot.have = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(haveWords), 8));
    slot.repairSymbol =
        static_cast<uint16_t*>(std::calloc(static_cast<size_t>(maxFragments), sizeof(uint16_t)));
    if (slot.bytes == nullptr || slot.parity == nullptr || slot.have == nullptr ||
        slot.repairSymbol == nullptr) {
      Reassembly_Free(reassembly);
      return false;
    }
  }
  return true;
}

void Reassembly_Free(Reassembly* reassembly) {
  if (reassembly->slots != nullptr) {
    for (int32_t i = 0; i < reassembly->slotCount; ++i) {
      std::free(reassembly->slots[i].bytes);
      std::free(reassembly->slots[i].parity);
      std::free(reassembly->slots[i].have);
      std::free(reassembly->slots[i].repairSymbol);
    }
    std::free(reassembly->slots);
  }
  ErasureCode_Free(&reassembly->code);
  std::memset(reassembly, 0, sizeof *reassembly);
}

void Reassembly_Clear(Reassembly* reassembly) {
  const auto haveBytes =
      sizeof(uint64_t) * static_cast<size_t>(HaveWords(reassembly->maxFragments));
  for (int32_t i = 0; i < reassembly->slotCount; ++i) {
    ReassemblySlot& slot = reassembly->slots[i];
    ReassemblySlot cleared{};
    cleared.bytes = slot.bytes;
    cleared.parity = slot.parity;
    cleared.have = slot.have;
    cleared.repairSymbol = slot.repairSymbol;
    std::memset(cleared.have, 0, haveBytes);
    slot = cleared;
  }
  reassembly->abandoned = 0;
}

int32_t Reassembly_Offer(Reassembly* reassembly, const UpdateFragmentHeader* fragment,
                         const uint8_t* payload, int32_t payloadSize, uint32_t newestHeld,
                         int64_t nowUs, int32_t* slotIndex) {
  // The limits of this reassembly (the datagram reader checked those of the format).
  if (fragment->updateSize > static_cast<uint32_t>(reassembly->maxUpdateBytes) ||
      fragment->fragmentCount > reassembly->maxFragments) {
    return DROP_FIELD;
  }
  int32_t index = -1;
  for (int32_t i = 0; i < reassembly->slotCount; ++i) {
    const ReassemblySlot& slot = reassembly->slots[i];
    if (slot.used && SameUpdate(slot.update, *fragment)) {
      index = i;
      break;
    }
  }
  const bool isNew = index < 0;
  if (isNew) {
    if (newestHeld != DELIVERY_NO_TICK && fragment->tick <= newestHeld) {
      return DROP_STALE_UPDATE;
    }
    index = ChooseSlot(reassembly, *fragment);
    if (index < 0) {
      return DROP_REASSEMBLY_FULL;
    }
  } else {
    const ReassemblySlot& slot = reassembly->slots[index];
    if (!Consistent(slot.update, *fragment)) {
      return DROP_INCONSISTENT;
    }
    const int32_t at = fragment->fragmentIndex;
    const int32_t count = slot.update.fragmentCount;
    if (IsErasure(slot.update) && at >= count) {
      const int32_t check = CheckRepair(slot, at - count);
      if (check != DELIVERY_ACCEPTED) {
        return check;
      }
    } else if (ReassemblySlot_Has(&slot, at)) {
      return DROP_DUPLICATE_FRAGMENT;
    }
  }
  // Accepted: from here on the fragment changes the slot.
  ReassemblySlot* slot = &reassembly->slots[index];
  if (isNew) {
    if (slot->used) {
      Reassembly_Release(reassembly, index, true);
    }
    StartSlot(slot, *fragment, nowUs);
  }
  const int32_t at = fragment->fragmentIndex;
  const int32_t count = slot->update.fragmentCount;
  if (IsErasure(slot->update)) {
    TakeErasure(reassembly, slot, at, payload, payloadSize, nowUs);
    *slotIndex = index;
    return DELIVERY_ACCEPTED;
  }
  uint8_t* destination = at < count ? slot->bytes + FragmentOffset(*slot, at)
                                    : slot->parity + FragmentOffset(*slot, at - count);
  std::memcpy(destination, payload, static_cast<size_t>(payloadSize));
  SetHave(slot, at);
  ++slot->received;
  slot->lastUs = nowUs;
  if (at < count) {
    ++slot->dataPresent;
    NoteArrival(slot, at, nowUs);
  }
  if (slot->update.parityGroup > 0 && slot->dataPresent < count) {
    const int32_t rebuilt =
        TryRebuild(slot, at < count ? at / slot->update.parityGroup : at - count);
    if (rebuilt >= 0) {
      if (rebuilt == slot->firstMissing) {
        slot->firstMissing = MissingFrom(*slot, rebuilt);
      }
      if (rebuilt == slot->nextHole) {
        slot->nextHole = MissingFrom(*slot, rebuilt);
      }
    }
  }
  *slotIndex = index;
  return DELIVERY_ACCEPTED;
}

void Reassembly_Release(Reassembly* reassembly, int32_t slotIndex, bool abandoned) {
  ReassemblySlot& slot = reassembly->slots[slotIndex];
  if (slot.used && abandoned && !ReassemblySlot_IsWhole(&slot)) {
    ++reassembly->abandoned;
  }
  slot.used = false;
  slot.waiting = false;
}

bool ReassemblySlot_Block(const ReassemblySlot* slot, int32_t maxBits, FragmentBlock* block) {
  return ReassemblySlot_BlockThrough(slot, maxBits, slot->update.fragmentCount - 1, block);
}

bool ReassemblySlot_BlockThrough(const ReassemblySlot* slot, int32_t maxBits, int32_t last,
                                 FragmentBlock* block) {
  const int32_t count = slot->update.fragmentCount;
  const int32_t first = slot->firstMissing;
  if (first >= count || maxBits < 1) {
    return false;
  }
  if (last >= count) {
    last = count - 1;
  }
  int32_t bits = last >= first ? last - first + 1 : 1;
  if (bits > maxBits) {
    bits = maxBits;
  }
  if (bits > BLOCK_MAX_BITS) {
    bits = BLOCK_MAX_BITS;
  }
  block->tick = slot->update.tick;
  block->baseline = slot->update.baseline;
  block->first = static_cast<uint16_t>(first);
  block->bitCount = static_cast<uint16_t>(bits);
  std::memset(block->bits, 0, static_cast<size_t>((bits + 7) / 8));
  for (int32_t i = 0; i < bits; ++i) {
    if (ReassemblySlot_Has(slot, first + i)) {
      FragmentBlock_Set(block, i);
    }
  }
  if (IsErasure(slot->update)) {
    // The count a block still misses: as many of its missing fragments as it holds repair
    // symbols for show as arrived.
    int32_t held[UPDATE_MAX_BLOCKS];
    for (int32_t b = 0; b < slot->update.parityGroup; ++b) {
      held[b] = slot->blockRepair[b];
    }
    for (int32_t i = 0; i < bits; ++i) {
      const int32_t b = (first + i) % slot->update.parityGroup;
      if (!FragmentBlock_Has(block, i) && held[b] > 0) {
        FragmentBlock_Set(block, i);
        --held[b];
      }
    }
  }
  return true;
}

int32_t ReassemblySlot_HighestBy(const ReassemblySlot* slot, int64_t atUs) {
  int32_t highest = -1;
  for (int32_t i = 0; i < slot->recordCount && slot->recordUs[i] <= atUs; ++i) {
    highest = slot->recordIndex[i];
  }
  return highest;
}

int64_t ReassemblySlot_NewHoleUs(const ReassemblySlot* slot) {
  for (int32_t i = 0; i < slot->recordCount; ++i) {
    if (slot->recordIndex[i] > slot->nextHole) {
      return slot->recordUs[i];
    }
  }
  return INT64_MAX;
}

void ReassemblySlot_MarkReported(ReassemblySlot* slot, int32_t cut) {
  if (cut > slot->reportedCut) {
    slot->reportedCut = cut;
    slot->nextHole = MissingFrom(*slot, cut + 1);
  }
}
