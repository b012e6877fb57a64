#include <skelvin/delivery/reassembly.h>

#include <cstdlib>
#include <cstring>

namespace {

int32_t BitWords(int32_t bits) {
  return (bits + 63) / 64;
}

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

// The slot for a new update: a free one, else that of the oldest update that may give way to
// it (older, and not a full update unless the new one is too); -1 when none may.
int32_t ChooseSlot(const Reassembly* reassembly, const UpdateFragmentHeader& fragment) {
  int32_t oldest = -1;
  for (int32_t i = 0; i < reassembly->slotCount; ++i) {
    const ReassemblySlot& slot = reassembly->slots[i];
    if (!slot.used) {
      return i;
    }
    const bool mayGiveWay =
        slot.update.tick < fragment.tick && (!IsFull(slot.update) || IsFull(fragment));
    if (mayGiveWay && (oldest < 0 || slot.update.tick < reassembly->slots[oldest].update.tick)) {
      oldest = i;
    }
  }
  return oldest;
}

void StartSlot(ReassemblySlot* slot, const UpdateFragmentHeader& fragment, int64_t nowUs) {
  slot->used = true;
  slot->update = fragment;
  slot->update.fragmentIndex = 0;
  slot->total =
      fragment.fragmentCount + Update_ParityCount(fragment.fragmentCount, fragment.parityGroup);
  slot->dataPresent = 0;
  slot->received = 0;
  slot->rebuilt = 0;
  slot->firstUs = nowUs;
  slot->lastUs = nowUs;
  slot->nackedUs = 0;
  slot->nacks = 0;
  std::memset(slot->have, 0, sizeof(uint64_t) * static_cast<size_t>(BitWords(slot->total)));
}

// Rebuilds the one missing data fragment of parity group `group`, when that is all it lacks.
void TryRebuild(ReassemblySlot* slot, int32_t group) {
  const int32_t count = slot->update.fragmentCount;
  const int32_t size = slot->update.parityGroup;
  const int32_t parityIndex = count + group;
  if (!ReassemblySlot_Has(slot, parityIndex)) {
    return;
  }
  const int32_t first = group * size;
  const int32_t end = first + size < count ? first + size : count;
  int32_t missing = -1;
  for (int32_t i = first; i < end; ++i) {
    if (!ReassemblySlot_Has(slot, i)) {
      if (missing >= 0) {
        return;  // two or more missing: parity cannot help yet
      }
      missing = i;
    }
  }
  if (missing < 0) {
    return;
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
  // Parity fragments number at most as many as data fragments.
  const int32_t haveWords = BitWords(2 * maxFragments);
  for (int32_t i = 0; i < slotCount; ++i) {
    ReassemblySlot& slot = reassembly->slots[i];
    slot.bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(maxUpdateBytes), 1));
    // A group's parity starts at group × fragment size, which may pass the update's end by less
    // than one fragment.
    slot.parity =
        static_cast<uint8_t*>(std::calloc(static_cast<size_t>(maxUpdateBytes) + 0xffff, 1));
    slot.have = static_cast<uint64_t*>(std::calloc(static_cast<size_t>(haveWords), 8));
    if (slot.bytes == nullptr || slot.parity == nullptr || slot.have == nullptr) {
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
    }
    std::free(reassembly->slots);
  }
  std::memset(reassembly, 0, sizeof *reassembly);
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
    if (ReassemblySlot_Has(&slot, fragment->fragmentIndex)) {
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
  uint8_t* destination = at < count ? slot->bytes + FragmentOffset(*slot, at)
                                    : slot->parity + FragmentOffset(*slot, at - count);
  std::memcpy(destination, payload, static_cast<size_t>(payloadSize));
  SetHave(slot, at);
  ++slot->received;
  slot->lastUs = nowUs;
  if (at < count) {
    ++slot->dataPresent;
  }
  if (slot->update.parityGroup > 0 && slot->dataPresent < count) {
    TryRebuild(slot, at < count ? at / slot->update.parityGroup : at - count);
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
}

bool ReassemblySlot_Block(const ReassemblySlot* slot, int32_t maxBits, FragmentBlock* block) {
  const int32_t count = slot->update.fragmentCount;
  int32_t first = 0;
  while (first < count && ReassemblySlot_Has(slot, first)) {
    ++first;
  }
  if (first == count || maxBits < 1) {
    return false;
  }
  int32_t bits = count - first;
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
  return true;
}
