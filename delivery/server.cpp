#include <skelvin/delivery/server_internal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/crc32c.h>
#include <skelvin/delivery/internal.h>
#include <skelvin/delivery/ring.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/capture_apply.h>
#include <skelvin/world/world.h>

using namespace delivery_internal;

namespace {

bool HasBit(const uint64_t* bits, int32_t i) {
  return (bits[i >> 6] >> (i & 63)) & 1u;
}
void SetBit(uint64_t* bits, int32_t i) {
  bits[i >> 6] |= uint64_t{1} << (i & 63);
}

int32_t FragmentPayload(const DeliveryServer* server) {
  return server->settings.maxDatagramBytes - UPDATE_HEADER_BYTES;
}

int32_t BankSlot(const DeliveryServer* server, uint32_t tick) {
  return static_cast<int32_t>(tick % static_cast<uint32_t>(server->bankSize));
}

NetSnapshot* BankSnapshot(const DeliveryServer* server, uint32_t tick) {
  const int32_t slot = BankSlot(server, tick);
  return server->bankTicks[slot] == tick ? &server->bank[slot] : nullptr;
}

int32_t FindPin(const DeliveryServer* server, uint32_t tick) {
  for (int32_t i = 0; i < server->settings.pinnedTargets; ++i) {
    if (server->pins[i].used && server->pins[i].tick == tick) {
      return i;
    }
  }
  return -1;
}

// The snapshot of `tick` the server can write against, from the bank or a pin.
const NetSnapshot* SourceSnapshot(const DeliveryServer* server, uint32_t tick) {
  if (NetSnapshot* snapshot = BankSnapshot(server, tick); snapshot != nullptr) {
    return snapshot;
  }
  const int32_t pin = FindPin(server, tick);
  return pin >= 0 ? server->pins[pin].snapshot : nullptr;
}

int32_t CacheFind(const DeliveryServer* server, uint32_t tick, uint32_t baseline) {
  for (int32_t k = 0; k < server->cacheRing.count; ++k) {
    const int32_t i = Ring_At(server->cacheRing, k);
    const ServerUpdate& entry = server->cache[i];
    if (entry.used && entry.tick == tick && entry.baseline == baseline) {
      return i;
    }
  }
  return -1;
}

void CacheDropOldest(DeliveryServer* server) {
  server->cache[Ring_Pop(&server->cacheRing)].used = false;
}

// Repair fragments held after an update's data: parity fragments, or erasure repair symbols (of
// every block), each a fragment's size; and their bytes.
int32_t RepairCount(const ServerUpdate& update) {
  return update.blocks > 0 ? update.blocks * update.repair
                           : Update_ParityCount(update.fragmentCount, update.parityGroup);
}
int64_t RepairBytes(const ServerUpdate& update) {
  return int64_t{RepairCount(update)} * update.fragmentSize;
}

// The repair symbols a block of k data symbols, `spacing` datagrams apart, needs at the client's
// loss for the probability `target` of arriving whole.
int32_t RepairAtLoss(const DeliveryServer* server, const ServerClient& client, int32_t k,
                     int32_t spacing, double target) {
  const DeliveryServerSettings& s = server->settings;
  const bool measured = client.reported && client.loss != REPORT_LOSS_UNMEASURED;
  const double loss = measured ? client.loss / 65536.0 : s.erasureLoss;
  const double burst =
      measured ? std::max(1.0, static_cast<double>(client.lossRun) / REPORT_LOSS_RUN_UNIT)
               : s.erasureBurst;
  return Erasure_RepairFor(k, loss, burst, spacing, target);
}

// The erasure repair symbols per block that `client` takes of an update of `count` data
// fragments: the fixed count, or the count that its loss needs for the whole-update target (each
// block's share of the target's shortfall: 1 − (1 − target) / blocks). The loss is what the
// client measured and reported; before it has, erasureLoss and erasureBurst.
int32_t ClientRepair(const DeliveryServer* server, const ServerClient& client, int32_t count) {
  const DeliveryServerSettings& s = server->settings;
  if (s.erasureRepair > 0) {
    return s.erasureRepair;
  }
  const int32_t blocks = Update_ErasureBlocks(count);
  const int32_t k = Update_BlockData(count, blocks, 0);
  const double perBlock = 1.0 - (1.0 - s.erasureTarget) / blocks;
  return std::min(RepairAtLoss(server, client, k, blocks, perBlock), s.erasureMaxRepair);
}

// Room for `bytes` in the ring of bytes, giving up the oldest entries as needed: the offset, or
// -1 when the cache cannot hold that much.
int64_t CacheAllocate(DeliveryServer* server, int64_t bytes) {
  const int64_t capacity = server->settings.cacheBytes;
  if (bytes > capacity) {
    return -1;
  }
  if (Ring_Full(server->cacheRing)) {
    CacheDropOldest(server);
  }
  int64_t start = server->cacheTail;
  if (start + bytes > capacity) {
    start = 0;
  }
  // Entries are laid out in insertion order around the ring: the ones in the way are the oldest.
  while (!Ring_Empty(server->cacheRing)) {
    const ServerUpdate& oldest = server->cache[Ring_Oldest(server->cacheRing)];
    const int64_t length = oldest.size + RepairBytes(oldest);
    const bool overlaps = oldest.offset < start + bytes && start < oldest.offset + length;
    if (!overlaps) {
      break;
    }
    CacheDropOldest(server);
  }
  server->cacheTail = start + bytes;
  return start;
}

// XOR parity of every group of `group` data fragments, each group's at parity + g × size.
void WriteParity(const uint8_t* data, int32_t size, int32_t fragmentSize, int32_t count,
                 int32_t group, uint8_t* parity) {
  const int32_t groups = Update_ParityCount(count, group);
  std::memset(parity, 0, static_cast<size_t>(groups) * static_cast<size_t>(fragmentSize));
  for (int32_t i = 0; i < count; ++i) {
    uint8_t* into = parity + static_cast<int64_t>(i / group) * fragmentSize;
    const uint8_t* from = data + static_cast<int64_t>(i) * fragmentSize;
    const int32_t bytes =
        Update_FragmentBytes(static_cast<uint32_t>(size), fragmentSize, count, group, i);
    for (int32_t b = 0; b < bytes; ++b) {
      into[b] ^= from[b];
    }
  }
}

// Writes the update from `from` to `to` into `scratch`: its size.
int32_t EncodeInto(uint8_t* scratch, int64_t scratchBytes, const NetSnapshot* from,
                   const NetSnapshot* to) {
  NetBuffer buffer;
  NetBuffer_Init(&buffer, scratch, static_cast<int32_t>(scratchBytes));
  Net_WriteWorldUpdate(&buffer, from, to);
  return buffer.cursize;
}

// Fills the fields of an encoded update; false when it is too large to send.
bool DescribeUpdate(const DeliveryServer* server, const uint8_t* scratch, int32_t size,
                    const HeldSnapshot* reference, ServerUpdate* update) {
  const int32_t fragmentSize = FragmentPayload(server);
  const int32_t count = (size + fragmentSize - 1) / fragmentSize;
  if (size > server->settings.maxUpdateBytes || count > server->settings.maxFragments ||
      count > 0xffff) {
    return false;
  }
  update->size = size;
  update->fragmentSize = fragmentSize;
  update->fragmentCount = count;
  update->crc = Crc32c_Compute(scratch, size);
  update->hash = reference->hash;
  update->wallCount = static_cast<uint16_t>(reference->wallCount);
  update->sectorCount = static_cast<uint16_t>(reference->sectorCount);
  return true;
}

constexpr const char* kFullUpdateNames[FULL_UPDATE_STATE_COUNT] = {
    "none", "waiting for a pin", "encoding", "sending", "all sent", "done, still pinned"};

// The transfer is under way: its slices are the client's to send and to acknowledge.
bool Transferring(const ServerClient& client) {
  return client.full == FullUpdateState::Encoding || client.full == FullUpdateState::Sending ||
         client.full == FullUpdateState::AllSent;
}
bool HoldsPin(const ServerClient& client) {
  return Transferring(client) || client.full == FullUpdateState::DonePinned;
}

bool IsSilent(const DeliveryServer* server, const ServerClient& client, int64_t nowUs) {
  return nowUs - client.lastHeardUs > server->settings.silenceUs;
}

void ReleasePin(DeliveryServer* server, ServerClient* client) {
  if (HoldsPin(*client)) {
    --server->pins[client->pin].users;
    client->pin = -1;
  }
  client->full = FullUpdateState::None;
}

// The newest tick the client reported holding that the server can still write against.
bool ChooseBaseline(DeliveryServer* server, const ServerClient& client, uint32_t* baseline) {
  if (!client.reported || client.newest == DELIVERY_NO_TICK) {
    return false;
  }
  // A pinned snapshot is a baseline only for the clients of its full update: others may have
  // given it up, having moved past it.
  auto usable = [&](uint32_t tick) {
    if (tick >= server->tick) {
      return false;
    }
    if (BankSnapshot(server, tick) != nullptr) {
      return true;
    }
    return HoldsPin(client) && server->pins[client.pin].tick == tick;
  };
  if (usable(client.newest)) {
    *baseline = client.newest;
    return true;
  }
  for (uint32_t i = 0; i < REPORT_HELD_BITS && i < client.newest; ++i) {
    const uint32_t tick = client.newest - 1u - i;
    if (((client.heldBits >> i) & 1u) != 0 && usable(tick)) {
      *baseline = tick;
      return true;
    }
  }
  return false;
}

int32_t AddJob(DeliveryServer* server, uint32_t baseline, int32_t pin) {
  for (int32_t i = 0; i < server->jobCount; ++i) {
    if (server->jobs[i].baseline == baseline && server->jobs[i].pin == pin) {
      return i;
    }
  }
  server->jobs[server->jobCount] = ServerJob{baseline, pin, -1};
  return server->jobCount++;
}

// A pin for a client's full update (see server.h for a full table): a pinned target young
// enough and newer than anything the client holds, else a free pin for the current tick, else
// the newest pinned target if that is newer than what the client holds; -1 when none will do.
int32_t ChoosePin(DeliveryServer* server, const ServerClient& client) {
  const DeliveryServerSettings& settings = server->settings;
  const bool holdsAny = client.reported && client.newest != DELIVERY_NO_TICK;
  auto newerThanHeld = [&](const ServerPin& pin) { return !holdsAny || pin.tick > client.newest; };
  int32_t newest = -1;
  int32_t reusable = -1;
  for (int32_t i = 0; i < settings.pinnedTargets; ++i) {
    const ServerPin& pin = server->pins[i];
    if (!pin.used) {
      if (reusable < 0 || server->pins[reusable].used) {
        reusable = i;
      }
      continue;
    }
    if (newest < 0 || pin.tick > server->pins[newest].tick) {
      newest = i;
    }
    if (pin.users == 0 &&
        (reusable < 0 || (server->pins[reusable].used && pin.tick < server->pins[reusable].tick))) {
      reusable = i;
    }
  }
  if (newest >= 0 && newerThanHeld(server->pins[newest]) &&
      server->pins[newest].tick + static_cast<uint32_t>(settings.joinTicks) >= server->tick) {
    ++server->stats.pinJoins;
    return newest;
  }
  if (reusable >= 0) {
    ServerPin& pin = server->pins[reusable];
    const int32_t slot = BankSlot(server, server->tick);
    std::memcpy(pin.snapshot, &server->bank[slot], sizeof(NetSnapshot));
    HeldSnapshot_Copy(&pin.reference, &server->references[slot]);
    pin.used = true;
    pin.tick = server->tick;
    pin.users = 0;
    pin.update = ServerUpdate{};
    AddJob(server, DELIVERY_NO_TICK, reusable);
    ++server->stats.pinsStarted;
    return reusable;
  }
  if (newest >= 0 && newerThanHeld(server->pins[newest])) {
    ++server->stats.pinsFullJoins;
    return newest;
  }
  ++server->stats.pinWaits;
  return -1;
}

void StartTransfer(DeliveryServer* server, ServerClient* client) {
  ReleasePin(server, client);
  const int32_t pin = ChoosePin(server, *client);
  if (pin < 0) {
    client->full = FullUpdateState::WaitingForPin;  // every pin is held for older targets
    return;
  }
  client->full = FullUpdateState::Encoding;
  client->pin = pin;
  ++server->pins[pin].users;
  const auto slices = static_cast<size_t>(server->settings.maxFragments);
  const size_t words = static_cast<size_t>(BitWords(server->settings.maxFragments));
  std::memset(client->sliceAcked, 0, sizeof(uint64_t) * words);
  std::memset(client->sliceSent, 0, sizeof(uint64_t) * words);
  std::memset(client->sliceSends, 0, slices);
  std::memset(client->slicePending, 0, slices);
  client->slicesPending = 0;
  client->slicesUnsent = 0;  // counted once the update is encoded
  client->sliceCursor = 0;
  std::memset(client->sliceSymbolNext, 0, sizeof client->sliceSymbolNext);
  std::memset(client->sliceSymbolPending, 0, sizeof client->sliceSymbolPending);
  std::memset(client->sliceBlockSentUs, 0, sizeof client->sliceBlockSentUs);
  std::fill(std::begin(client->sliceBlockAnsweredUs), std::end(client->sliceBlockAnsweredUs),
            INT64_MIN);
  client->sliceSymbolsPending = 0;
  client->sliceBlockCursor = 0;
  ++client->stats.fullStarted;
}

bool TransferDone(const DeliveryServer* server, const ServerClient& client) {
  const ServerPin& pin = server->pins[client.pin];
  if (client.reported && client.newest != DELIVERY_NO_TICK && client.newest >= pin.tick) {
    return true;
  }
  const int32_t count = pin.update.fragmentCount;
  if (client.full == FullUpdateState::Encoding) {
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (!HasBit(client.sliceAcked, i)) {
      return false;
    }
  }
  return true;
}

void FinishTransferIfDone(DeliveryServer* server, ServerClient* client) {
  if (Transferring(*client) && TransferDone(server, *client)) {
    client->full = FullUpdateState::DonePinned;
    ++client->stats.fullCompleted;
  }
}

// How long an unacknowledged slice waits before it goes again: the round-trip timeout for a slice
// sent again, which the client cannot name lost a second time; twice that for one sent once, as
// the client names those as soon as it takes them for lost (the acks of a burst of slices come
// back over the whole spread of the round trip, which the timeout alone would cut into).
int64_t RetryUs(const DeliveryServer* server, const ServerClient& client, int32_t slice) {
  const int64_t timeout = RttEstimate_TimeoutUs(&client.rtt, server->settings.retryFloorUs);
  return client.sliceSends[slice] == 1 ? 2 * timeout : timeout;
}

int32_t SendOrder(const ServerUpdate& update, int32_t position);

// Bytes on the wire of the fragments a send has still to send.
int64_t SendBytes(const DeliveryServer* server, const ServerSend& send) {
  const ServerUpdate& entry = server->cache[send.entry];
  if (!entry.used || entry.generation != send.generation) {
    return 0;
  }
  int64_t fragments = 0;
  for (int32_t p = send.next; p < send.end; ++p) {
    if (send.selected ? HasBit(send.bits, p)
                      : !send.noParity || SendOrder(entry, p) < entry.fragmentCount) {
      ++fragments;
    }
  }
  return fragments * (entry.fragmentSize + UPDATE_HEADER_BYTES);
}

// What waits to go to the client: its queued sends and the slices of its full update.
int64_t BacklogBytes(const DeliveryServer* server, const ServerClient& client) {
  int64_t bytes =
      int64_t{Transferring(client) ? client.slicesPending : 0} * server->settings.maxDatagramBytes;
  for (int32_t k = 0; k < client.queueRing.count; ++k) {
    bytes += SendBytes(server, client.queue[Ring_At(client.queueRing, k)]);
  }
  return bytes;
}

// A send of `bytes` queued now waits at most maxWaitUs beyond the time the pace needs for it and
// for what waits before it.
int64_t SendDeadline(const DeliveryServer* server, const ServerClient& client, int64_t bytes,
                     int64_t nowUs) {
  const int64_t paceUs =
      server->settings.paced
          ? RateControl_TimeFor(&client.rate, BacklogBytes(server, client) + bytes)
          : 0;
  return nowUs + paceUs + server->settings.maxWaitUs;
}

// The send queued last, or nullptr when the queue is full. Its slot keeps its own bit set.
ServerSend* PushSend(ServerClient* client, const ServerSend& send) {
  const int32_t at = Ring_Push(&client->queueRing);
  if (at < 0) {
    return nullptr;
  }
  ServerSend& slot = client->queue[at];
  uint64_t* bits = slot.bits;
  slot = send;
  slot.bits = bits;
  return &slot;
}

int32_t WriteFragment(DeliveryServer* server, ServerClient* client, const ServerUpdate& update,
                      const uint8_t* data, int32_t index, bool full, int64_t nowUs, uint8_t* out,
                      int32_t capacity) {
  DatagramHeader header{DATAGRAM_UPDATE, client->nextSequence, 0, 0};
  SequenceWindow_Acks(&client->received, &header.ack, &header.ackBits);
  UpdateFragmentHeader fragment{};
  fragment.tick = update.tick;
  fragment.baseline = update.baseline;
  fragment.updateSize = static_cast<uint32_t>(update.size);
  fragment.updateCrc = update.crc;
  fragment.targetHash = update.hash;
  fragment.wallCount = update.wallCount;
  fragment.sectorCount = update.sectorCount;
  fragment.fragmentIndex = static_cast<uint16_t>(index);
  fragment.fragmentCount = static_cast<uint16_t>(update.fragmentCount);
  fragment.fragmentSize = static_cast<uint16_t>(update.fragmentSize);
  fragment.parityGroup =
      static_cast<uint8_t>(update.blocks > 0 ? update.blocks : update.parityGroup);
  fragment.flags = static_cast<uint8_t>((full ? UPDATE_FLAG_FULL : 0) |
                                        (update.blocks > 0 ? UPDATE_FLAG_ERASURE : 0));
  const int32_t bytes = update.blocks > 0 && index >= update.fragmentCount
                            ? update.fragmentSize
                            : Update_FragmentBytes(fragment.updateSize, update.fragmentSize,
                                                   update.fragmentCount, update.parityGroup, index);
  const uint8_t* payload =
      index < update.fragmentCount
          ? data + static_cast<int64_t>(index) * update.fragmentSize
          : data + update.size +
                static_cast<int64_t>(index - update.fragmentCount) * update.fragmentSize;
  // A fresh erasure symbol past those held is encoded as it goes.
  const int32_t symbol = index - update.fragmentCount;
  if (update.blocks > 0 && symbol >= RepairCount(update)) {
    if (!Erasure_EncodeUpdate(&server->erasure, data, update.size, update.fragmentSize,
                              update.blocks, symbol, 1, server->fresh, server->padded)) {
      return 0;
    }
    payload = server->fresh;
  }
  const auto write =
      server->settings.sealed ? Datagram_WriteUpdateFragmentToSeal : Datagram_WriteUpdateFragment;
  const int32_t size = write(out, capacity, &header, &fragment, payload, bytes);
  if (size == 0) {
    return 0;
  }
  SendHistory_Record(&client->sent, client->nextSequence, nowUs);
  RateControl_OnSent(&client->rate, client->nextSequence, size, nowUs);
  ++client->nextSequence;
  DeliveryServerClientStats& stats = client->stats;
  ++stats.datagramsSent;
  stats.bytesSent += size;
  ++stats.fragmentsSent;
  if (index >= update.fragmentCount) {
    ++stats.parityFragmentsSent;
  }
  if (full) {
    ++stats.slicesSent;
  }
  return size;
}

// The fragment sent at `position` of a whole update: each group's parity fragment right after
// the group, so that a lost fragment can be rebuilt as soon as its group is through.
int32_t SendOrder(const ServerUpdate& update, int32_t position) {
  const int32_t group = update.parityGroup;
  if (group == 0) {
    return position;
  }
  const int32_t g = position / (group + 1);
  const int32_t r = position % (group + 1);
  const int32_t members = std::min(group, update.fragmentCount - g * group);
  return r < members ? g * group + r : update.fragmentCount + g;
}

// The next fragment of the head of the client's queue, if any.
int32_t NextQueued(DeliveryServer* server, ServerClient* client, int64_t nowUs, uint8_t* out,
                   int32_t capacity) {
  while (!Ring_Empty(client->queueRing)) {
    ServerSend& send = client->queue[Ring_Oldest(client->queueRing)];
    const ServerUpdate& entry = server->cache[send.entry];
    if (!entry.used || entry.generation != send.generation) {
      ++client->stats.resendsRefused;
      Ring_Pop(&client->queueRing);
      continue;
    }
    auto skipped = [&](int32_t position) {
      return send.selected ? !HasBit(send.bits, position)
                           : send.noParity && SendOrder(entry, position) >= entry.fragmentCount;
    };
    while (send.next < send.end && skipped(send.next)) {
      ++send.next;
    }
    if (send.next >= send.end) {
      Ring_Pop(&client->queueRing);
      continue;
    }
    if (nowUs > send.deadlineUs) {
      for (; send.next < send.end; ++send.next) {
        client->stats.fragmentsExpired += skipped(send.next) ? 0 : 1;
      }
      Ring_Pop(&client->queueRing);
      continue;
    }
    const int32_t position = send.next++;
    const int32_t index = send.repairSymbols ? entry.fragmentCount + position
                          : send.selected    ? position
                                             : SendOrder(entry, position);
    const int32_t size = WriteFragment(server, client, entry, server->cacheStorage + entry.offset,
                                       index, false, nowUs, out, capacity);
    if (size > 0 && send.selected) {
      ++client->stats.resentFragments;
    }
    return size;
  }
  return 0;
}

// Marks a slice to go (again) `copies` times, unless it is already waiting to.
void MarkSlice(ServerClient* client, int32_t index, int32_t copies) {
  if (client->slicePending[index] == 0) {
    client->slicePending[index] = static_cast<uint8_t>(copies);
    client->slicesPending += copies;
  }
}

// Marks `count` fresh repair symbols of erasure block `block` of the full update to go.
void MarkSymbols(ServerClient* client, int32_t block, int32_t count) {
  const int32_t room = 255 - client->sliceSymbolPending[block];
  count = std::min(count, room);
  client->sliceSymbolPending[block] =
      static_cast<uint8_t>(client->sliceSymbolPending[block] + count);
  client->sliceSymbolsPending += count;
  client->slicesPending += count;
}

// The slices of erasure block `block` of the full update not acknowledged (with what the client
// holds in repair symbols counted as acknowledged: the count the block still misses).
int32_t UnackedInBlock(const ServerClient& client, const ServerUpdate& update, int32_t block) {
  int32_t missing = 0;
  for (int32_t i = block; i < update.fragmentCount; i += update.blocks) {
    missing += HasBit(client.sliceAcked, i) ? 0 : 1;
  }
  return missing;
}

// The answer to a count: `missing` slices of erasure block `block` still missing, with the
// repair those need in turn at the client's loss. False when there is nothing to answer.
bool AnswerCount(const DeliveryServer* server, ServerClient* client, int32_t block, int32_t missing,
                 int64_t nowUs) {
  if (missing <= 0) {
    return false;
  }
  client->sliceBlockAnsweredUs[block] = nowUs;
  const int32_t extra = RepairAtLoss(server, *client, missing, 1, server->settings.erasureTarget);
  MarkSymbols(client, block, missing + extra);
  return true;
}

// At the start of a tick: the slices of the client's full update that go this tick. Every slice
// not sent yet, and every one unacknowledged for the retry time since it last went.
void MarkDueSlices(DeliveryServer* server, ServerClient* client, int64_t nowUs) {
  const ServerUpdate& update = server->pins[client->pin].update;
  const int32_t count = update.fragmentCount;
  if (client->full == FullUpdateState::Encoding) {
    if (update.size == 0) {
      return;  // not encoded yet (or too large to send)
    }
    client->full = FullUpdateState::Sending;
    client->stats.updateBytesSent += update.size;
    client->slicesUnsent = count;
    for (int32_t i = 0; i < count; ++i) {
      MarkSlice(client, i, 1);
    }
    const int32_t repair = update.blocks > 0 ? ClientRepair(server, *client, count) : 0;
    for (int32_t b = 0; b < update.blocks; ++b) {
      MarkSymbols(client, b, repair);
    }
    return;
  }
  if (update.blocks > 0) {
    // A block that went unacknowledged for the retry time since its latest symbol: fresh
    // symbols for what it still misses.
    const int64_t retryUs = 2 * RttEstimate_TimeoutUs(&client->rtt, server->settings.retryFloorUs);
    if (client->full == FullUpdateState::AllSent) {
      for (int32_t b = 0; b < update.blocks; ++b) {
        if (client->sliceSymbolPending[b] == 0 && nowUs - client->sliceBlockSentUs[b] >= retryUs &&
            AnswerCount(server, client, b, UnackedInBlock(*client, update, b), nowUs)) {
          ++client->stats.sliceCountsTimedOut;
        }
      }
    }
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (HasBit(client->sliceSent, i) && !HasBit(client->sliceAcked, i) &&
        client->slicePending[i] == 0 &&
        nowUs - client->sliceSentUs[i] >= RetryUs(server, *client, i)) {
      MarkSlice(client, i, server->settings.sliceCopies);
      ++client->stats.slicesTimeoutResent;
    }
  }
}

// The next slice of the client's full update that waits to go, if any: a pass over the slices
// in order sends one copy of each, so that the copies of a slice are spread over the pass.
int32_t NextSlice(DeliveryServer* server, ServerClient* client, int64_t nowUs, uint8_t* out,
                  int32_t capacity) {
  if (!Transferring(*client) || client->slicesPending == 0 ||
      client->slicesThisTick >= server->settings.sliceWindow) {
    return 0;
  }
  const ServerPin& pin = server->pins[client->pin];
  const int32_t count = pin.update.fragmentCount;
  const int32_t blocks = pin.update.blocks;
  for (int32_t k = 0; k < count && client->slicesPending > client->sliceSymbolsPending; ++k) {
    const int32_t index = (client->sliceCursor + k) % count;
    if (client->slicePending[index] == 0) {
      continue;
    }
    if (HasBit(client->sliceAcked, index)) {
      client->slicesPending -= client->slicePending[index];  // acknowledged meanwhile
      client->slicePending[index] = 0;
      continue;
    }
    --client->slicePending[index];
    --client->slicesPending;
    client->sliceCursor = (index + 1) % count;
    if (!HasBit(client->sliceSent, index)) {
      SetBit(client->sliceSent, index);
      if (--client->slicesUnsent == 0) {
        client->full = FullUpdateState::AllSent;
      }
    }
    client->sliceSentUs[index] = nowUs;
    if (client->sliceSends[index] < 255) {
      ++client->sliceSends[index];
    }
    if (blocks > 0) {
      client->sliceBlockSentUs[index % blocks] = nowUs;
    }
    ++client->slicesThisTick;
    return WriteFragment(server, client, pin.update, pin.bytes, index, true, nowUs, out, capacity);
  }
  // Then the fresh repair symbols waiting, one block after another.
  for (int32_t k = 0; k < blocks && client->sliceSymbolsPending > 0; ++k) {
    const int32_t b = (client->sliceBlockCursor + k) % blocks;
    if (client->sliceSymbolPending[b] == 0) {
      continue;
    }
    --client->sliceSymbolPending[b];
    --client->sliceSymbolsPending;
    --client->slicesPending;
    const int32_t r = client->sliceSymbolNext[b];
    const int32_t index = count + r * blocks + b;
    if (r >= Erasure_RepairSymbols(Update_BlockData(count, blocks, b)) || index > 0xffff) {
      client->slicesPending -= client->sliceSymbolPending[b];  // the block has no more
      client->sliceSymbolsPending -= client->sliceSymbolPending[b];
      client->sliceSymbolPending[b] = 0;
      // Its missing data slices go again instead, so that the transfer still completes.
      for (int32_t i = b; i < count; i += blocks) {
        if (!HasBit(client->sliceAcked, i)) {
          MarkSlice(client, i, 1);
        }
      }
      continue;
    }
    client->sliceSymbolNext[b] = static_cast<uint8_t>(r + 1);
    client->sliceBlockCursor = (b + 1) % blocks;
    client->sliceBlockSentUs[b] = nowUs;
    ++client->slicesThisTick;
    ++client->stats.sliceSymbolsSent;
    return WriteFragment(server, client, pin.update, pin.bytes, index, true, nowUs, out, capacity);
  }
  return 0;
}

// A block of a report: the slices of the client's full update it acknowledges (and, in a report
// that names lost slices, those it names, which go again at once: a slice sent again is left to
// the retry time, as the client cannot tell a late copy from a lost one), or with NACK repair the
// fragments of another update it asks for.
// The answer to a NACK of an erasure-coded update: the clear bits of the block counted per
// erasure block, and as many fresh repair symbols of each (j = r × blocks + block for the next
// r not sent yet), marked in the send's bits (position j), as far as the block has them.
void TakeCount(const DeliveryServer* server, ServerUpdate* entry, const FragmentBlock& block,
               ServerSend* send) {
  int32_t missing[UPDATE_MAX_BLOCKS] = {};
  for (int32_t i = 0; i < block.bitCount && block.first + i < entry->fragmentCount; ++i) {
    if (!FragmentBlock_Has(&block, i)) {
      ++missing[(block.first + i) % entry->blocks];
    }
  }
  for (int32_t b = 0; b < entry->blocks; ++b) {
    const int32_t k = Update_BlockData(entry->fragmentCount, entry->blocks, b);
    for (; missing[b] > 0 && entry->nextRepair[b] < Erasure_RepairSymbols(k); --missing[b]) {
      const int32_t j = entry->nextRepair[b]++ * entry->blocks + b;
      if (j >= server->settings.maxFragments) {
        break;
      }
      SetBit(send->bits, j);
      send->end = std::max(send->end, j + 1);
    }
  }
}

// A block of a report on an erasure-coded full update: the slices it acknowledges and, when it
// names slices lost, the count each erasure block still misses, answered with fresh symbols
// unless the block was answered less than a round trip ago (that answer is still on its way).
void TakeSliceCount(const DeliveryServer* server, ServerClient* client, const ServerUpdate& update,
                    const FragmentBlock& block, bool namesLost, int64_t nowUs) {
  const int32_t count = update.fragmentCount;
  int32_t named[UPDATE_MAX_BLOCKS] = {};
  for (int32_t i = 0; i < block.bitCount && block.first + i < count; ++i) {
    const int32_t index = block.first + i;
    if (FragmentBlock_Has(&block, i)) {
      SetBit(client->sliceAcked, index);
    } else if (!HasBit(client->sliceAcked, index) && HasBit(client->sliceSent, index)) {
      ++named[index % update.blocks];
    }
  }
  if (!namesLost) {
    return;
  }
  const int64_t roundTripUs = client->rtt.smoothedUs;
  for (int32_t b = 0; b < update.blocks; ++b) {
    const int64_t answeredUs = client->sliceBlockAnsweredUs[b];
    if (client->sliceSymbolPending[b] == 0 &&
        (answeredUs == INT64_MIN || nowUs - answeredUs >= roundTripUs) &&
        AnswerCount(server, client, b, named[b], nowUs)) {
      ++client->stats.sliceCountsAnswered;
    }
  }
}

void TakeBlock(DeliveryServer* server, ServerClient* client, const FragmentBlock& block,
               bool namesLost, int64_t nowUs) {
  if (Transferring(*client) && block.baseline == DELIVERY_NO_TICK &&
      block.tick == server->pins[client->pin].tick) {
    const ServerUpdate& update = server->pins[client->pin].update;
    const int32_t count = update.fragmentCount;
    for (int32_t i = 0; i < block.first && i < count; ++i) {
      SetBit(client->sliceAcked, i);
    }
    if (update.blocks > 0) {
      TakeSliceCount(server, client, update, block, namesLost, nowUs);
      return;
    }
    for (int32_t i = 0; i < block.bitCount && block.first + i < count; ++i) {
      const int32_t index = block.first + i;
      if (FragmentBlock_Has(&block, i)) {
        SetBit(client->sliceAcked, index);
      } else if (namesLost && !HasBit(client->sliceAcked, index) &&
                 client->sliceSends[index] == 1 && client->slicePending[index] == 0) {
        MarkSlice(client, index, server->settings.sliceCopies);
        ++client->stats.slicesFastResent;
      }
    }
    return;
  }
  if (!server->settings.nack) {
    return;
  }
  const int32_t entryIndex = CacheFind(server, block.tick, block.baseline);
  if (entryIndex < 0) {
    ++client->stats.resendsRefused;
    return;
  }
  // Repair goes before data: no resend while the data waiting already takes a tick at the pace.
  if (server->settings.paced && RateControl_TimeFor(&client->rate, BacklogBytes(server, *client)) >=
                                    server->settings.rate.tickUs) {
    ++client->stats.resendsDropped;
    return;
  }
  // Each copy of the resend is a send of its own, one after the other.
  const ServerUpdate& entry = server->cache[entryIndex];
  for (int32_t copy = 0; copy < server->settings.nackCopies; ++copy) {
    ServerSend send{entryIndex,
                    entry.generation,
                    block.first,
                    block.first,
                    true,
                    false,
                    SendDeadline(server, *client, server->settings.maxDatagramBytes, nowUs),
                    nullptr,
                    false};
    ServerSend* pushed = PushSend(client, send);
    if (pushed == nullptr) {
      ++client->stats.resendsRefused;
      return;
    }
    ServerSend& queued = *pushed;
    std::memset(queued.bits, 0,
                sizeof(uint64_t) * static_cast<size_t>(BitWords(server->settings.maxFragments)));
    if (entry.blocks > 0) {
      queued.repairSymbols = true;
      queued.next = 0;
      queued.end = 0;
      TakeCount(server, &server->cache[entryIndex], block, &queued);
      continue;
    }
    for (int32_t i = 0; i < block.bitCount && block.first + i < entry.fragmentCount; ++i) {
      if (!FragmentBlock_Has(&block, i)) {
        SetBit(queued.bits, block.first + i);
        queued.end = block.first + i + 1;
      }
    }
  }
}

}  // namespace

