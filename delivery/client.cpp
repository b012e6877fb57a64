#include <skelvin/delivery/client_internal.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <skelvin/codec/world_update.h>
#include <skelvin/delivery/crc32c.h>
#include <skelvin/delivery/internal.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/world.h>

using namespace delivery_internal;

namespace {

constexpr int64_t kNackDelayFloorUs = 5'000;
constexpr int64_t kNackDelayCeilingUs = 200'000;
constexpr int64_t kRetryFloorUs = 20'000;
constexpr int32_t kSlicesPerReport = 16;  // slices of a full update that call for an ack
constexpr int64_t kReorderMarginUs = 1'000;

bool IsFull(const UpdateFragmentHeader& update) {
  return (update.flags & UPDATE_FLAG_FULL) != 0;
}

HeldSnapshot* FindHeld(DeliveryClient* client, uint32_t tick) {
  for (int32_t i = 0; i < client->ringInUse; ++i) {
    if (client->ring[i].tick == tick) {
      return &client->ring[i];
    }
  }
  return nullptr;
}

uint32_t NewestTick(const DeliveryClient* client) {
  return client->newestSlot >= 0 ? client->ring[client->newestSlot].tick : DELIVERY_NO_TICK;
}

// The ring slot a new snapshot replaces (see client.h).
int32_t ChooseVictim(const DeliveryClient* client, uint32_t baseline) {
  int32_t useless = -1;
  int32_t oldest = -1;
  for (int32_t i = 0; i < client->ringInUse; ++i) {
    const uint32_t tick = client->ring[i].tick;
    if (tick == DELIVERY_NO_TICK) {
      return i;
    }
    if (baseline != DELIVERY_NO_TICK && tick < baseline &&
        (useless < 0 || tick < client->ring[useless].tick)) {
      useless = i;
    }
    if (oldest < 0 || tick < client->ring[oldest].tick) {
      oldest = i;
    }
  }
  return useless >= 0 ? useless : oldest;
}

// Sizes the ring for an update of baseline age `ageTicks` (see client.h).
void GrowRing(DeliveryClient* client, uint32_t ageTicks) {
  const DeliveryClientSettings& s = client->settings;
  const int32_t want = ClientRing_For(ageTicks, s.ringSize, s.ringCap);
  while (client->ringInUse < want &&
         HeldSnapshot_Init(&client->ring[client->ringInUse], &s.capacity)) {
    ++client->ringInUse;
  }
  if (ClientRing_For(ageTicks, s.ringSize, CLIENT_MAX_RING) > s.ringCap) {
    ++client->stats.ringShort;
  }
}

// Parses the whole update of `slot` against `baseline` (nullptr: the empty baseline) into the
// workspace's `to`. The wall and sector counts the update covers are the world's for the length
// of the parse. False when the parser did not end where the update does.
bool ParseUpdate(const ReassemblySlot& slot, const HeldSnapshot* baseline,
                 DeliveryWorkspace* workspace) {
  if (baseline != nullptr) {
    HeldSnapshot_Expand(baseline, workspace->from);
  }
  // Written only when they differ, so that clients that parse on several threads at once in one
  // world (the simulator's) only read them.
  const int32_t savedWalls = wallCount;
  const int32_t savedSectors = sectorCount;
  if (wallCount != slot.update.wallCount) {
    wallCount = slot.update.wallCount;
  }
  if (sectorCount != slot.update.sectorCount) {
    sectorCount = slot.update.sectorCount;
  }
  NetBuffer buffer;
  const auto size = static_cast<int32_t>(slot.update.updateSize);
  NetBuffer_Init(&buffer, slot.bytes, size);
  buffer.cursize = size;
  Net_ParseWorldUpdate(&buffer, workspace->from, workspace->to);
  if (wallCount != savedWalls) {
    wallCount = savedWalls;
  }
  if (sectorCount != savedSectors) {
    sectorCount = savedSectors;
  }
  if (baseline != nullptr) {
    HeldSnapshot_Unexpand(baseline, workspace->from);
  }
  return buffer.readcount == size;
}

// Rebuilds the whole update of a slot, checks it and holds it as the newest snapshot. False
// (counted by reason) when it is not taken.
bool ApplyUpdate(DeliveryClient* client, DeliveryWorkspace* workspace, const ReassemblySlot& slot) {
  DeliveryClientStats& stats = client->stats;
  const UpdateFragmentHeader& update = slot.update;
  const uint32_t newest = NewestTick(client);
  if (newest != DELIVERY_NO_TICK && update.tick <= newest) {
    ++stats.updatesLate;
    return false;
  }
  if (Crc32c_Compute(slot.bytes, static_cast<int32_t>(update.updateSize)) != update.updateCrc) {
    ++stats.updateChecksumFailed;
    return false;
  }
  const HeldSnapshot* baseline = nullptr;
  if (update.baseline != DELIVERY_NO_TICK) {
    GrowRing(client, update.tick - update.baseline);
    baseline = FindHeld(client, update.baseline);
    if (baseline == nullptr) {
      ++stats.baselineMissing;
      return false;
    }
  }
  HeldSnapshot& spare = client->ring[client->settings.ringCap];
  bool taken = false;
  if (!ParseUpdate(slot, baseline, workspace)) {
    ++stats.parseFailed;
  } else if (!HeldSnapshot_Hold(&spare, workspace->to, update.wallCount, update.sectorCount,
                                update.tick)) {
    ++stats.capacityExceeded;
  } else if (spare.hash != update.targetHash) {
    ++stats.hashMismatches;
  } else {
    const int32_t victim = ChooseVictim(client, update.baseline);
    std::swap(client->ring[victim], spare);
    client->newestSlot = victim;
    client->newestBaseline = update.baseline;
    client->heldChanged = true;
    ++client->appliedCount;
    ++stats.updatesApplied;
    stats.appliedBytes += update.updateSize;
    if (IsFull(update)) {
      ++stats.fullApplied;
    }
    taken = true;
  }
  HeldSnapshot_Clear(&spare);
  return taken;
}

// The slot assembling the full update of `tick`, or -1.
int32_t FullSlotOf(const DeliveryClient* client, uint32_t tick) {
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    const ReassemblySlot& slot = client->reassembly.slots[i];
    if (slot.used && !slot.waiting && IsFull(slot.update) && slot.update.tick == tick) {
      return i;
    }
  }
  return -1;
}

