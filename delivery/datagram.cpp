/*
 * Writes and reads the two kinds of datagram, update fragments and reports, and keeps the accounts
 * around them: which sequences arrived, what share was lost, which sends were acknowledged and how
 * long the round trip takes. Writers put the fields first and seal last, because the checksum
 * covers the bytes from the version on. Reading takes two steps: Datagram_ReadHeader tests the
 * datagram as a whole, then the reader of its kind tests the fields and fills the caller's
 * structure only when all of them hold. Sequences have 16 bits and wrap, so their order is taken
 * from Sequence_Distance and not from plain comparison.
 */
#include <skelvin/delivery/datagram.h>

#include <algorithm>
#include <cstring>

#include <skelvin/delivery/crc32c.h>
#include <skelvin/delivery/erasure.h>
#include <skelvin/delivery/internal.h>
#include <skelvin/world/world.h>

// The layout, pinned: each field starts where the previous one ends.
static_assert(DATAGRAM_AT_CHECKSUM == DATAGRAM_AT_PROTOCOL + 4);
static_assert(DATAGRAM_AT_VERSION == DATAGRAM_AT_CHECKSUM + 4);
static_assert(DATAGRAM_AT_KIND == DATAGRAM_AT_VERSION + 1);
static_assert(DATAGRAM_AT_SEQUENCE == DATAGRAM_AT_KIND + 1);
static_assert(DATAGRAM_AT_ACK == DATAGRAM_AT_SEQUENCE + 2);
static_assert(DATAGRAM_AT_ACK_BITS == DATAGRAM_AT_ACK + 2);
static_assert(DATAGRAM_HEADER_BYTES == DATAGRAM_AT_ACK_BITS + 4);

static_assert(UPDATE_AT_TICK == DATAGRAM_HEADER_BYTES);
static_assert(UPDATE_AT_BASELINE == UPDATE_AT_TICK + 4);
static_assert(UPDATE_AT_SIZE == UPDATE_AT_BASELINE + 4);
static_assert(UPDATE_AT_CRC == UPDATE_AT_SIZE + 4);
static_assert(UPDATE_AT_HASH == UPDATE_AT_CRC + 4);
static_assert(UPDATE_AT_WALL_COUNT == UPDATE_AT_HASH + 8);
static_assert(UPDATE_AT_SECTOR_COUNT == UPDATE_AT_WALL_COUNT + 2);
static_assert(UPDATE_AT_FRAGMENT_INDEX == UPDATE_AT_SECTOR_COUNT + 2);
static_assert(UPDATE_AT_FRAGMENT_COUNT == UPDATE_AT_FRAGMENT_INDEX + 2);
static_assert(UPDATE_AT_FRAGMENT_SIZE == UPDATE_AT_FRAGMENT_COUNT + 2);
static_assert(UPDATE_AT_PARITY_GROUP == UPDATE_AT_FRAGMENT_SIZE + 2);
static_assert(UPDATE_AT_FLAGS == UPDATE_AT_PARITY_GROUP + 1);
static_assert(UPDATE_HEADER_BYTES == UPDATE_AT_FLAGS + 1);

static_assert(REPORT_AT_CLIENT_ID == DATAGRAM_HEADER_BYTES);
static_assert(REPORT_AT_ACK_DELAY == REPORT_AT_CLIENT_ID + 2);
static_assert(REPORT_AT_NEWEST == REPORT_AT_ACK_DELAY + 2);
static_assert(REPORT_AT_HELD_BITS == REPORT_AT_NEWEST + 4);
static_assert(REPORT_AT_BLOCK_COUNT == REPORT_AT_HELD_BITS + 4);
static_assert(REPORT_AT_FLAGS == REPORT_AT_BLOCK_COUNT + 1);
static_assert(REPORT_AT_LOSS == REPORT_AT_FLAGS + 1);
static_assert(REPORT_AT_LOSS_RUN == REPORT_AT_LOSS + 2);
static_assert(REPORT_HEADER_BYTES == REPORT_AT_LOSS_RUN + 2);
// Judged well inside its window, an outage's jump included.
static_assert(LOSS_METER_LAG <= LOSS_METER_LAG_MAX);
static_assert(LOSS_METER_LAG_MAX + LOSS_METER_OUTAGE <= LOSS_METER_WINDOW);
static_assert(LOSS_METER_WINDOW <= SEQUENCE_WINDOW_MAX);
static_assert(BLOCK_AT_BASELINE == BLOCK_AT_TICK + 4);
static_assert(BLOCK_AT_FIRST == BLOCK_AT_BASELINE + 4);
static_assert(BLOCK_AT_BIT_COUNT == BLOCK_AT_FIRST + 2);
static_assert(BLOCK_HEADER_BYTES == BLOCK_AT_BIT_COUNT + 2);

// Field widths that the limits rely on.
static_assert(MAXWALLS - 1 <= 0xffff && MAXSECTORS - 1 <= 0xffff);
static_assert(BLOCK_MAX_BITS % 8 == 0 && BLOCK_MAX_BITS <= 0xffff);
// The block count of a report and the parity group of a fragment travel in one byte each. With
// UPDATE_FLAG_ERASURE that second byte holds the number of erasure blocks, so UPDATE_MAX_BLOCKS is
// bound in the same way.
static_assert(REPORT_MAX_BLOCKS <= 0xff && UPDATE_MAX_PARITY_GROUP <= 0xff);
static_assert(UPDATE_MAX_BLOCKS <= 0xff && UPDATE_MAX_BLOCK_DATA < ERASURE_MAX_DATA);
static_assert(sizeof(ReportBody::heldBits) * 8 == REPORT_HELD_BITS);
static_assert(SEQUENCE_WINDOW_MAX < 32768);  // a window never reaches half the sequence circle