const char* FullUpdateState_Name(FullUpdateState state) {
  const auto i = static_cast<int32_t>(state);
  return i >= 0 && i < FULL_UPDATE_STATE_COUNT ? kFullUpdateNames[i] : "?";
}

void DeliveryServer_DefaultSettings(DeliveryServerSettings* settings) {
  *settings = DeliveryServerSettings{};
  settings->maxClients = 64;
  settings->maxDatagramBytes = DELIVERY_DATAGRAM_BYTES;
  settings->maxUpdateBytes = DELIVERY_MAX_UPDATE_BYTES;
  settings->maxFragments = DELIVERY_MAX_FRAGMENTS;
  settings->parity = false;
  settings->parityGroup = 8;
  settings->erasure = false;
  settings->erasureRepair = 0;
  settings->erasureMaxRepair = 64;
  settings->erasureTarget = 0.999;
  settings->erasureLoss = 0.05;
  settings->erasureBurst = 1.0;
  settings->nack = false;
  settings->pinnedTargets = 4;
  settings->cacheEntries = 128;
  // The cache also holds what is still being sent: an entry given up drops the rest of its sends.
  // 16 MiB held about 16 updates of the largest world with their repair, 4 to 5 ticks on 4
  // baselines, less than one takes to leave at its pace.
  settings->cacheBytes = int64_t{64} << 20;
  settings->sendQueue = 16;
  settings->receiveWindow = 256;
  settings->sendHistory = 2048;
  settings->sliceWindow = 256;
  settings->sliceCopies = 3;
  settings->nackCopies = 1;
  settings->deltaAhead = true;
  settings->joinTicks = 30;
  settings->silenceUs = 1'000'000;
  settings->retryFloorUs = 100'000;
  settings->paced = true;
  RateControl_DefaultSettings(&settings->rate);
  settings->maxWaitUs = 250'000;
}

