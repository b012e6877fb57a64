// Feeds arbitrary datagrams from a few addresses to the handshake gate in front of a server that
// has one open session, and checks what a datagram may do:
//
//   - one the gate drops changes no session and nothing the server holds for the open one;
//   - no reply to an address without a session is larger than the datagram it answers, and no
//     update ever goes to one;
//   - every handshake datagram the gate sends reads back as valid.
//
// An input is a run of records: u8 source (its low two bits: 0 the session's address, 1 and 2
// two ports of another address, 3 a third address), u8 flags (bit 0: write the datagram's
// checksum again; bit 1: a second passes first; bit 2: seal it with the keys of the session's
// client, as that client would), u16 length, then that many bytes (fewer when the input ends);
// when time passes the server also plans and queues. The session is opened by a real client's
// handshake, so its keys are new for every input. With
// SKELVIN_FUZZ_SEEDS=<folder> in the environment the target writes its seeds there and exits;
// fuzz/corpus/fuzz_gate/ holds them.
//
// Built only on the lenient build (the fuzz preset).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server_internal.h>
#include <skelvin/world/world.h>
#include "fuzz/datagram_records.h"

namespace {

constexpr int32_t kBank = 2;
constexpr PeerAddress kSources[4] = {
    PeerAddress_V4(0x7F000001u, 40000),
    PeerAddress_V4(0x7F000002u, 50000),
    PeerAddress_V4(0x7F000002u, 50001),
    {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 60000}};

NetSnapshot* bank = nullptr;
DeliveryServer server{};
Gate gate{};
HandshakeClient client{};
int64_t nowUs = 0;
int32_t sessionSlot = -1;

GateSettings Settings() {
  GateSettings settings;
  Gate_DefaultSettings(&settings);
  settings.maxClients = 2;
  settings.attemptLimit = 8;
  settings.attemptTable = 8;
  settings.retiredTable = 4;
  settings.outbox = 8;
  settings.cookieWindowUs = 2'000'000;
  settings.idleTimeoutUs = 3'000'000;
  return settings;
}

GateKey Key() {
  GateKey key{};
  for (int32_t i = 0; i < GATE_KEY_BYTES; ++i) {
    key.bytes[i] = static_cast<uint8_t>(3 * i + 1);
  }
  return key;
}

int32_t Write(const HandshakeDatagram& datagram, uint8_t* out) {
  return Handshake_Write(out, HANDSHAKE_MAX_BYTES, &datagram);
}

GateIdentity Identity() {
  GateIdentity identity{};
  const GateKey seed = Key();
  if (!GateIdentity_FromSeed(&seed, &identity)) {
    std::abort();
  }
  return identity;
}

// A key-exchange public key as a client sends it, the same for the whole run.
const uint8_t* ExchangeKey() {
  static const HandshakeClient keyed = [] {
    HandshakeClient c{};
    HandshakeClientSettings settings;
    HandshakeClient_DefaultSettings(&settings);
    if (!HandshakeClient_Start(&c, &settings, 1, 0)) {
      std::abort();
    }
    return c;
  }();
  return keyed.kxPublic;
}

HandshakeDatagram ResponseFor(PeerAddress address, uint64_t nonce) {
  HandshakeDatagram response{};
  response.kind = DATAGRAM_CHALLENGE_RESPONSE;
  response.nonce = nonce;
  response.window = Gate_Window(&gate, nowUs);
  std::memcpy(response.publicKey, ExchangeKey(), HANDSHAKE_KEY_BYTES);
  Gate_MakeCookie(&gate, address, nonce, response.publicKey, response.window, response.cookie);
  return response;
}

// Hands the gate's replies to the session's client (source 0), drops the rest.
void DrainAll() {
  uint8_t out[DATAGRAM_MAX_BYTES];
  PeerAddress to{};
  int32_t slot = -1;
  while (const int32_t size =
             Gate_NextDatagram(&gate, &server, nowUs, &to, &slot, out, sizeof out)) {
    if (to == kSources[0] && slot < 0) {
      HandshakeClient_Receive(&client, nowUs, out, size);
    }
  }
}

// The client's next handshake datagram, to the gate from source 0.
int32_t ClientSends() {
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
  const int32_t size = HandshakeClient_NextDatagram(&client, nowUs, bytes, sizeof bytes);
  return Gate_Receive(&gate, &server, nowUs, kSources[0], bytes, size);
}

// A fresh gate and server with one session open at source 0.
void Reset() {
  Gate_Free(&gate);
  for (int32_t c = 0; c < server.settings.maxClients; ++c) {
    DeliveryServer_RemoveClient(&server, c);
  }
  nowUs = 100'000'000;
  const GateSettings settings = Settings();
  const GateKey key = Key();
  const GateIdentity identity = Identity();
  HandshakeClientSettings clientSettings;
  HandshakeClient_DefaultSettings(&clientSettings);
  if (!Gate_Init(&gate, &settings, &key, &identity, &server) ||
      !HandshakeClient_Start(&client, &clientSettings, 0x5E55, nowUs) ||
      ClientSends() != GATE_CHALLENGED) {
    std::abort();
  }
  DrainAll();
  if (ClientSends() != GATE_CONNECTED) {
    std::abort();
  }
  DrainAll();
  sessionSlot = Gate_FindSession(&gate, kSources[0]);
  if (client.state != HANDSHAKE_CONNECTED || sessionSlot < 0) {
    std::abort();
  }
}

struct Observed {
  GateSession sessions[2];
  int32_t sessionCount;
  bool connected;
  SequenceWindow window;
  bool reported;
  uint32_t newest;
  int64_t lastHeardUs;
};

Observed Observe() {
  Observed o{};
  std::memcpy(o.sessions, gate.sessions, sizeof o.sessions);
  for (GateSession& session : o.sessions) {  // what a drop may change: its count
    std::memset(session.fromClient.dropped, 0, sizeof session.fromClient.dropped);
    session.fromClient.failures = 0;
  }
  o.sessionCount = gate.sessionCount;
  const ServerClient& c = server.clients[sessionSlot];
  o.connected = c.connected;
  o.window = c.received;
  o.reported = c.reported;
  o.newest = c.newest;
  o.lastHeardUs = c.lastHeardUs;
  return o;
}

// A sealed datagram that opened and was then dropped (a keepalive of another nonce, a report the
// server refused) has used up its counter: the replay window may move, nothing else.
bool Same(Observed a, Observed b) {
  for (int32_t i = 0; i < 2; ++i) {
    if (a.sessions[i].fromClient.opened != b.sessions[i].fromClient.opened) {
      a.sessions[i].fromClient = b.sessions[i].fromClient;
    }
  }
  return std::memcmp(a.sessions, b.sessions, sizeof a.sessions) == 0 &&
         a.sessionCount == b.sessionCount && a.connected == b.connected &&
         std::memcmp(&a.window, &b.window, sizeof a.window) == 0 && a.reported == b.reported &&
         a.newest == b.newest && a.lastHeardUs == b.lastHeardUs;
}

void WriteSeed(const std::string& folder, const std::string& name,
               const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> input;
  for (const std::vector<uint8_t>& record : records) {
    input.insert(input.end(), record.begin(), record.end());
  }
  DatagramRecord_WriteSeed(folder, name, input);
}

std::vector<uint8_t> Record(uint8_t source, uint8_t flags, const uint8_t* bytes, int32_t size) {
  std::vector<uint8_t> record;
  DatagramRecord_Append(record, {source}, flags, bytes, static_cast<size_t>(size));
  return record;
}

void WriteSeeds(const std::string& folder) {
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
  HandshakeDatagram request{};
  request.kind = DATAGRAM_CONNECT_REQUEST;
  request.nonce = 77;
  std::memcpy(request.publicKey, ExchangeKey(), HANDSHAKE_KEY_BYTES);
  const auto requestRecord = Record(1, 0, bytes, Write(request, bytes));
  const auto responseRecord = Record(1, 0, bytes, Write(ResponseFor(kSources[1], 77), bytes));
  const auto replayRecord = Record(0, 0, bytes, Write(ResponseFor(kSources[0], 0x5E55), bytes));
  HandshakeDatagram keepalive{};
  keepalive.kind = DATAGRAM_KEEPALIVE;
  keepalive.nonce = 0x5E55;
  keepalive.clientId = static_cast<uint16_t>(sessionSlot);
  const auto keepaliveRecord = Record(0, 4, bytes, Write(keepalive, bytes));
  HandshakeDatagram leave = keepalive;
  leave.kind = DATAGRAM_DISCONNECT;
  leave.reason = HANDSHAKE_REASON_CLIENT_LEFT;
  const auto leaveRecord = Record(0, 4, bytes, Write(leave, bytes));
  const auto clearLeaveRecord = Record(0, 0, bytes, Write(leave, bytes));
  // A report of the session's client, sealed by the target, then the same in the clear.
  DatagramHeader header{DATAGRAM_REPORT, 65'500, 0, 0};
  ReportBody report{};
  report.clientId = static_cast<uint16_t>(sessionSlot);
  report.newest = DELIVERY_NO_TICK;
  const int32_t reportSize = Datagram_WriteReport(bytes, sizeof bytes, &header, &report);
  const auto reportRecord = Record(0, 4, bytes, reportSize);
  const auto clearReportRecord = Record(0, 0, bytes, reportSize);
  const auto lateRecord = Record(1, 2, bytes, Write(ResponseFor(kSources[1], 77), bytes));
  WriteSeed(folder, "request", {requestRecord});
  WriteSeed(folder, "connect", {requestRecord, responseRecord});
  WriteSeed(folder, "replay", {replayRecord, replayRecord});
  WriteSeed(folder, "keepalive_leave", {keepaliveRecord, leaveRecord, replayRecord});
  WriteSeed(folder, "clear_leave", {clearLeaveRecord, keepaliveRecord});
  WriteSeed(folder, "report", {reportRecord, clearReportRecord, reportRecord});
  WriteSeed(folder, "late_response", {lateRecord});
  // A challenge response from a third address that is nothing but a sealed header.
  std::vector<uint8_t> garbage(20, 0);
  std::memcpy(garbage.data(), "SKVD", 4);
  garbage[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION;
  garbage[DATAGRAM_AT_KIND] = DATAGRAM_CHALLENGE_RESPONSE;
  WriteSeed(folder, "garbage",
            {Record(3, 1, garbage.data(), static_cast<int32_t>(garbage.size()))});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Game_ClearWorld();
  bank = static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot)));
  DeliveryServerSettings settings;
  DeliveryServer_DefaultSettings(&settings);
  settings.maxClients = 2;
  settings.pinnedTargets = 1;
  settings.cacheBytes = 1 << 16;
  if (bank == nullptr || !DeliveryServer_Init(&server, &settings, bank, kBank)) {
    std::abort();
  }
  DeliveryServer_Capture(&server, 0);
  gameSprites[0].statnum = 1;  // a field changes: an update of its own
  DeliveryServer_Capture(&server, 1);
  Reset();
  if (const char* folder = std::getenv("SKELVIN_FUZZ_SEEDS"); folder != nullptr) {
    WriteSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reset();
  size_t at = 0;
  DatagramRecord record{};
  while (DatagramRecord_Next(data, size, 1, &at, &record)) {
    const PeerAddress from = kSources[record.prefix[0] & 3];
    std::vector<uint8_t>& datagram = record.bytes;
    if ((record.flags & 4) != 0 && client.keyed) {
      std::vector<uint8_t> sealed(datagram.size() + SEAL_OVERHEAD_BYTES);
      const int32_t size =
          Seal_Datagram(&client.toServer, datagram.data(), static_cast<int32_t>(datagram.size()),
                        sealed.data(), static_cast<int32_t>(sealed.size()));
      if (size > 0) {
        datagram = sealed;
      }
    }
    if ((record.flags & 2) != 0) {
      nowUs += 1'000'000;
      Gate_Expire(&gate, &server, nowUs);
      // Updates for the open sessions (of the last capture: capturing is slow, and the gate
      // does not care what the updates hold).
      DeliveryServer_Plan(&server, nowUs);
      for (int32_t j = 0; j < server.jobCount; ++j) {
        DeliveryServer_Encode(&server, j);
      }
      DeliveryServer_Queue(&server, nowUs);
    }
    const bool hadSession = Gate_FindSession(&gate, from) >= 0;
    const Observed before = Observe();
    const auto bytes = static_cast<int32_t>(datagram.size());
    const int32_t outcome = Gate_Receive(&gate, &server, nowUs, from, datagram.data(), bytes);
    if (outcome >= GATE_DROP_MALFORMED && !Same(before, Observe())) {
      std::abort();  // a dropped datagram changed a session
    }
    uint8_t out[DATAGRAM_MAX_BYTES];
    PeerAddress to{};
    int32_t slot = -1;
    while (const int32_t sent =
               Gate_NextDatagram(&gate, &server, nowUs, &to, &slot, out, sizeof out)) {
      const bool verified = Gate_FindSession(&gate, to) >= 0 || (to == from && hadSession);
      if (slot >= 0 && !verified) {
        std::abort();  // an update to an address without a session
      }
      if (slot < 0 && Seal_IsSealedKind(out[DATAGRAM_AT_KIND])) {
        // A disconnect copy of a session, sealed with its keys.
        if (sent != DISCONNECT_BYTES + SEAL_OVERHEAD_BYTES ||
            out[DATAGRAM_AT_KIND] != (DATAGRAM_DISCONNECT | SEAL_KIND_FLAG)) {
          std::abort();
        }
      } else if (slot < 0) {
        HandshakeDatagram read{};
        if (Handshake_Read(out, sent, &read) != DELIVERY_ACCEPTED) {
          std::abort();
        }
        if (to == from && !hadSession && read.kind == DATAGRAM_CHALLENGE && sent > bytes) {
          std::abort();  // amplification
        }
      }
    }
  }
  return 0;
}