// The spread of one update's arrivals, from a whole update that was not asked for again.
void SampleSpread(DeliveryClient* client, const ReassemblySlot& slot) {
  if (IsFull(slot.update) || slot.nacks > 0) {
    return;
  }
  const int64_t spread = slot.lastUs - slot.firstUs;
  if (client->spreadSamples == 0 || spread > client->spreadUs) {
    client->spreadUs = spread;
  } else {
    client->spreadUs -= (client->spreadUs - spread) / 32;
  }
  ++client->spreadSamples;
}

// A whole update: rebuild, check, hold. An update written against a full update still being
// assembled waits in its slot (only the newest such one); every other slot is released.
void TakeWholeUpdate(DeliveryClient* client, DeliveryWorkspace* workspace, int32_t slotIndex) {
  Reassembly& reassembly = client->reassembly;
  ReassemblySlot& slot = reassembly.slots[slotIndex];
  const UpdateFragmentHeader update = slot.update;
  ++client->stats.updatesWhole;
  const int32_t entry = Ring_PushOverwrite(&client->whole);
  client->wholeTicks[entry] = update.tick;
  client->wholeBaselines[entry] = update.baseline;
  SampleSpread(client, slot);
  const uint32_t newest = NewestTick(client);
  const bool late = newest != DELIVERY_NO_TICK && update.tick <= newest;
  if (!late && update.baseline != DELIVERY_NO_TICK &&
      FindHeld(client, update.baseline) == nullptr && FullSlotOf(client, update.baseline) >= 0) {
    for (int32_t i = 0; i < reassembly.slotCount; ++i) {
      const ReassemblySlot& other = reassembly.slots[i];
      if (i == slotIndex || !other.used || !other.waiting ||
          other.update.baseline != update.baseline) {
        continue;
      }
      if (other.update.tick > update.tick) {
        ++client->stats.updatesLate;  // a newer one waits already
        Reassembly_Release(&reassembly, slotIndex, false);
        return;
      }
      ++client->stats.updatesLate;
      Reassembly_Release(&reassembly, i, false);
    }
    slot.waiting = true;
    return;
  }
  const bool applied = ApplyUpdate(client, workspace, slot);
  Reassembly_Release(&reassembly, slotIndex, false);
  if (!applied || !IsFull(update)) {
    return;
  }
  // The update that waited for this full update, if any, follows at once.
  for (int32_t i = 0; i < reassembly.slotCount; ++i) {
    ReassemblySlot& other = reassembly.slots[i];
    if (other.used && other.waiting && other.update.baseline == update.tick) {
      if (ApplyUpdate(client, workspace, other)) {
        ++client->stats.aheadApplied;
      }
      Reassembly_Release(&reassembly, i, false);
    }
  }
}