bool DeliveryServer_Init(DeliveryServer* server, const DeliveryServerSettings* settings,
                         NetSnapshot* bank, int32_t bankSize) {
  std::memset(static_cast<void*>(server), 0, sizeof *server);
  const DeliveryServerSettings& s = *settings;
  if (bank == nullptr || bankSize < 2 || s.maxClients < 1 || s.maxClients > 0xffff ||
      s.maxDatagramBytes < DATAGRAM_MIN_BYTES_LIMIT || s.maxDatagramBytes > DATAGRAM_MAX_BYTES ||
      s.maxUpdateBytes < 1 || s.maxFragments < 1 || s.maxFragments > 0xffff || s.parityGroup < 1 ||
      s.parityGroup > UPDATE_MAX_PARITY_GROUP || s.pinnedTargets < 1 || s.cacheEntries < 1 ||
      s.cacheBytes < 1 || s.sendQueue < 1 || s.sliceWindow < 1 || s.sliceCopies < 1 ||
      s.sliceCopies > 8 || s.nackCopies < 1 || s.nackCopies > 4 || s.joinTicks < 0 ||
      s.silenceUs < 1 || s.retryFloorUs < 1 || !RateSettings_Valid(&s.rate) || s.maxWaitUs < 1 ||
      s.erasureMaxRepair < 1 || s.erasureMaxRepair > ERASURE_MAX_SYMBOLS - UPDATE_MAX_BLOCK_DATA ||
      s.erasureRepair < 0 || s.erasureRepair > s.erasureMaxRepair || !(s.erasureTarget > 0.0) ||
      !(s.erasureTarget < 1.0) || !(s.erasureLoss >= 0.0) || !(s.erasureLoss <= 1.0) ||
      !(s.erasureBurst >= 1.0)) {
    return false;
  }
  server->settings = s;
  server->limits = DatagramLimits{s.maxDatagramBytes, s.maxUpdateBytes, s.maxFragments};
  server->bank = bank;
  server->bankSize = bankSize;
  server->bankTicks = Allocate<uint32_t>(bankSize);
  server->references = Allocate<HeldSnapshot>(bankSize);
  server->empty = Allocate<NetSnapshot>(1);
  server->scratchBytes = Delivery_UpdateBytesBound();
  server->scratch = Allocate<uint8_t>(server->scratchBytes);
  server->cache = Allocate<ServerUpdate>(s.cacheEntries);
  Ring_Init(&server->cacheRing, s.cacheEntries);
  server->cacheStorage = Allocate<uint8_t>(s.cacheBytes);
  server->pins = Allocate<ServerPin>(s.pinnedTargets);
  server->clients = Allocate<ServerClient>(s.maxClients);
  server->jobs = Allocate<ServerJob>(s.maxClients);
  server->padded = Allocate<uint8_t>(s.maxDatagramBytes);
  server->fresh = Allocate<uint8_t>(s.maxDatagramBytes);
  bool ok = server->bankTicks != nullptr && server->references != nullptr &&
            server->empty != nullptr && server->scratch != nullptr && server->cache != nullptr &&
            server->cacheStorage != nullptr && server->pins != nullptr &&
            server->clients != nullptr && server->jobs != nullptr && server->padded != nullptr &&
            server->fresh != nullptr;
  if (ok && s.erasure) {
    // Tables for the block shapes of the updates in flight: a few sizes of update at a time.
    const ErasureLimits limits{UPDATE_MAX_BLOCK_DATA, s.erasureMaxRepair, 16};
    ok = ErasureCode_Init(&server->erasure, &limits);
  }
  for (int32_t i = 0; ok && i < bankSize; ++i) {
    server->bankTicks[i] = DELIVERY_NO_TICK;
    ok = HeldSnapshot_Init(&server->references[i], &HELD_CAPACITY_ALL);
  }
  for (int32_t i = 0; ok && i < s.pinnedTargets; ++i) {
    ServerPin& pin = server->pins[i];
    pin.snapshot = Allocate<NetSnapshot>(1);
    pin.bytes = Allocate<uint8_t>(s.maxUpdateBytes);
    ok = pin.snapshot != nullptr && pin.bytes != nullptr &&
         HeldSnapshot_Init(&pin.reference, &HELD_CAPACITY_ALL);
  }
  const int32_t words = BitWords(s.maxFragments);
  for (int32_t c = 0; ok && c < s.maxClients; ++c) {
    ServerClient& client = server->clients[c];
    client.pin = -1;
    client.sliceAcked = Allocate<uint64_t>(words);
    client.sliceSent = Allocate<uint64_t>(words);
    client.sliceSentUs = Allocate<int64_t>(s.maxFragments);
    client.sliceSends = Allocate<uint8_t>(s.maxFragments);
    client.slicePending = Allocate<uint8_t>(s.maxFragments);
    client.queue = Allocate<ServerSend>(s.sendQueue);
    Ring_Init(&client.queueRing, s.sendQueue);
    ok = client.sliceAcked != nullptr && client.sliceSent != nullptr &&
         client.sliceSentUs != nullptr && client.sliceSends != nullptr &&
         client.slicePending != nullptr && client.queue != nullptr;
    for (int32_t q = 0; ok && q < s.sendQueue; ++q) {
      client.queue[q].bits = Allocate<uint64_t>(words);
      ok = client.queue[q].bits != nullptr;
    }
  }
  if (!ok) {
    DeliveryServer_Free(server);
    return false;
  }
  Net_ResetSnapshot(server->empty);
  return true;
}

