// Feeds arbitrary datagrams, from either client slot or one not in use, to a server endpoint in
// the middle of a session (see delivery_fuzz.h for the input), and checks what a datagram may
// change:
//
//   - a datagram the server drops changes nothing it holds for that client: its receive window,
//     what the client last reported, its queue and its full-update state stay as they were;
//   - whatever it takes, every datagram the server then sends is one a client reads as valid.
//
// Built only on the lenient build (the fuzz preset).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/delivery_fuzz.h"

namespace {

delivery_fuzz::Session* session = nullptr;

struct Held {
  SequenceWindow window;
  bool reported;
  uint32_t newest, heldBits;
  int32_t queueCount;
  FullUpdateState full;
  int64_t lastHeardUs;
};

Held Observe(const ServerClient& c) {
  return {c.received, c.reported, c.newest, c.heldBits, c.queueRing.count, c.full, c.lastHeardUs};
}

bool Same(const Held& a, const Held& b) {
  return std::memcmp(&a.window, &b.window, sizeof a.window) == 0 && a.reported == b.reported &&
         a.newest == b.newest && a.heldBits == b.heldBits && a.queueCount == b.queueCount &&
         a.full == b.full && a.lastHeardUs == b.lastHeardUs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  session = new delivery_fuzz::Session;
  if (!session->Start(6)) {
    std::abort();
  }
  if (delivery_fuzz::WriteSeedsIfAsked(session->up, true)) {
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DeliveryServer* server = &session->server;
  // Both slots start afresh for every input.
  for (int32_t slot = 0; slot < 2; ++slot) {
    DeliveryServer_RemoveClient(server, slot);
    if (DeliveryServer_AddClient(server, session->nowUs) != slot) {
      std::abort();
    }
  }
  const DatagramLimits limits{delivery_fuzz::kDatagramBytes, delivery_fuzz::kMaxUpdateBytes,
                              DELIVERY_MAX_FRAGMENTS};
  int64_t nowUs = session->nowUs;
  for (const delivery_fuzz::Datagram& record : delivery_fuzz::ReadRecords(data, size, true)) {
    const int32_t slot = record.slot < 2 ? record.slot : 0;
    const Held before = Observe(server->clients[slot]);
    const int32_t result = DeliveryServer_Receive(server, nowUs, record.slot, record.bytes.data(),
                                                  static_cast<int32_t>(record.bytes.size()));
    if (result != DELIVERY_ACCEPTED && !Same(before, Observe(server->clients[slot]))) {
      std::abort();  // a dropped datagram changed what the server holds
    }
    // What it sends in answer (resends asked for) must read back as valid datagrams.
    uint8_t out[DATAGRAM_MAX_BYTES];
    int32_t to = -1;
    while (const int32_t sent = DeliveryServer_NextDatagram(server, nowUs, &to, out, sizeof out)) {
      DatagramHeader header;
      UpdateFragmentHeader fragment;
      const uint8_t* payload = nullptr;
      int32_t payloadSize = 0;
      if (Datagram_ReadHeader(out, sent, &limits, &header) != DELIVERY_ACCEPTED ||
          Datagram_ReadUpdateFragment(out, sent, &limits, &fragment, &payload, &payloadSize) !=
              DELIVERY_ACCEPTED) {
        std::abort();
      }
    }
    nowUs += 1000;
  }
  return 0;
}