int64_t NackDelay(const DeliveryClient* client) {
  if (client->settings.nackDelayUs > 0) {
    return client->settings.nackDelayUs;
  }
  int64_t delay = 2 * client->rtt.variationUs;
  if (delay < kNackDelayFloorUs) {
    delay = kNackDelayFloorUs;
  }
  return delay > kNackDelayCeilingUs ? kNackDelayCeilingUs : delay;
}

int64_t ReorderWindowUs(const DeliveryClient* client);

// When the slot should next be asked for (INT64_MAX: never).
int64_t NackDueUs(const DeliveryClient* client, const ReassemblySlot& slot) {
  if (!client->settings.nack || !slot.used || IsFull(slot.update) ||
      ReassemblySlot_IsWhole(&slot) || slot.nacks >= client->settings.maxNacks) {
    return INT64_MAX;
  }
  const uint32_t newest = NewestTick(client);
  if (!client->settings.nackSuperseded && newest != DELIVERY_NO_TICK &&
      slot.update.tick <= newest) {
    return INT64_MAX;
  }
  if (slot.nacks == 0) {
    // Late is not lost: the first ask waits out the spread of one update's arrivals as measured
    // (reordering, jitter and the pace together), counted from its first fragment; a NACK delay
    // set by the caller is taken as it is.
    const int64_t quiet = slot.lastUs + NackDelay(client);
    return client->settings.nackDelayUs > 0
               ? quiet
               : std::max(quiet, slot.firstUs + ReorderWindowUs(client));
  }
  const int64_t retry = RttEstimate_TimeoutUs(&client->rtt, kRetryFloorUs);
  const int64_t quiet = slot.lastUs + NackDelay(client);
  const int64_t again = slot.nackedUs + retry;
  return again > quiet ? again : quiet;
}

// The entry of the whole updates remembered that the fragment belongs to, or -1.
int32_t WholeEntry(const DeliveryClient* client, const UpdateFragmentHeader& fragment) {
  for (int32_t k = 0; k < client->whole.count; ++k) {
    const int32_t i = Ring_At(client->whole, k);
    if (client->wholeTicks[i] == fragment.tick && client->wholeBaselines[i] == fragment.baseline) {
      return i;
    }
  }
  return -1;
}

// A fragment that arrived again for an update still being assembled that the client asked for:
// the resend, or the original that the resend made needless. Either way one of the two was sent
// for nothing. (Copies that arrive once the update is whole are not told from parity's.)
void CountSpurious(DeliveryClient* client, const UpdateFragmentHeader& fragment) {
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    const ReassemblySlot& slot = client->reassembly.slots[i];
    if (slot.used && slot.nacks > 0 && slot.update.tick == fragment.tick &&
        slot.update.baseline == fragment.baseline) {
      ++client->stats.nackSpurious;
      return;
    }
  }
}

bool SliceAckDue(const DeliveryClient* client) {
  return client->slicesSinceReport >= kSlicesPerReport;
}

// How long after a later slice arrived a missing one is taken for lost: the spread of one
// update's arrivals, with a margin; before any was measured, the longest NACK delay.
int64_t ReorderWindowUs(const DeliveryClient* client) {
  if (client->spreadSamples == 0) {
    return kNackDelayCeilingUs;
  }
  return client->spreadUs + client->spreadUs / 8 + kReorderMarginUs;
}

bool IsAssemblingFull(const ReassemblySlot& slot) {
  return slot.used && IsFull(slot.update) && !ReassemblySlot_IsWhole(&slot);
}