void DeliveryServer_Free(DeliveryServer* server) {
  if (server->references != nullptr) {
    for (int32_t i = 0; i < server->bankSize; ++i) {
      HeldSnapshot_Free(&server->references[i]);
    }
  }
  if (server->pins != nullptr) {
    for (int32_t i = 0; i < server->settings.pinnedTargets; ++i) {
      std::free(server->pins[i].snapshot);
      std::free(server->pins[i].bytes);
      HeldSnapshot_Free(&server->pins[i].reference);
    }
  }
  if (server->clients != nullptr) {
    for (int32_t c = 0; c < server->settings.maxClients; ++c) {
      ServerClient& client = server->clients[c];
      std::free(client.sliceAcked);
      std::free(client.sliceSent);
      std::free(client.sliceSentUs);
      std::free(client.sliceSends);
      std::free(client.slicePending);
      if (client.queue != nullptr) {
        for (int32_t q = 0; q < server->settings.sendQueue; ++q) {
          std::free(client.queue[q].bits);
        }
      }
      std::free(client.queue);
    }
  }
  std::free(server->bankTicks);
  std::free(server->references);
  std::free(server->empty);
  std::free(server->scratch);
  std::free(server->padded);
  std::free(server->fresh);
  ErasureCode_Free(&server->erasure);
  std::free(server->cache);
  std::free(server->cacheStorage);
  std::free(server->pins);
  std::free(server->clients);
  std::free(server->jobs);
  std::memset(static_cast<void*>(server), 0, sizeof *server);
}