using namespace delivery_internal;

namespace {

// The checksum stays zero until Datagram_Seal fills it in; Datagram_ReadHeader compares it, so an
// unsealed datagram must not go out.
void PutHeader(uint8_t* out, const DatagramHeader* header, uint8_t kind) {
  Put32(out + DATAGRAM_AT_PROTOCOL, DATAGRAM_PROTOCOL_ID);
  Put32(out + DATAGRAM_AT_CHECKSUM, 0);
  out[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION;
  out[DATAGRAM_AT_KIND] = kind;
  Put16(out + DATAGRAM_AT_SEQUENCE, header->sequence);
  Put16(out + DATAGRAM_AT_ACK, header->ack);
  Put32(out + DATAGRAM_AT_ACK_BITS, header->ackBits);
}

// The protocol id and the checksum field lie before the version byte and stay out of the sum, so
// storing the checksum does not change what was summed. `size` must reach past the version byte.
uint32_t Checksum(const uint8_t* bytes, int32_t size) {
  return Crc32c_Compute(bytes + DATAGRAM_AT_VERSION, size - DATAGRAM_AT_VERSION);
}

// DELIVERY_NO_TICK as a baseline means that there is none, and it is let through before the
// comparison; a real baseline must be older than the tick built on it.
bool IsTickPair(uint32_t tick, uint32_t baseline) {
  return tick != DELIVERY_NO_TICK && (baseline == DELIVERY_NO_TICK || baseline < tick);
}

// Bits are rounded up to whole bytes: 13 bits take two bytes after the block's header.
int32_t BlockBytes(int32_t bitCount) {
  return BLOCK_HEADER_BYTES + (bitCount + 7) / 8;
}

// Bits at and above `bitCount` of the block's last byte are zero.
bool TailIsClear(const uint8_t* bits, int32_t bitCount) {
  // With 13 bits, 5 are used in byte 1, so that byte shifted right by 5 must be zero. At a
  // multiple of 8 there is no partial byte, and bits[bitCount >> 3] would lie past the block's
  // end, so it is not read.
  const int32_t used = bitCount & 7;
  return used == 0 || (bits[bitCount >> 3] >> used) == 0;
}

}  // namespace

// The reason is the index, so the names must stand in the order of the reasons' values. The array
// is sized by DROP_REASON_COUNT: a reason added at the end without a name would give a null
// pointer, not "unknown".
const char* Delivery_DropName(int32_t reason) {
  static constexpr const char* kNames[DROP_REASON_COUNT] = {"accepted",
                                                            "too short",
                                                            "too long",
                                                            "protocol",
                                                            "version",
                                                            "checksum",
                                                            "kind",
                                                            "field",
                                                            "client id",
                                                            "stale sequence",
                                                            "duplicate sequence",
                                                            "stale update",
                                                            "duplicate fragment",
                                                            "inconsistent",
                                                            "reassembly full",
                                                            "already whole",
                                                            "not connected"};
  return reason >= 0 && reason < DROP_REASON_COUNT ? kNames[reason] : "unknown";
}

// Only block 0 is measured against the limit, which relies on Update_BlockData giving no later
// block more fragments than the first. The counts are tested before it is called.
bool Update_ErasureShapeValid(int32_t count, int32_t blocks) {
  return count >= 1 && blocks >= 1 && blocks <= UPDATE_MAX_BLOCKS && blocks <= count &&
         Update_BlockData(count, blocks, 0) <= UPDATE_MAX_BLOCK_DATA;
}

// Repair fragment `j` belongs to one block and has an index within it. That index must stay below
// the number of repair symbols that the block's `k` data fragments allow, so the shape has to be
// valid before `k` is worked out.
bool Update_RepairValid(int32_t count, int32_t blocks, int32_t j) {
  if (j < 0 || !Update_ErasureShapeValid(count, blocks)) {
    return false;
  }
  const int32_t k = Update_BlockData(count, blocks, Update_RepairBlock(j, blocks));
  return Update_RepairIndex(j, blocks) < Erasure_RepairSymbols(k);
}

// The payload length of one fragment, or 0 for an index that does not exist. An update of 2500
// bytes in fragments of 1000 has a count of 3: fragments 0 and 1 carry 1000 bytes and fragment 2
// the remaining 500. With groups of 2, a parity fragment for the group starting at index 2 is 500
// bytes long as well.
int32_t Update_FragmentBytes(uint32_t updateSize, int32_t fragmentSize, int32_t count,
                             int32_t group, int32_t index) {
  if (fragmentSize <= 0 || count <= 0 || index < 0) {
    return 0;
  }
  if (index >= count) {
    const int32_t parity = index - count;
    if (parity >= Update_ParityCount(count, group)) {
      return 0;
    }
    index = parity * group;  // a parity fragment is as long as the first fragment of its group
  }
  if (index < count - 1) {
    return fragmentSize;
  }
  // The last data fragment takes the rest. This needs a count that matches the two sizes, or the
  // unsigned difference is meaningless; Datagram_ReadUpdateFragment tests that before it asks.
  return static_cast<int32_t>(updateSize - static_cast<uint32_t>(count - 1) *
                                               static_cast<uint32_t>(fragmentSize));
}

// Leaves the checksum open, so the caller must call Datagram_Seal after its last change to the
// bytes. Returns 0 and writes nothing when the payload size is negative or the result would not
// fit. The fragment's fields are written as given, without the tests that the reader makes.
int32_t Datagram_WriteUpdateFragmentToSeal(uint8_t* out, int32_t capacity,
                                           const DatagramHeader* header,
                                           const UpdateFragmentHeader* fragment,
                                           const uint8_t* payload, int32_t payloadSize) {
  const int32_t size = UPDATE_HEADER_BYTES + payloadSize;
  if (payloadSize < 0 || size > capacity || size > DATAGRAM_MAX_BYTES) {
    return 0;
  }
  PutHeader(out, header, DATAGRAM_UPDATE);
  Put32(out + UPDATE_AT_TICK, fragment->tick);
  Put32(out + UPDATE_AT_BASELINE, fragment->baseline);
  Put32(out + UPDATE_AT_SIZE, fragment->updateSize);
  Put32(out + UPDATE_AT_CRC, fragment->updateCrc);
  Put64(out + UPDATE_AT_HASH, fragment->targetHash);
  Put16(out + UPDATE_AT_WALL_COUNT, fragment->wallCount);
  Put16(out + UPDATE_AT_SECTOR_COUNT, fragment->sectorCount);
  Put16(out + UPDATE_AT_FRAGMENT_INDEX, fragment->fragmentIndex);
  Put16(out + UPDATE_AT_FRAGMENT_COUNT, fragment->fragmentCount);
  Put16(out + UPDATE_AT_FRAGMENT_SIZE, fragment->fragmentSize);
  out[UPDATE_AT_PARITY_GROUP] = fragment->parityGroup;
  out[UPDATE_AT_FLAGS] = fragment->flags;
  if (payloadSize > 0) {
    std::memcpy(out + UPDATE_HEADER_BYTES, payload, static_cast<size_t>(payloadSize));
  }
  return size;
}

int32_t Datagram_WriteUpdateFragment(uint8_t* out, int32_t capacity, const DatagramHeader* header,
                                     const UpdateFragmentHeader* fragment, const uint8_t* payload,
                                     int32_t payloadSize) {
  const int32_t size =
      Datagram_WriteUpdateFragmentToSeal(out, capacity, header, fragment, payload, payloadSize);
  // After a refusal `size` is 0, which Datagram_Seal passes over, so no test is needed in between.
  Datagram_Seal(out, size);
  return size;
}

// A block count above REPORT_MAX_BLOCKS is cut off here, to keep the loop within the blocks a
// report may have; Datagram_WriteReport refuses such a count before it asks.
int32_t Datagram_ReportBytes(const ReportBody* report) {
  int32_t size = REPORT_HEADER_BYTES;
  for (int32_t i = 0; i < report->blockCount && i < REPORT_MAX_BLOCKS; ++i) {
    size += BlockBytes(report->blocks[i].bitCount);
  }
  return size;
}

// All tests come before the first byte is written, so a refused report returns 0 and leaves `out`
// as it was. Tick pairs are not tested here, though Datagram_ReadReport drops a report whose
// baseline is not older than its tick.
int32_t Datagram_WriteReport(uint8_t* out, int32_t capacity, const DatagramHeader* header,
                             const ReportBody* report) {
  if (report->blockCount < 0 || report->blockCount > REPORT_MAX_BLOCKS ||
      (report->flags & ~REPORT_FLAG_SLICES_LOST) != 0) {
    return 0;
  }
  for (int32_t i = 0; i < report->blockCount; ++i) {
    const int32_t bits = report->blocks[i].bitCount;
    if (bits < 1 || bits > BLOCK_MAX_BITS) {
      return 0;
    }
  }
  const int32_t size = Datagram_ReportBytes(report);
  if (size > capacity) {
    return 0;
  }
  PutHeader(out, header, DATAGRAM_REPORT);
  Put16(out + REPORT_AT_CLIENT_ID, report->clientId);
  Put16(out + REPORT_AT_ACK_DELAY, report->ackDelay);
  Put32(out + REPORT_AT_NEWEST, report->newest);
  Put32(out + REPORT_AT_HELD_BITS, report->heldBits);
  out[REPORT_AT_BLOCK_COUNT] = static_cast<uint8_t>(report->blockCount);
  out[REPORT_AT_FLAGS] = report->flags;
  Put16(out + REPORT_AT_LOSS, report->loss);
  Put16(out + REPORT_AT_LOSS_RUN, report->lossRun);
  int32_t at = REPORT_HEADER_BYTES;
  for (int32_t i = 0; i < report->blockCount; ++i) {
    const FragmentBlock& block = report->blocks[i];
    Put32(out + at + BLOCK_AT_TICK, block.tick);
    Put32(out + at + BLOCK_AT_BASELINE, block.baseline);
    Put16(out + at + BLOCK_AT_FIRST, block.first);
    Put16(out + at + BLOCK_AT_BIT_COUNT, block.bitCount);
    const int32_t bytes = (block.bitCount + 7) / 8;
    std::memcpy(out + at + BLOCK_HEADER_BYTES, block.bits, static_cast<size_t>(bytes));
    // The reader drops the whole report when one of these bits is set. For 13 bits the mask is (1
    // << 5) - 1 = 0x1f, applied to the second byte.
    if ((block.bitCount & 7) != 0) {  // the unused bits of the last byte go out as zero
      out[at + BLOCK_HEADER_BYTES + bytes - 1] &=
          static_cast<uint8_t>((1u << (block.bitCount & 7)) - 1u);
    }
    at += BlockBytes(block.bitCount);
  }
  Datagram_Seal(out, size);
  return size;
}

// Sums the bytes as they stand, so a later change from the version byte on needs another call. A
// null buffer or a size below the header is passed over, which covers the 0 of a refused write.
void Datagram_Seal(uint8_t* bytes, int32_t size) {
  if (bytes != nullptr && size >= DATAGRAM_HEADER_BYTES) {
    Put32(bytes + DATAGRAM_AT_CHECKSUM, Checksum(bytes, size));
  }
}

// The size is tested before a field is read, and protocol and version before the checksum, so
// foreign datagrams are turned away without summing their bytes. `limits` can lower the greatest
// length but not raise it above DATAGRAM_MAX_BYTES. `header` is written only on acceptance.
int32_t Datagram_ReadHeader(const uint8_t* bytes, int32_t size, const DatagramLimits* limits,
                            DatagramHeader* header) {
  if (bytes == nullptr || size < DATAGRAM_HEADER_BYTES) {
    return DROP_TOO_SHORT;
  }
  if (size > limits->maxDatagramBytes || size > DATAGRAM_MAX_BYTES) {
    return DROP_TOO_LONG;
  }
  if (Get32(bytes + DATAGRAM_AT_PROTOCOL) != DATAGRAM_PROTOCOL_ID) {
    return DROP_PROTOCOL;
  }
  if (bytes[DATAGRAM_AT_VERSION] != DATAGRAM_VERSION) {
    return DROP_VERSION;
  }
  if (Get32(bytes + DATAGRAM_AT_CHECKSUM) != Checksum(bytes, size)) {
    return DROP_CHECKSUM;
  }
  const uint8_t kind = bytes[DATAGRAM_AT_KIND];
  if (kind != DATAGRAM_UPDATE && kind != DATAGRAM_REPORT) {
    return DROP_KIND;
  }
  header->kind = kind;
  header->sequence = Get16(bytes + DATAGRAM_AT_SEQUENCE);
  header->ack = Get16(bytes + DATAGRAM_AT_ACK);
  header->ackBits = Get32(bytes + DATAGRAM_AT_ACK_BITS);
  return DELIVERY_ACCEPTED;
}

// Meant for a datagram that Datagram_ReadHeader has accepted: neither the checksum nor the
// greatest length is tested again here. The outputs are set only on acceptance. `payload` then
// points into `bytes`, so it lasts no longer than that buffer.
int32_t Datagram_ReadUpdateFragment(const uint8_t* bytes, int32_t size,
                                    const DatagramLimits* limits, UpdateFragmentHeader* fragment,
                                    const uint8_t** payload, int32_t* payloadSize) {
  if (size < UPDATE_HEADER_BYTES) {
    return DROP_TOO_SHORT;
  }
  if (bytes[DATAGRAM_AT_KIND] != DATAGRAM_UPDATE) {
    return DROP_KIND;
  }
  UpdateFragmentHeader read{};
  read.tick = Get32(bytes + UPDATE_AT_TICK);
  read.baseline = Get32(bytes + UPDATE_AT_BASELINE);
  read.updateSize = Get32(bytes + UPDATE_AT_SIZE);
  read.updateCrc = Get32(bytes + UPDATE_AT_CRC);
  read.targetHash = Get64(bytes + UPDATE_AT_HASH);
  read.wallCount = Get16(bytes + UPDATE_AT_WALL_COUNT);
  read.sectorCount = Get16(bytes + UPDATE_AT_SECTOR_COUNT);
  read.fragmentIndex = Get16(bytes + UPDATE_AT_FRAGMENT_INDEX);
  read.fragmentCount = Get16(bytes + UPDATE_AT_FRAGMENT_COUNT);
  read.fragmentSize = Get16(bytes + UPDATE_AT_FRAGMENT_SIZE);
  read.parityGroup = bytes[UPDATE_AT_PARITY_GROUP];
  read.flags = bytes[UPDATE_AT_FLAGS];

  const bool full = (read.flags & UPDATE_FLAG_FULL) != 0;
  const bool erasure = (read.flags & UPDATE_FLAG_ERASURE) != 0;
  const int32_t maxPayload = limits->maxDatagramBytes - UPDATE_HEADER_BYTES;
  // The parity group has two readings: data fragments per parity fragment, or the number of blocks
  // when the erasure flag is set. That is why a full update, which has no baseline, may have a
  // nonzero value here only with erasure. A fragment size of at least 1 must be established before
  // the division below.
  const bool fieldsValid =
      IsTickPair(read.tick, read.baseline) && (read.flags & ~UPDATE_FLAGS) == 0 &&
      (!full || (read.baseline == DELIVERY_NO_TICK && (erasure || read.parityGroup == 0))) &&
      read.updateSize >= 1 && read.updateSize <= static_cast<uint32_t>(limits->maxUpdateBytes) &&
      read.fragmentSize >= 1 && read.fragmentSize <= maxPayload && read.fragmentCount >= 1 &&
      read.fragmentCount <= limits->maxFragments &&
      (erasure ? Update_ErasureShapeValid(read.fragmentCount, read.parityGroup)
               : read.parityGroup <= UPDATE_MAX_PARITY_GROUP) &&
      read.wallCount < MAXWALLS && read.sectorCount < MAXSECTORS;
  if (!fieldsValid) {
    return DROP_FIELD;
  }
  // The count is exactly what the size and the fragment size give.
  const uint32_t expectedCount = (read.updateSize + read.fragmentSize - 1u) / read.fragmentSize;
  // For 2500 bytes at 1000 a fragment, (2500 + 999) / 1000 = 3, and another count is dropped. The
  // match also guarantees that the last data fragment holds between 1 and fragmentSize bytes.
  if (expectedCount != read.fragmentCount) {
    return DROP_FIELD;
  }
  int32_t expectedBytes = 0;
  if (erasure) {
    // Indexes from the count on are repair fragments, numbered `j` from 0. They carry a full
    // fragmentSize, even where the update's last data fragment is shorter. A negative `j` means a
    // data fragment, whose length does not depend on a group, so 0 is passed for it.
    const int32_t j = read.fragmentIndex - read.fragmentCount;
    if (j >= 0 && !Update_RepairValid(read.fragmentCount, read.parityGroup, j)) {
      return DROP_FIELD;
    }
    expectedBytes = j >= 0 ? read.fragmentSize
                           : Update_FragmentBytes(read.updateSize, read.fragmentSize,
                                                  read.fragmentCount, 0, read.fragmentIndex);
  } else {
    const int32_t total =
        read.fragmentCount + Update_ParityCount(read.fragmentCount, read.parityGroup);
    // Must be refused here: Update_FragmentBytes gives 0 for an index past the end, and a datagram
    // without payload would then match the expected length.
    if (read.fragmentIndex >= total) {
      return DROP_FIELD;
    }
    expectedBytes = Update_FragmentBytes(read.updateSize, read.fragmentSize, read.fragmentCount,
                                         read.parityGroup, read.fragmentIndex);
  }
  const int32_t carried = size - UPDATE_HEADER_BYTES;
  if (carried < expectedBytes) {
    return DROP_TOO_SHORT;
  }
  if (carried > expectedBytes) {
    return DROP_TOO_LONG;
  }
  *fragment = read;
  *payload = bytes + UPDATE_HEADER_BYTES;
  *payloadSize = carried;
  return DELIVERY_ACCEPTED;
}

// Like the fragment reader, this follows an accepted Datagram_ReadHeader. `report` is not touched
// until every block has been tested, so a drop leaves the caller's structure as it was.
int32_t Datagram_ReadReport(const uint8_t* bytes, int32_t size, ReportBody* report) {
  if (size < REPORT_HEADER_BYTES) {
    return DROP_TOO_SHORT;
  }
  if (bytes[DATAGRAM_AT_KIND] != DATAGRAM_REPORT) {
    return DROP_KIND;
  }
  const uint32_t newest = Get32(bytes + REPORT_AT_NEWEST);
  const uint32_t heldBits = Get32(bytes + REPORT_AT_HELD_BITS);
  const int32_t blockCount = bytes[REPORT_AT_BLOCK_COUNT];
  const uint8_t flags = bytes[REPORT_AT_FLAGS];
  // Held bits count back from the newest tick, so without one they have no meaning.
  if ((flags & ~REPORT_FLAG_SLICES_LOST) != 0 || blockCount > REPORT_MAX_BLOCKS ||
      (newest == DELIVERY_NO_TICK && heldBits != 0)) {
    return DROP_FIELD;
  }
  // Held ticks below newest must exist: bit i names newest - 1 - i.
  if (newest != DELIVERY_NO_TICK && newest < REPORT_HELD_BITS && (heldBits >> newest) != 0) {
    // With newest 3 only ticks 2, 1 and 0 lie below, named by bits 0 to 2, so heldBits >> 3 must
    // be zero. From REPORT_HELD_BITS on every bit names a real tick, and the shift would be as
    // wide as the field, so it is skipped.
    return DROP_FIELD;
  }
  // First pass: the blocks' sizes and fields, before anything is copied out.
  int32_t at = REPORT_HEADER_BYTES;
  for (int32_t i = 0; i < blockCount; ++i) {
    // The order matters: the block's header must be present before its fields are read, and its
    // bit count known before the length of its bits can be tested.
    if (size - at < BLOCK_HEADER_BYTES) {
      return DROP_TOO_SHORT;
    }
    const uint32_t tick = Get32(bytes + at + BLOCK_AT_TICK);
    const uint32_t baseline = Get32(bytes + at + BLOCK_AT_BASELINE);
    const int32_t first = Get16(bytes + at + BLOCK_AT_FIRST);
    const int32_t bitCount = Get16(bytes + at + BLOCK_AT_BIT_COUNT);
    // The last index named must still fit in 16 bits: first 65528 with 8 bits ends at 65535 and
    // passes, with 9 bits it does not.
    if (!IsTickPair(tick, baseline) || bitCount < 1 || bitCount > BLOCK_MAX_BITS ||
        first + bitCount > 0x10000) {
      return DROP_FIELD;
    }
    if (size - at < BlockBytes(bitCount)) {
      return DROP_TOO_SHORT;
    }
    if (!TailIsClear(bytes + at + BLOCK_HEADER_BYTES, bitCount)) {
      return DROP_FIELD;
    }
    at += BlockBytes(bitCount);
  }
  // The blocks were each measured against `size`, so a difference here means bytes left over after
  // the last one.
  if (at != size) {
    return DROP_TOO_LONG;
  }
  report->clientId = Get16(bytes + REPORT_AT_CLIENT_ID);
  report->ackDelay = Get16(bytes + REPORT_AT_ACK_DELAY);
  report->newest = newest;
  report->heldBits = heldBits;
  report->flags = flags;
  report->loss = Get16(bytes + REPORT_AT_LOSS);
  report->lossRun = Get16(bytes + REPORT_AT_LOSS_RUN);
  report->blockCount = blockCount;
  at = REPORT_HEADER_BYTES;
  // This pass walks the same offsets as the first and leans on it: the counts are within their
  // limits and the bytes are known to be there.
  for (int32_t i = 0; i < blockCount; ++i) {
    FragmentBlock& block = report->blocks[i];
    block.tick = Get32(bytes + at + BLOCK_AT_TICK);
    block.baseline = Get32(bytes + at + BLOCK_AT_BASELINE);
    block.first = Get16(bytes + at + BLOCK_AT_FIRST);
    block.bitCount = Get16(bytes + at + BLOCK_AT_BIT_COUNT);
    const int32_t count = (block.bitCount + 7) / 8;
    std::memcpy(block.bits, bytes + at + BLOCK_HEADER_BYTES, static_cast<size_t>(count));
    at += BlockBytes(block.bitCount);
  }
  return DELIVERY_ACCEPTED;
}

// --- receive window ---------------------------------------------------------------------------

namespace {
// The window is a ring of bits. Its size is a power of two, so the mask acts as a remainder and
// slots stay in step when sequences wrap from 65535 to 0. With 256 slots, sequence 300 has slot
// 44. The bit is meaningful only for sequences less than `size` behind the newest, which callers
// must see to.
bool WindowBit(const SequenceWindow* window, uint16_t sequence) {
  const int32_t slot = sequence & (window->size - 1);
  return (window->bits[slot >> 6] >> (slot & 63)) & 1u;
}
void SetWindowBit(SequenceWindow* window, uint16_t sequence, bool on) {
  const int32_t slot = sequence & (window->size - 1);
  const uint64_t mask = uint64_t{1} << (slot & 63);
  window->bits[slot >> 6] =
      on ? (window->bits[slot >> 6] | mask) : (window->bits[slot >> 6] & ~mask);
}
}  // namespace

bool SequenceWindow_Init(SequenceWindow* window, int32_t size) {
  std::memset(window, 0, sizeof *window);
  // A power of two is needed for the slot mask. At least 64 keeps the 32 sequences that
  // SequenceWindow_Acks looks back over inside the window. After a refusal the size stays 0, and
  // the window must not be used.
  if (size < 64 || size > SEQUENCE_WINDOW_MAX || (size & (size - 1)) != 0) {
    return false;
  }
  window->size = size;
  return true;
}

// Judges a sequence without recording it; SequenceWindow_Record does that separately. With 256
// slots and newest 1000, sequence 745 is 255 behind and is looked up, while 744 is stale. Until
// something has been recorded, every sequence is accepted.
int32_t SequenceWindow_Check(const SequenceWindow* window, uint16_t sequence) {
  if (!window->any) {
    return DELIVERY_ACCEPTED;
  }
  const int32_t ahead = Sequence_Distance(sequence, window->newest);
  if (ahead > 0) {
    return DELIVERY_ACCEPTED;
  }
  if (-ahead >= window->size) {
    return DROP_STALE_SEQUENCE;
  }
  return WindowBit(window, sequence) ? DROP_DUPLICATE_SEQUENCE : DELIVERY_ACCEPTED;
}

// A newer sequence moves the window forward, a late one inside it only sets its bit, and one that
// has fallen out of it changes nothing.
void SequenceWindow_Record(SequenceWindow* window, uint16_t sequence) {
  if (!window->any) {
    window->any = true;
    window->newest = sequence;
    SetWindowBit(window, sequence, true);
    return;
  }
  const int32_t ahead = Sequence_Distance(sequence, window->newest);
  if (ahead > 0) {
    // The sequences skipped over have not arrived: clear what their slots held.
    if (ahead >= window->size) {
      // After a jump of a whole window or more, no old slot still stands for a sequence within
      // reach.
      std::memset(window->bits, 0, sizeof window->bits);
    } else {
      // Going from newest 10 to 14 clears 11, 12 and 13, whose slots still tell of sequences one
      // window earlier. Left alone, they could pass for arrivals.
      for (int32_t i = 1; i < ahead; ++i) {
        SetWindowBit(window, static_cast<uint16_t>(window->newest + i), false);
      }
    }
    window->newest = sequence;
    SetWindowBit(window, sequence, true);
  } else if (-ahead < window->size) {
    SetWindowBit(window, sequence, true);
  }
}

void LossMeter_Init(LossMeter* meter) {
  *meter = LossMeter{};
  SequenceWindow_Init(&meter->seen, LOSS_METER_WINDOW);
  meter->lag = LOSS_METER_LAG;
  // The mean run of losses starts at 1 in 16.16 fixed point, the length of a single loss.
  meter->runQ16 = int64_t{1} << 16;
}

namespace {

// A sequence judged lost `age` judgements ago arrived after all: its loss leaves the count, and
// the running share loses what that loss still weighs in it.
void CountBackLate(LossMeter* meter, int32_t age) {
  // A count above zero also means that something was judged, so `gain` below cannot be a zero
  // divisor.
  if (meter->lost == 0) {
    return;
  }
  --meter->lost;
  const int64_t gain = std::min(meter->judged, LOSS_METER_MEAN_SPAN);
  // In units of 2^-32, a loss enters the share with 2^32 / gain, and every pass takes off one part
  // in `gain`. At a gain of 4 that is 2^30, then three quarters of it.
  int64_t weightQ32 = (int64_t{1} << 32) / gain;
  for (int32_t i = 0; i < age && weightQ32 > 0; ++i) {
    weightQ32 -= weightQ32 / gain;
  }
  // The weight is worked out afresh and rounded, so it may exceed what is left in the share; the
  // floor keeps the share from going negative.
  meter->shareQ32 = std::max<int64_t>(0, meter->shareQ32 - weightQ32);
}

}  // namespace

// Takes in one arrival. A late sequence first widens the lag and, if it was already judged lost,
// is counted back; then it is recorded; then the sequences at least `lag` behind the newest are
// judged by whether their bit is set. Waiting for the lag keeps mere reordering from counting as
// loss.
void LossMeter_Arrived(LossMeter* meter, uint16_t sequence) {
  const SequenceWindow* window = &meter->seen;
  if (meter->started) {
    const int32_t behind = Sequence_Distance(window->newest, sequence);
    if (behind > 0 && behind < window->size && !WindowBit(window, sequence)) {
      const int32_t age = Sequence_Distance(meter->next, sequence);
      // A positive age means that judging has already passed this sequence. Those before `from`
      // were never judged, because judging began or began again there, so they have no loss to
      // take back.
      if (age > 0 && Sequence_Distance(sequence, meter->from) >= 0) {
        CountBackLate(meter, age);
      }
      // The lag becomes at least a quarter more than the lateness just seen: 40 behind asks for
      // 50. It grows up to LOSS_METER_LAG_MAX and is not lowered here.
      meter->lag = std::min(LOSS_METER_LAG_MAX, std::max(meter->lag, behind + behind / 4));
    }
  }
  // Must follow the test above, since it sets the bit that tells a late first arrival from a
  // duplicate. `window` points at this same record, so window->newest below already includes this
  // arrival.
  SequenceWindow_Record(&meter->seen, sequence);
  if (!meter->started) {
    meter->started = true;
    meter->next = window->newest;
    meter->from = meter->next;
  }
  // The last sequence due for judging. The cast wraps as sequences do: newest 5 with a lag of 64
  // gives 65477.
  const auto through = static_cast<uint16_t>(window->newest - meter->lag);
  if (Sequence_Distance(through, meter->next) < 0) {
    return;
  }
  // A jump wider than an outage's: judging starts again after it.
  if (Sequence_Distance(window->newest, meter->next) > meter->lag + LOSS_METER_OUTAGE) {
    // The sequences of the gap count neither as judged nor as lost, and a run still open is
    // dropped. The share and mean run measured so far are kept.
    meter->next = window->newest;
    meter->from = meter->next;
    meter->run = 0;
    return;
  }
  for (; Sequence_Distance(through, meter->next) >= 0; ++meter->next) {
    // The jump test above has to come first: more than a window behind the newest, a slot already
    // stands for a later sequence.
    const bool lost = !WindowBit(window, meter->next);
    ++meter->judged;
    meter->lost += lost ? 1 : 0;
    // The mean of all judged so far, then a running average over about the last span.
    const int64_t gain =
        meter->judged < LOSS_METER_MEAN_SPAN ? meter->judged : LOSS_METER_MEAN_SPAN;
    // With a gain equal to the count this is the plain mean: lost, arrived, arrived gives 1, 1/2,
    // 1/3. Once the gain stops at LOSS_METER_MEAN_SPAN, older judgements fade.
    meter->shareQ32 += ((lost ? int64_t{1} << 32 : 0) - meter->shareQ32) / gain;
    if (lost) {
      ++meter->run;
    } else if (meter->run > 0) {
      // A run enters the mean only when an arrival ends it, with a weight of 1/32: from a mean of
      // 1, a run of 33 gives 2.
      meter->runQ16 += ((int64_t{meter->run} << 16) - meter->runQ16) / 32;
      meter->run = 0;
    }
  }
}

namespace {

// The largest r with r × r ≤ v.
uint64_t SquareRootFloor(uint64_t v) {
  // Works in integers, one bit of the root a step, with `bit` going down the powers of four. For v
  // = 10, bit 4 leaves v = 6 and root 4; bit 1 then takes off 5 and makes the root (4 >> 1) + 1 =
  // 3.
  uint64_t root = 0;
  for (uint64_t bit = uint64_t{1} << 62; bit != 0; bit >>= 2) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
  }
  return root;
}

// While fewer than LOSS_METER_MEAN_SPAN were judged: the upper end of the Wilson interval of `lost`
// in `judged` at two standard deviations, (l + 2 + 2 √(l (n − l) / n + 1)) / (n + 4), × 2^16.
// A share from a hundred or so sequences is as likely low as high, and repair sized for a low
// one fails; the bound is an overestimate at most loss rates, which shrinks as sequences come.
int64_t LossUpperBoundQ16(int64_t lost, int64_t judged) {
  // The root of a value scaled by 2^32 is scaled by 2^16, like the rest of the numerator. No loss
  // in 100 gives (2 + 2) × 65536 / 104 = 2520, about 3.8%. `lost` must not exceed `judged`, and l
  // × (n - l) must stay below 2^32 for the shift, which holds for n up to 131071.
  const auto l = static_cast<uint64_t>(lost);
  const auto n = static_cast<uint64_t>(judged);
  const uint64_t varianceQ32 = ((l * (n - l)) << 32) / n + (uint64_t{1} << 32);
  const uint64_t numeratorQ16 = ((l + 2) << 16) + 2 * SquareRootFloor(varianceQ32);
  return static_cast<int64_t>(numeratorQ16 / (n + 4));
}

}  // namespace