// When every slice missing (that was sent) is lost: a window after nothing new arrived (a slice
// above those a report already covered), or a window after an update written against this one
// arrived (the server sends those only once every slice has gone out). INT64_MAX when a report
// named them all since the latest new arrival, or none is missing beyond those named.
int64_t AllLostUs(const ReassemblySlot& slot, int64_t window) {
  if (!IsAssemblingFull(slot) || slot.nextHole >= slot.update.fragmentCount ||
      slot.allNamedUs == slot.freshUs) {
    return INT64_MAX;
  }
  const int64_t since = slot.aheadUs < slot.freshUs ? slot.aheadUs : slot.freshUs;
  return since + window;
}

// When the slot next has slices to name as lost (INT64_MAX: none).
int64_t LossDueUs(const DeliveryClient* client, const ReassemblySlot& slot, int64_t window) {
  if (!client->settings.reportLost) {
    return INT64_MAX;
  }
  int64_t due = AllLostUs(slot, window);
  if (IsAssemblingFull(slot)) {
    const int64_t hole = ReassemblySlot_NewHoleUs(&slot);
    if (hole != INT64_MAX && hole + window < due) {
      due = hole + window;
    }
  }
  return due;
}

}  // namespace

void DeliveryClient_DefaultSettings(DeliveryClientSettings* settings) {
  *settings = DeliveryClientSettings{};
  settings->ringSize = 8;
  settings->ringCap = 64;
  settings->capacity = HELD_CAPACITY_ALL;
  settings->reassemblySlots = 16;
  settings->maxUpdateBytes = DELIVERY_MAX_UPDATE_BYTES;
  settings->maxFragments = DELIVERY_MAX_FRAGMENTS;
  settings->maxDatagramBytes = DELIVERY_DATAGRAM_BYTES;
  settings->receiveWindow = 1024;
  settings->sendHistory = 256;
  settings->nack = false;
  settings->nackSuperseded = true;
  settings->reportIntervalUs = 33'333;
  settings->reportGapUs = 4'000;
  settings->silenceUs = 500'000;
  settings->silentReportUs = 8'000;
  settings->nackDelayUs = 0;
  settings->maxNacks = 3;
  settings->reportLost = true;
  settings->abandonUs = 1'000'000;
}

bool DeliveryClient_Init(DeliveryClient* client, const DeliveryClientSettings* settings) {
  std::memset(static_cast<void*>(client), 0, sizeof *client);
  const DeliveryClientSettings& s = *settings;
  if (s.ringSize < 1 || s.ringSize > s.ringCap || s.ringCap > CLIENT_MAX_RING ||
      s.maxDatagramBytes < DATAGRAM_MIN_BYTES_LIMIT || s.maxDatagramBytes > DATAGRAM_MAX_BYTES ||
      s.maxUpdateBytes < 1 || s.maxFragments < 1 || s.reportIntervalUs < 1 || s.maxNacks < 0 ||
      s.abandonUs < 1 || s.nackDelayUs < 0 || s.silenceUs < 1 || s.silentReportUs < s.reportGapUs) {
    return false;
  }
  client->settings = s;
  client->limits = DatagramLimits{s.maxDatagramBytes, s.maxUpdateBytes, s.maxFragments};
  bool ok =
      SequenceWindow_Init(&client->received, s.receiveWindow) &&
      SendHistory_Init(&client->sent, s.sendHistory) &&
      Reassembly_Init(&client->reassembly, s.reassemblySlots, s.maxUpdateBytes, s.maxFragments);
  for (int32_t i = 0; ok && i < s.ringSize; ++i) {
    ok = HeldSnapshot_Init(&client->ring[i], &s.capacity);
  }
  ok = ok && HeldSnapshot_Init(&client->ring[s.ringCap], &s.capacity);
  if (!ok) {
    DeliveryClient_Free(client);
    return false;
  }
  client->ringInUse = s.ringSize;
  client->newestSlot = -1;
  client->newestBaseline = DELIVERY_NO_TICK;
  Ring_Init(&client->whole, CLIENT_WHOLE_MEMORY);
  client->nextSequence = s.firstSequence;
  client->lastReportUs = INT64_MIN;
  LossMeter_Init(&client->loss);
  return true;
}

void DeliveryClient_Free(DeliveryClient* client) {
  for (HeldSnapshot& held : client->ring) {
    HeldSnapshot_Free(&held);
  }
  Reassembly_Free(&client->reassembly);
  client->newestSlot = -1;
}