DeliveryServer* DeliveryServer_Create(const DeliveryServerSettings* settings, NetSnapshot* bank,
                                      int32_t bankSize) {
  DeliveryServer* server = Allocate<DeliveryServer>(1);
  if (server != nullptr && !DeliveryServer_Init(server, settings, bank, bankSize)) {
    std::free(server);
    return nullptr;
  }
  return server;
}

void DeliveryServer_Destroy(DeliveryServer* server) {
  if (server != nullptr) {
    DeliveryServer_Free(server);
    std::free(server);
  }
}

int32_t DeliveryServer_AddClient(DeliveryServer* server, int64_t nowUs) {
  for (int32_t c = 0; c < server->settings.maxClients; ++c) {
    ServerClient& client = server->clients[c];
    if (client.connected) {
      continue;
    }
    client.connected = true;
    client.id = static_cast<uint16_t>(c);
    SequenceWindow_Init(&client.received, server->settings.receiveWindow);
    SendHistory_Init(&client.sent, server->settings.sendHistory);
    client.rtt = RttEstimate{};
    RateControl_Init(&client.rate, &server->settings.rate, nowUs);
    client.nextSequence = server->settings.firstSequence;
    client.lastHeardUs = nowUs;
    client.wasSilent = false;
    client.reported = false;
    client.newest = DELIVERY_NO_TICK;
    client.heldBits = 0;
    client.planned = false;
    client.lastBaseline = DELIVERY_NO_TICK;
    client.lastTarget = DELIVERY_NO_TICK;
    client.full = FullUpdateState::None;
    client.pin = -1;
    Ring_Clear(&client.queueRing);
    client.stats = DeliveryServerClientStats{};
    return c;
  }
  return -1;
}