// REPORT_LOSS_UNMEASURED is reserved for too few judgements, so a measured share is cut to one
// below it. A share of 1 would be 65536 and not fit in 16 bits anyway.
uint16_t LossMeter_Loss(const LossMeter* meter) {
  if (meter->judged < LOSS_METER_MIN_JUDGED) {
    return REPORT_LOSS_UNMEASURED;
  }
  const int64_t share = meter->judged < LOSS_METER_MEAN_SPAN
                            ? LossUpperBoundQ16(meter->lost, meter->judged)
                            : meter->shareQ32 >> 16;
  return static_cast<uint16_t>(share < REPORT_LOSS_UNMEASURED ? share : REPORT_LOSS_UNMEASURED - 1);
}

// The mean run in steps of 1/REPORT_LOSS_RUN_UNIT: a mean of 1.5 gives one and a half times the
// unit. It is 0 before anything was judged and stops at 0xFFFF.
uint16_t LossMeter_Run(const LossMeter* meter) {
  if (meter->judged == 0) {
    return 0;
  }
  const int64_t run = (meter->runQ16 * REPORT_LOSS_RUN_UNIT) >> 16;
  return static_cast<uint16_t>(run < 0xFFFF ? run : 0xFFFF);
}

// Bit i stands for newest - 1 - i. With newest 100, and 99 and 97 arrived but not 98, bits 0 and 2
// are set. Before the first arrival both outputs are 0.
void SequenceWindow_Acks(const SequenceWindow* window, uint16_t* ack, uint32_t* ackBits) {
  *ack = window->any ? window->newest : 0;
  uint32_t bits = 0;
  if (window->any) {
    for (int32_t i = 0; i < 32; ++i) {
      if (WindowBit(window, static_cast<uint16_t>(window->newest - 1 - i))) {
        bits |= 1u << i;
      }
    }
  }
  *ackBits = bits;
}