DeliveryClient* DeliveryClient_Create(const DeliveryClientSettings* settings) {
  DeliveryClient* client = delivery_internal::Allocate<DeliveryClient>(1);
  if (client != nullptr && !DeliveryClient_Init(client, settings)) {
    std::free(client);
    return nullptr;
  }
  return client;
}

void DeliveryClient_Destroy(DeliveryClient* client) {
  if (client != nullptr) {
    DeliveryClient_Free(client);
    std::free(client);
  }
}

int32_t DeliveryClient_Receive(DeliveryClient* client, DeliveryWorkspace* workspace, int64_t nowUs,
                               const uint8_t* bytes, int32_t size) {
  DeliveryClientStats& stats = client->stats;
  DatagramHeader header;
  UpdateFragmentHeader fragment;
  const uint8_t* payload = nullptr;
  int32_t payloadSize = 0;
  int32_t slotIndex = -1;
  int32_t result = Datagram_ReadHeader(bytes, size, &client->limits, &header);
  if (result == DELIVERY_ACCEPTED && header.kind != DATAGRAM_UPDATE) {
    result = DROP_KIND;
  }
  if (result == DELIVERY_ACCEPTED) {
    result = Datagram_ReadUpdateFragment(bytes, size, &client->limits, &fragment, &payload,
                                         &payloadSize);
  }
  if (result == DELIVERY_ACCEPTED) {
    result = SequenceWindow_Check(&client->received, header.sequence);
    // It arrived, whether or not it is of use: the loss meter counts it, and the acks name it
    // (the server's rate control would take one dropped here for one the link lost).
    if (result == DELIVERY_ACCEPTED) {
      LossMeter_Arrived(&client->loss, header.sequence);
      if (!client->received.any || Sequence_IsNewer(header.sequence, client->received.newest)) {
        client->newestArrivalUs = nowUs;
      }
      SequenceWindow_Record(&client->received, header.sequence);
    }
  }
  if (result == DELIVERY_ACCEPTED && WholeEntry(client, fragment) >= 0) {
    result = DROP_ALREADY_WHOLE;
  }
  if (result == DELIVERY_ACCEPTED) {
    result = Reassembly_Offer(&client->reassembly, &fragment, payload, payloadSize,
                              NewestTick(client), nowUs, &slotIndex);
  }
  if (result == DROP_DUPLICATE_FRAGMENT) {
    CountSpurious(client, fragment);
  }
  if (result != DELIVERY_ACCEPTED) {
    ++stats.drops[result];
    return result;
  }
  // Accepted: the datagram counts.
  if (const int64_t sentUs = SendHistory_Ack(&client->sent, header.ack, header.ackBits);
      sentUs >= 0) {
    RttEstimate_Add(&client->rtt, nowUs - sentUs);
  }
  ++stats.datagramsReceived;
  stats.bytesReceived += size;
  ++stats.fragmentsReceived;
  ReassemblySlot& slot = client->reassembly.slots[slotIndex];
  if (IsFull(fragment)) {
    ++client->slicesSinceReport;
  } else if (const int32_t full = FullSlotOf(client, fragment.baseline); full >= 0) {
    ReassemblySlot& target = client->reassembly.slots[full];
    target.aheadUs = nowUs < target.aheadUs ? nowUs : target.aheadUs;
  }
  if (ReassemblySlot_IsWhole(&slot)) {
    stats.fragmentsRebuilt += slot.rebuilt;
    TakeWholeUpdate(client, workspace, slotIndex);
  }
  return DELIVERY_ACCEPTED;
}

void DeliveryClient_Expire(DeliveryClient* client, int64_t nowUs) {
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    const ReassemblySlot& slot = client->reassembly.slots[i];
    // A full update is given up only when its slices stopped coming while the link still
    // brought others: one paced to a narrow link takes as long as the link needs, and a link
    // that brought nothing, or a caller that took what came late, gives up none (the server
    // goes on with the transfer where it was, and sends no slice that was acknowledged again).
    const int64_t quietUs = IsFull(slot.update)
                                ? std::min(nowUs, client->newestArrivalUs) - slot.lastUs
                                : nowUs - slot.firstUs;
    if (slot.used && quietUs >= client->settings.abandonUs) {
      Reassembly_Release(&client->reassembly, i, true);
    }
  }
  client->stats.updatesAbandoned = client->reassembly.abandoned;
}