void DeliveryServer_RemoveClient(DeliveryServer* server, int32_t client) {
  if (client < 0 || client >= server->settings.maxClients) {
    return;
  }
  ReleasePin(server, &server->clients[client]);
  server->clients[client].connected = false;
  Ring_Clear(&server->clients[client].queueRing);
}

void DeliveryServer_BeginCapture(DeliveryServer* server, uint32_t tick) {
  server->bankTicks[BankSlot(server, tick)] = DELIVERY_NO_TICK;
}

void DeliveryServer_FillCapture(DeliveryServer* server, uint32_t tick) {
  const int32_t slot = BankSlot(server, tick);
  NetSnapshot* snapshot = &server->bank[slot];
  Net_CaptureSnapshot(snapshot);
  Delivery_EmptyFreeEntries(snapshot);
  HeldSnapshot_Hold(&server->references[slot], snapshot, wallCount, sectorCount, tick);
}

void DeliveryServer_EndCapture(DeliveryServer* server, uint32_t tick) {
  server->bankTicks[BankSlot(server, tick)] = tick;
  server->tick = tick;
  server->captured = true;
  ++server->stats.ticks;
}

void DeliveryServer_Capture(DeliveryServer* server, uint32_t tick) {
  DeliveryServer_BeginCapture(server, tick);
  DeliveryServer_FillCapture(server, tick);
  DeliveryServer_EndCapture(server, tick);
}

void DeliveryServer_Plan(DeliveryServer* server, int64_t nowUs) {
  server->jobCount = 0;
  if (!server->captured) {
    return;
  }
  for (int32_t c = 0; c < server->settings.maxClients; ++c) {
    ServerClient& client = server->clients[c];
    client.planned = false;
    if (!client.connected) {
      continue;
    }
    if (IsSilent(server, client, nowUs)) {
      client.wasSilent = true;
      continue;
    }
    FinishTransferIfDone(server, &client);
    // Back from a silence in the middle of a full update whose target has grown old: a new one.
    if (client.wasSilent && Transferring(client) &&
        server->pins[client.pin].tick + static_cast<uint32_t>(server->settings.joinTicks) <
            server->tick) {
      StartTransfer(server, &client);
    }
    client.wasSilent = false;
    uint32_t baseline;
    if (Transferring(client)) {
      // Every slice has gone out: the delta from the target, for when the full update is whole.
      const ServerPin& pin = server->pins[client.pin];
      if (!server->settings.deltaAhead || client.full != FullUpdateState::AllSent ||
          pin.tick >= server->tick) {
        continue;
      }
      baseline = pin.tick;
    } else if (!ChooseBaseline(server, client, &baseline)) {
      StartTransfer(server, &client);
      continue;
    } else if (client.full == FullUpdateState::WaitingForPin) {
      client.full = FullUpdateState::None;  // it holds a baseline again
    }
    // A client past its full update no longer needs the pin once it holds a bank snapshot.
    if (HoldsPin(client) && baseline > server->pins[client.pin].tick &&
        BankSnapshot(server, baseline) != nullptr) {
      ReleasePin(server, &client);
    }
    client.planned = true;
    client.plannedBaseline = baseline;
    if (CacheFind(server, server->tick, baseline) < 0) {
      AddJob(server, baseline, -1);
    } else {
      ++server->stats.cacheHits;
    }
  }
  server->stats.lastTickEncodes = server->jobCount;
}