// --- send history -----------------------------------------------------------------------------

bool SendHistory_Init(SendHistory* history, int32_t size) {
  // Cleared before the test, so a refused size leaves 0 behind. Such a history must not be used:
  // the slot is taken as a remainder by `size`.
  history->size = 0;
  history->acked = 0;
  if (size < 1 || size > SEND_HISTORY_MAX) {
    return false;
  }
  history->size = size;
  for (int32_t i = 0; i < size; ++i) {
    history->entries[i] = SendHistoryEntry{};
  }
  return true;
}

// Overwrites whatever the slot held, acknowledged or not; an acknowledgement of that older send
// then finds nothing.
void SendHistory_Record(SendHistory* history, uint16_t sequence, int64_t nowUs) {
  SendHistoryEntry& entry = history->entries[sequence % history->size];
  entry = SendHistoryEntry{nowUs, sequence, true, false};
}

namespace {
// The entry of `sequence`, when the ring still holds it.
SendHistoryEntry* FindSent(SendHistory* history, uint16_t sequence) {
  SendHistoryEntry& entry = history->entries[sequence % history->size];
  // With 256 entries, sequences 5 and 261 share slot 5. Comparing the stored sequence keeps an
  // acknowledgement of one from marking the other.
  return entry.used && entry.sequence == sequence ? &entry : nullptr;
}
}  // namespace