int64_t DeliveryClient_NextWakeUs(const DeliveryClient* client) {
  if (client->lastReportUs == INT64_MIN) {
    return INT64_MIN;  // at once: the first report announces the client
  }
  int64_t wake = client->lastReportUs + client->settings.reportIntervalUs;
  if (client->received.any) {
    const int64_t quietUs = client->lastReportUs - client->newestArrivalUs;
    if (quietUs > client->settings.silenceUs && quietUs <= CLIENT_SILENT_REPORTS_US) {
      wake = std::min(wake, client->lastReportUs + client->settings.silentReportUs);
    }
  }
  const int64_t soonest = client->lastReportUs + client->settings.reportGapUs;
  if (client->heldChanged || SliceAckDue(client) || client->namesLostAgain) {
    wake = soonest;
  }
  const int64_t window = ReorderWindowUs(client);
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    const ReassemblySlot& slot = client->reassembly.slots[i];
    int64_t due = NackDueUs(client, slot);
    const int64_t loss = LossDueUs(client, slot, window);
    due = loss < due ? loss : due;
    if (due < wake) {
      wake = due < soonest ? soonest : due;
    }
  }
  return wake;
}

int32_t DeliveryClient_NextDatagram(DeliveryClient* client, int64_t nowUs, uint8_t* out,
                                    int32_t capacity) {
  if (nowUs < DeliveryClient_NextWakeUs(client)) {
    return 0;
  }
  if (capacity > client->settings.maxDatagramBytes) {
    capacity = client->settings.maxDatagramBytes;
  }
  ReportBody report{};
  report.clientId = client->settings.clientId;
  const uint32_t newest = NewestTick(client);
  report.newest = newest;
  report.loss = LossMeter_Loss(&client->loss);
  report.lossRun = LossMeter_Run(&client->loss);
  if (newest != DELIVERY_NO_TICK) {
    for (int32_t i = 0; i < client->ringInUse; ++i) {
      const uint32_t tick = client->ring[i].tick;
      if (tick != DELIVERY_NO_TICK && tick < newest && newest - tick <= REPORT_HELD_BITS) {
        report.heldBits |= 1u << (newest - 1 - tick);
      }
    }
  }
  const int64_t delay = (nowUs - client->newestArrivalUs) / REPORT_ACK_DELAY_UNIT_US;
  report.ackDelay = static_cast<uint16_t>(!client->received.any ? 0
                                          : delay > 0xffff      ? 0xffff
                                                                : delay);
  // Blocks: the slices of full updates first (the server resends what they lack), then the
  // updates due to be asked for, newest first.
  int32_t room = capacity - REPORT_HEADER_BYTES;
  auto addBlock = [&](ReassemblySlot& slot) {
    if (report.blockCount == REPORT_MAX_BLOCKS || room < BLOCK_HEADER_BYTES + 1) {
      return false;
    }
    const int32_t maxBits = (room - BLOCK_HEADER_BYTES) * 8;
    if (!ReassemblySlot_Block(&slot, maxBits, &report.blocks[report.blockCount])) {
      return false;
    }
    room -= BLOCK_HEADER_BYTES + (report.blocks[report.blockCount].bitCount + 7) / 8;
    ++report.blockCount;
    return true;
  };
  // A report that names lost slices does so for every full update in it: each block then ends
  // where what is missing below is lost (the slices that came since are acknowledged in the
  // next report).
  const int64_t window = ReorderWindowUs(client);
  bool newLoss = false;
  bool assembling = false;
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    newLoss = newLoss || LossDueUs(client, client->reassembly.slots[i], window) <= nowUs;
    assembling = assembling || IsAssemblingFull(client->reassembly.slots[i]);
  }
  const bool namesLost = newLoss || (client->namesLostAgain && assembling);
  report.flags = namesLost ? REPORT_FLAG_SLICES_LOST : 0;
  for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
    ReassemblySlot& slot = client->reassembly.slots[i];
    if (!slot.used || !IsFull(slot.update) || report.blockCount == REPORT_MAX_BLOCKS ||
        room < BLOCK_HEADER_BYTES + 1) {
      continue;
    }
    const int32_t count = slot.update.fragmentCount;
    // Every missing slice, when they are all lost (now, or when a report named them all and
    // nothing new came since).
    const bool all =
        namesLost && (AllLostUs(slot, window) <= nowUs || slot.allNamedUs == slot.freshUs);
    int32_t last = count - 1;
    if (namesLost && !all) {
      last = ReassemblySlot_HighestBy(&slot, nowUs - window);
      if (last < slot.firstMissing) {
        continue;  // nothing missing that it could name
      }
    }
    FragmentBlock& block = report.blocks[report.blockCount];
    if (!ReassemblySlot_BlockThrough(&slot, (room - BLOCK_HEADER_BYTES) * 8, last, &block)) {
      continue;
    }
    room -= BLOCK_HEADER_BYTES + (block.bitCount + 7) / 8;
    ++report.blockCount;
    ++client->stats.ackBlocks;
    if (namesLost) {
      int32_t acked = block.first - 1;
      for (int32_t b = 0; b < block.bitCount; ++b) {
        acked = FragmentBlock_Has(&block, b) ? block.first + b : acked;
      }
      ReassemblySlot_MarkReported(&slot, acked);
      if (all) {
        slot.allNamedUs = slot.freshUs;
      }
    }
  }
  client->stats.lossReports += namesLost ? 1 : 0;
  client->namesLostAgain = newLoss;
  for (;;) {
    int32_t pick = -1;
    for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
      const ReassemblySlot& slot = client->reassembly.slots[i];
      if (NackDueUs(client, slot) <= nowUs &&
          (pick < 0 || slot.update.tick > client->reassembly.slots[pick].update.tick)) {
        pick = i;
      }
    }
    if (pick < 0) {
      break;
    }
    ReassemblySlot& slot = client->reassembly.slots[pick];
    if (!addBlock(slot)) {
      break;
    }
    slot.nackedUs = nowUs;
    ++slot.nacks;
    ++client->stats.nackBlocks;
  }
  DatagramHeader header{DATAGRAM_REPORT, client->nextSequence, 0, 0};
  SequenceWindow_Acks(&client->received, &header.ack, &header.ackBits);
  const int32_t size = Datagram_WriteReport(out, capacity, &header, &report);
  if (size == 0) {
    return 0;
  }
  SendHistory_Record(&client->sent, client->nextSequence, nowUs);
  ++client->nextSequence;
  client->lastReportUs = nowUs;
  client->heldChanged = false;
  client->slicesSinceReport = 0;
  ++client->stats.reportsSent;
  ++client->stats.datagramsSent;
  client->stats.bytesSent += size;
  return size;
}