int32_t DeliveryServer_EncodeJob(const DeliveryServer* server, int32_t jobIndex, uint8_t* scratch,
                                 int64_t scratchBytes) {
  const ServerJob& job = server->jobs[jobIndex];
  if (job.pin >= 0) {
    return EncodeInto(scratch, scratchBytes, server->empty, server->pins[job.pin].snapshot);
  }
  return EncodeInto(scratch, scratchBytes, SourceSnapshot(server, job.baseline),
                    &server->bank[BankSlot(server, server->tick)]);
}

void DeliveryServer_CommitJob(DeliveryServer* server, int32_t jobIndex, const uint8_t* scratch,
                              int32_t size) {
  ServerJob& job = server->jobs[jobIndex];
  job.entry = -1;
  ++server->stats.encodes;
  server->stats.encodeBytes += size;
  if (job.pin >= 0) {
    ServerPin& pin = server->pins[job.pin];
    ServerUpdate update{};
    if (!DescribeUpdate(server, scratch, size, &pin.reference, &update)) {
      ++server->stats.tooLarge;
      return;
    }
    std::memcpy(pin.bytes, scratch, static_cast<size_t>(size));
    // With erasure repair its slices go in erasure blocks, every repair symbol encoded as it goes.
    update.blocks = server->settings.erasure ? Update_ErasureBlocks(update.fragmentCount) : 0;
    update.used = true;
    update.tick = pin.tick;
    update.baseline = DELIVERY_NO_TICK;
    pin.update = update;
    return;
  }
  const HeldSnapshot* reference = &server->references[BankSlot(server, server->tick)];
  ServerUpdate update{};
  if (!DescribeUpdate(server, scratch, size, reference, &update)) {
    ++server->stats.tooLarge;
    return;
  }
  const bool erasure = server->settings.erasure;
  const bool parity = server->settings.parity && !erasure;
  update.parityGroup = parity ? server->settings.parityGroup : 0;
  if (erasure) {
    // As many repair symbols as the client on this baseline that takes the most.
    update.blocks = Update_ErasureBlocks(update.fragmentCount);
    for (int32_t c = 0; c < server->settings.maxClients; ++c) {
      const ServerClient& client = server->clients[c];
      if (client.connected && client.planned && client.plannedBaseline == job.baseline) {
        update.repair = std::max(update.repair, ClientRepair(server, client, update.fragmentCount));
      }
    }
  }
  const int64_t offset = CacheAllocate(server, size + RepairBytes(update));
  if (offset < 0) {
    ++server->stats.tooLarge;
    return;
  }
  uint8_t* bytes = server->cacheStorage + offset;
  std::memcpy(bytes, scratch, static_cast<size_t>(size));
  if (parity) {
    WriteParity(bytes, size, update.fragmentSize, update.fragmentCount, update.parityGroup,
                bytes + size);
  }
  if (update.repair > 0) {
    Erasure_EncodeUpdate(&server->erasure, bytes, size, update.fragmentSize, update.blocks, 0,
                         RepairCount(update), bytes + size, server->padded);
  }
  std::memset(update.nextRepair, update.repair, sizeof update.nextRepair);
  update.used = true;
  update.generation = ++server->nextGeneration;
  update.tick = server->tick;
  update.baseline = job.baseline;
  update.offset = offset;
  const int32_t entry = Ring_Push(&server->cacheRing);  // CacheAllocate left room
  server->cache[entry] = update;
  job.entry = entry;
}

void DeliveryServer_Encode(DeliveryServer* server, int32_t job) {
  const int32_t size = DeliveryServer_EncodeJob(server, job, server->scratch, server->scratchBytes);
  DeliveryServer_CommitJob(server, job, server->scratch, size);
}

void DeliveryServer_Queue(DeliveryServer* server, int64_t nowUs) {
  for (int32_t c = 0; c < server->settings.maxClients; ++c) {
    ServerClient& client = server->clients[c];
    if (!client.connected) {
      continue;
    }
    if (Transferring(client)) {
      const ServerPin& pin = server->pins[client.pin];
      client.slicesThisTick = 0;
      MarkDueSlices(server, &client, nowUs);
      client.lastBaseline = DELIVERY_NO_TICK;
      client.lastTarget = pin.tick;
    }
    if (!client.planned) {
      continue;
    }
    const int32_t entry = CacheFind(server, server->tick, client.plannedBaseline);
    if (entry < 0) {
      continue;  // too large to send
    }
    const ServerUpdate& update = server->cache[entry];
    // This client's repair: the parity fragments, or its first erasure repair symbols of every
    // block (symbols 0 .. blocks × its count − 1).
    int32_t parityCount = Update_ParityCount(update.fragmentCount, update.parityGroup);
    if (update.blocks > 0) {
      parityCount = update.blocks *
                    std::min(update.repair, ClientRepair(server, client, update.fragmentCount));
    }
    const int64_t dataBytes = int64_t{update.fragmentCount} * UPDATE_HEADER_BYTES + update.size;
    const int64_t repairFragmentBytes = UPDATE_HEADER_BYTES + update.fragmentSize;
    int64_t parityBytes = int64_t{parityCount} * repairFragmentBytes;
    bool noParity = false;
    if (server->settings.paced) {
      // What still waits takes a tick at the pace: this tick is skipped, a newer one goes later.
      const int64_t tickUs = server->settings.rate.tickUs;
      if (RateControl_TimeFor(&client.rate, BacklogBytes(server, client)) >= tickUs) {
        ++client.stats.ticksSkipped;
        RateControl_OnHeld(&client.rate, nowUs);
        continue;
      }
      // Repair goes before data: no parity when the update with it would wait past its bound
      // at the pace (which the data alone would not).
      if (parityCount > 0 &&
          RateControl_TimeFor(&client.rate, dataBytes + parityBytes) > server->settings.maxWaitUs) {
        if (update.blocks > 0) {
          // As many of the erasure symbols as fit, the first ones: every block keeps a share.
          // Skipping the tick instead would leave the link idle while the pace stays as low.
          const int64_t room =
              RateControl_BytesIn(&client.rate, server->settings.maxWaitUs) - dataBytes;
          const auto fit = static_cast<int32_t>(
              std::clamp<int64_t>(room / repairFragmentBytes, 0, int64_t{parityCount}));
          client.stats.parityDropped += parityCount - fit;
          parityCount = fit;
          parityBytes = int64_t{fit} * repairFragmentBytes;
        } else {
          noParity = true;
          client.stats.parityDropped += parityCount;
        }
      }
    }
    const int32_t total = update.fragmentCount + parityCount;
    const int64_t wireBytes = dataBytes + (noParity ? 0 : parityBytes);
    if (PushSend(&client, ServerSend{entry, update.generation, 0, total, false, noParity,
                                     SendDeadline(server, client, wireBytes, nowUs), nullptr,
                                     false}) != nullptr) {
      ++client.stats.updatesSent;
      client.stats.updateBytesSent += update.size;
      if (Transferring(client)) {
        ++client.stats.deltasAhead;
      } else {
        client.lastBaseline = update.baseline;
        client.lastTarget = update.tick;
      }
    }
  }
}