// Returns when `ack` itself was sent, if this is its first acknowledgement, and -1 otherwise; the
// caller must work out the round trip from it. Sequences named by the bits are marked but give no
// time, as they may have arrived long before this acknowledgement left. The acked flag keeps
// repeated acknowledgements from being counted twice.
int64_t SendHistory_Ack(SendHistory* history, uint16_t ack, uint32_t ackBits) {
  int64_t sample = -1;
  if (SendHistoryEntry* entry = FindSent(history, ack); entry != nullptr && !entry->acked) {
    entry->acked = true;
    ++history->acked;
    sample = entry->sentUs;
  }
  for (int32_t i = 0; i < 32; ++i) {
    if ((ackBits >> i) & 1u) {
      // The same numbering as in SequenceWindow_Acks, wrapped by the cast: with ack 0, bit 0 names
      // 65535.
      SendHistoryEntry* entry = FindSent(history, static_cast<uint16_t>(ack - 1 - i));
      if (entry != nullptr && !entry->acked) {
        entry->acked = true;
        ++history->acked;
      }
    }
  }
  return sample;
}

// --- round-trip estimate ----------------------------------------------------------------------

void RttEstimate_Add(RttEstimate* rtt, int64_t sampleUs) {
  if (sampleUs < 0) {
    sampleUs = 0;
  }
  // The first sample is taken whole, with half of it as the variation, since there is nothing yet
  // to average with.
  if (rtt->samples == 0) {
    rtt->smoothedUs = sampleUs;
    rtt->variationUs = sampleUs / 2;
  } else {
    const int64_t error =
        sampleUs > rtt->smoothedUs ? sampleUs - rtt->smoothedUs : rtt->smoothedUs - sampleUs;
    // The error was taken from the old smoothed value, before the next line moves it. After 100
    // ms, a sample of 180 ms has an error of 80 ms: the variation goes from 50 to 57.5 ms and the
    // smoothed value to 110 ms.
    rtt->variationUs += (error - rtt->variationUs) / 4;
    rtt->smoothedUs += (sampleUs - rtt->smoothedUs) / 8;
  }
  ++rtt->samples;
}

// Four variations above the smoothed value, but not less than the floor: 110 ms with a variation
// of 57.5 ms gives 340 ms. Before the first sample, four times the floor stands in.
int64_t RttEstimate_TimeoutUs(const RttEstimate* rtt, int64_t floorUs) {
  if (rtt->samples == 0) {
    return 4 * floorUs;
  }
  const int64_t timeout = rtt->smoothedUs + 4 * rtt->variationUs;
  return timeout > floorUs ? timeout : floorUs;
}