const HeldSnapshot* DeliveryClient_Newest(const DeliveryClient* client) {
  return client->newestSlot >= 0 ? &client->ring[client->newestSlot] : nullptr;
}

uint32_t DeliveryClient_NewestTick(const DeliveryClient* client) {
  return NewestTick(client);
}

const DeliveryClientStats* DeliveryClient_Stats(const DeliveryClient* client) {
  return &client->stats;
}

const DatagramLimits* DeliveryClient_Limits(const DeliveryClient* client) {
  return &client->limits;
}

void DeliveryClient_Figures(const DeliveryClient* client, DeliveryClientFigures* figures) {
  *figures = DeliveryClientFigures{};
  figures->ringInUse = client->ringInUse;
  figures->appliedCount = client->appliedCount;
  figures->rttMeasured = client->rtt.samples > 0;
  figures->smoothedRttUs = figures->rttMeasured ? client->rtt.smoothedUs : 0;
}

const HeldSnapshot* DeliveryClient_Held(const DeliveryClient* client, int32_t i) {
  return i >= 0 && i < client->ringInUse ? &client->ring[i] : nullptr;
}

bool DeliveryClient_RecentWhole(const DeliveryClient* client, int32_t back, uint32_t* tick,
                                uint32_t* baseline) {
  const int32_t slot = Ring_At(client->whole, client->whole.count - 1 - back);
  if (back < 0 || slot < 0) {
    return false;
  }
  *tick = client->wholeTicks[slot];
  *baseline = client->wholeBaselines[slot];
  return true;
}