void DeliveryServer_Tick(DeliveryServer* server, int64_t nowUs, uint32_t tick) {
  DeliveryServer_Capture(server, tick);
  DeliveryServer_Plan(server, nowUs);
  for (int32_t i = 0; i < server->jobCount; ++i) {
    DeliveryServer_Encode(server, i);
  }
  DeliveryServer_Queue(server, nowUs);
}

int32_t DeliveryServer_Receive(DeliveryServer* server, int64_t nowUs, int32_t clientIndex,
                               const uint8_t* bytes, int32_t size) {
  if (clientIndex < 0 || clientIndex >= server->settings.maxClients ||
      !server->clients[clientIndex].connected) {
    return DROP_NOT_CONNECTED;
  }
  ServerClient& client = server->clients[clientIndex];
  DatagramHeader header;
  ReportBody report;
  int32_t result = Datagram_ReadHeader(bytes, size, &server->limits, &header);
  if (result == DELIVERY_ACCEPTED && header.kind != DATAGRAM_REPORT) {
    result = DROP_KIND;
  }
  if (result == DELIVERY_ACCEPTED) {
    result = Datagram_ReadReport(bytes, size, &report);
  }
  if (result == DELIVERY_ACCEPTED && report.clientId != client.id) {
    result = DROP_CLIENT_ID;
  }
  if (result == DELIVERY_ACCEPTED && report.newest != DELIVERY_NO_TICK &&
      (!server->captured || report.newest > server->tick)) {
    result = DROP_FIELD;  // holds a tick the server never made
  }
  if (result == DELIVERY_ACCEPTED) {
    result = SequenceWindow_Check(&client.received, header.sequence);
  }
  if (result != DELIVERY_ACCEPTED) {
    ++client.stats.drops[result];
    return result;
  }
  SequenceWindow_Record(&client.received, header.sequence);
  client.lastHeardUs = nowUs;
  ++client.stats.datagramsReceived;
  client.stats.bytesReceived += size;
  // Ack 0 without bits is what a client that has received nothing yet sends: it names no
  // datagram (taken as an ack of sequence 0 it gave a round trip shorter than the link's).
  if (header.ack != 0 || header.ackBits != 0) {
    int64_t rttUs = -1;
    if (const int64_t sentUs = SendHistory_Ack(&client.sent, header.ack, header.ackBits);
        sentUs >= 0) {
      rttUs = std::max<int64_t>(
          0, nowUs - sentUs - int64_t{report.ackDelay} * REPORT_ACK_DELAY_UNIT_US);
      RttEstimate_Add(&client.rtt, rttUs);
    }
    RateControl_OnAck(&client.rate, header.ack, header.ackBits, rttUs, nowUs);
  }
  // A report that arrives after a newer one still acknowledges and asks; what it says the
  // client holds is out of date.
  if (!client.reported || Sequence_IsNewer(header.sequence, client.reportSequence)) {
    client.reported = true;
    client.reportSequence = header.sequence;
    client.newest = report.newest;
    client.heldBits = report.heldBits;
    client.loss = report.loss;
    client.lossRun = report.lossRun;
  }
  for (int32_t i = 0; i < report.blockCount; ++i) {
    TakeBlock(server, &client, report.blocks[i], (report.flags & REPORT_FLAG_SLICES_LOST) != 0,
              nowUs);
  }
  FinishTransferIfDone(server, &client);
  return DELIVERY_ACCEPTED;
}

int32_t DeliveryServer_NextDatagram(DeliveryServer* server, int64_t nowUs, int32_t* clientOut,
                                    uint8_t* out, int32_t capacity) {
  const int32_t count = server->settings.maxClients;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t c = (server->sendCursor + k) % count;
    ServerClient& client = server->clients[c];
    if (!client.connected ||
        (server->settings.paced && RateControl_NextSendUs(&client.rate, nowUs) > nowUs)) {
      continue;
    }
    // The slices of a full update first: the deltas queued meanwhile need it whole.
    int32_t size = 0;
    if (!IsSilent(server, client, nowUs)) {
      size = NextSlice(server, &client, nowUs, out, capacity);
    }
    if (size == 0) {
      size = NextQueued(server, &client, nowUs, out, capacity);
    }
    if (size > 0) {
      *clientOut = c;
      server->sendCursor = (c + 1) % count;
      return size;
    }
  }
  return 0;
}

const HeldSnapshot* DeliveryServer_FindReference(const DeliveryServer* server, uint32_t tick) {
  const int32_t slot = BankSlot(server, tick);
  if (server->bankTicks[slot] == tick) {
    return &server->references[slot];
  }
  const int32_t pin = FindPin(server, tick);
  return pin >= 0 ? &server->pins[pin].reference : nullptr;
}

int64_t DeliveryServer_NextSendUs(const DeliveryServer* server, int64_t nowUs) {
  int64_t next = INT64_MAX;
  for (int32_t c = 0; c < server->settings.maxClients; ++c) {
    const ServerClient& client = server->clients[c];
    const bool slices = Transferring(client) && client.slicesPending > 0 &&
                        client.slicesThisTick < server->settings.sliceWindow &&
                        !IsSilent(server, client, nowUs);
    if (!client.connected || (!slices && Ring_Empty(client.queueRing))) {
      continue;
    }
    next = std::min(next,
                    server->settings.paced ? RateControl_NextSendUs(&client.rate, nowUs) : nowUs);
  }
  return next;
}

const DeliveryServerSettings* DeliveryServer_Settings(const DeliveryServer* server) {
  return &server->settings;
}

const DeliveryServerStats* DeliveryServer_Stats(const DeliveryServer* server) {
  return &server->stats;
}

int32_t DeliveryServer_JobCount(const DeliveryServer* server) {
  return server->jobCount;
}

const DeliveryServerClientStats* DeliveryServer_ClientStats(const DeliveryServer* server,
                                                            int32_t client) {
  if (client < 0 || client >= server->settings.maxClients) {
    return nullptr;
  }
  return &server->clients[client].stats;
}

int32_t DeliveryServer_ClientJob(const DeliveryServer* server, int32_t clientIndex) {
  if (clientIndex < 0 || clientIndex >= server->settings.maxClients) {
    return -1;
  }
  const ServerClient& client = server->clients[clientIndex];
  int32_t found = -1;
  for (int32_t j = 0; j < server->jobCount; ++j) {
    const ServerJob& job = server->jobs[j];
    const bool mine = job.pin >= 0 ? Transferring(client) && client.pin == job.pin
                                   : client.planned && client.plannedBaseline == job.baseline;
    if (mine) {
      found = j;
    }
  }
  return found;
}

bool DeliveryServer_ClientFigures(const DeliveryServer* server, int32_t clientIndex,
                                  DeliveryServerClientFigures* figures) {
  if (clientIndex < 0 || clientIndex >= server->settings.maxClients) {
    return false;
  }
  const ServerClient& client = server->clients[clientIndex];
  const RateControl& rate = client.rate;
  *figures = DeliveryServerClientFigures{};
  figures->connected = client.connected;
  figures->state = rate.state;
  figures->estimateBytesPerSecond = rate.estimate;
  figures->paceBytesPerSecond = server->settings.paced ? rate.rate : 0;
  figures->minRttUs = rate.minRttUs;
  figures->rttMeasured = client.rtt.samples > 0;
  figures->smoothedRttUs = figures->rttMeasured ? client.rtt.smoothedUs : 0;
  figures->bytesSent = client.stats.bytesSent;
  figures->bytesDelivered = rate.bytesDelivered;
  figures->ticksSkipped = client.stats.ticksSkipped;
  figures->parityDropped = client.stats.parityDropped;
  figures->fragmentsExpired = client.stats.fragmentsExpired;
  figures->newest = client.reported ? client.newest : DELIVERY_NO_TICK;
  figures->lastBaseline = client.lastBaseline;
  figures->lastTarget = client.lastTarget;
  figures->fullUpdate = client.full;
  return true;
}
