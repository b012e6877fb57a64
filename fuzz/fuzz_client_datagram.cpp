// Feeds arbitrary datagrams to a client endpoint that holds a snapshot and is assembling
// updates (see delivery_fuzz.h for the input), and checks what a datagram may change:
//
//   - a datagram the client drops changes nothing it holds: its newest snapshot, its receive
//     window, its reassembly slots and its applied count stay as they were;
//   - whatever it takes, the reassembly stays within its counts, and a snapshot it takes
//     hashes as the server's of that tick.
//
// Built only on the lenient build (the fuzz preset).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/delivery_fuzz.h"

namespace {

delivery_fuzz::Session* session = nullptr;
DeliveryClient* client = nullptr;

// The client as Init left it. Every run starts from a copy of it without allocating anything:
// the client record is copied back and its reassembly cleared. The snapshots and fragment bytes
// the client owns keep what an earlier run left in them, which no later run can see: a snapshot
// is reached only through the ring's ticks and counts, a fragment's bytes only through its
// arrival bit, and both come back as Init left them.
DeliveryClient* pristine = nullptr;

void RestoreClient() {
  *client = *pristine;
  Reassembly_Clear(&client->reassembly);
}

struct Held {
  uint32_t newest;
  int64_t applied;
  SequenceWindow window;
  int32_t used[8];
  int32_t received[8];
};

Held Observe(const DeliveryClient& c) {
  Held held{};
  held.newest = DeliveryClient_NewestTick(&c);
  held.applied = c.appliedCount;
  held.window = c.received;
  for (int32_t i = 0; i < c.reassembly.slotCount && i < 8; ++i) {
    held.used[i] = c.reassembly.slots[i].used;
    held.received[i] = c.reassembly.slots[i].received;
  }
  return held;
}

bool Same(const Held& a, const Held& b) {
  return a.newest == b.newest && a.applied == b.applied &&
         std::memcmp(&a.window, &b.window, sizeof a.window) == 0 &&
         std::memcmp(a.used, b.used, sizeof a.used) == 0 &&
         std::memcmp(a.received, b.received, sizeof a.received) == 0;
}

// What a dropped datagram may change: nothing, or only the acks, which name every new datagram
// that reads sound even when it is of no use (an update already whole, or older than the newest
// held), so that the server does not take it for lost.
bool DropChangedOnlyItsAck(const Held& before, const Held& after, const uint8_t* bytes,
                           size_t size) {
  if (Same(before, after)) {
    return true;
  }
  if (size < static_cast<size_t>(DATAGRAM_AT_SEQUENCE) + 2) {
    return false;
  }
  Held acked = before;
  const auto sequence =
      static_cast<uint16_t>(bytes[DATAGRAM_AT_SEQUENCE] | (bytes[DATAGRAM_AT_SEQUENCE + 1] << 8));
  SequenceWindow_Record(&acked.window, sequence);
  return Same(acked, after);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session = new delivery_fuzz::Session;
  if (!session->Start(6)) {
    std::abort();
  }
  // Seeds: the fragments of the last tick's update (written against the tick before, which
  // every input's client holds) and the first slices of the full update.
  std::vector<delivery_fuzz::Datagram> seeds;
  for (const delivery_fuzz::Datagram& datagram : session->down) {
    const uint32_t tick =
        datagram.bytes[UPDATE_AT_TICK] | (datagram.bytes[UPDATE_AT_TICK + 1] << 8);
    if (tick == session->tick - 1 || (tick == 0 && seeds.size() < 3)) {
      seeds.push_back(datagram);
    }
  }
  if (delivery_fuzz::WriteSeedsIfAsked(seeds, false)) {
    std::exit(0);
  }
  client = new DeliveryClient;
  const DeliveryClientSettings settings = delivery_fuzz::ClientSettings();
  if (!DeliveryClient_Init(client, &settings)) {
    std::abort();
  }
  pristine = new DeliveryClient(*client);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A client that holds the session's second-to-last tick, as if it had rebuilt it.
  RestoreClient();
  const HeldSnapshot* reference = DeliveryServer_FindReference(&session->server, session->tick - 2);
  if (reference == nullptr || !HeldSnapshot_Copy(&client->ring[0], reference)) {
    std::abort();
  }
  client->newestSlot = 0;
  int64_t nowUs = session->nowUs;
  for (const delivery_fuzz::Datagram& record : delivery_fuzz::ReadRecords(data, size, false)) {
    const Held before = Observe(*client);
    const int32_t result =
        DeliveryClient_Receive(client, &session->workspace, nowUs, record.bytes.data(),
                               static_cast<int32_t>(record.bytes.size()));
    if (result != DELIVERY_ACCEPTED &&
        !DropChangedOnlyItsAck(before, Observe(*client), record.bytes.data(),
                               record.bytes.size())) {
      std::abort();  // a dropped datagram changed what the client holds
    }
    for (int32_t i = 0; i < client->reassembly.slotCount; ++i) {
      const ReassemblySlot& slot = client->reassembly.slots[i];
      if (slot.used &&
          (slot.dataPresent > slot.update.fragmentCount || slot.received > slot.total)) {
        std::abort();
      }
    }
    if (client->appliedCount != before.applied) {
      const HeldSnapshot* held = DeliveryClient_Newest(client);
      const HeldSnapshot* server = DeliveryServer_FindReference(&session->server, held->tick);
      if (server != nullptr && !HeldSnapshot_Equal(held, server, nullptr, 0)) {
        std::abort();  // taken, yet not the server's snapshot
      }
    }
    uint8_t out[DATAGRAM_MAX_BYTES];
    while (DeliveryClient_NextDatagram(client, nowUs, out, sizeof out) > 0) {
    }
    nowUs += 1000;
  }
  return 0;
}
