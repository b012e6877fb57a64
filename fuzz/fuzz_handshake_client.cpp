// Feeds arbitrary datagrams to the client's side of the connection handshake, in each of its
// states, and checks what a datagram may do:
//
//   - one the client drops changes nothing but its drop count;
//   - one it takes moves it only along the handshake (requesting -> responding -> connected ->
//     closed) and never changes its nonce;
//   - every datagram it sends afterwards reads back as a valid handshake datagram of its nonce,
//     or is a sealed disconnect, no larger than HANDSHAKE_MAX_BYTES.
//
// The states come from a real handshake with a gate, made once: the welcome is signed and the
// session keyed. An input is one byte choosing the state to start from (its low two bits:
// requesting, responding, connected, connected and leaving), then a run of records: u8 flags
// (bit 0: write the checksum again; bit 1: half a second passes first; bit 2: seal the datagram
// with the server's keys of the session first), u16 length, then that many bytes (fewer when the
// input ends). Sealed kinds go to HandshakeClient_Open, the others to HandshakeClient_Receive. With
// SKELVIN_FUZZ_SEEDS=<folder> in the environment the target writes its seeds there and exits;
// fuzz/corpus/fuzz_handshake_client/ holds them.
//
// Built only on the lenient build (the fuzz preset).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server_internal.h>
#include "fuzz/datagram_records.h"

namespace {

constexpr uint64_t kNonce = 0x5E55;
constexpr uint16_t kClientId = 0;  // the gate's first slot
constexpr int64_t kStartUs = 100'000'000;
constexpr PeerAddress kClient = PeerAddress_V4(0x7F000001u, 40000);

// The client in each state, and the server's sender of the session, from one real handshake.
HandshakeClient states[4];
SealSender toClient{};

HandshakeDatagram Datagram(uint8_t kind) {
  HandshakeDatagram datagram{};
  datagram.kind = kind;
  datagram.nonce = kNonce;
  datagram.window = 7;
  for (int32_t i = 0; i < HANDSHAKE_COOKIE_BYTES; ++i) {
    datagram.cookie[i] = static_cast<uint8_t>(0xA0 + i);
  }
  datagram.clientId = kClientId;
  return datagram;
}

std::vector<uint8_t> Bytes(const HandshakeDatagram& datagram) {
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
  const int32_t size = Handshake_Write(bytes, sizeof bytes, &datagram);
  if (size <= 0) {
    std::abort();
  }
  return {bytes, bytes + size};
}

// One handshake with a gate in front of a server: the client's states on the way.
void Handshake() {
  static NetSnapshot bank[2];
  DeliveryServerSettings serverSettings;
  DeliveryServer_DefaultSettings(&serverSettings);
  serverSettings.maxClients = 1;
  serverSettings.pinnedTargets = 1;
  serverSettings.cacheBytes = 1 << 16;
  static DeliveryServer server{};
  static Gate gate{};
  GateSettings gateSettings;
  Gate_DefaultSettings(&gateSettings);
  gateSettings.maxClients = 1;
  GateKey key{};
  GateIdentity identity{};
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  HandshakeClient client{};
  if (!DeliveryServer_Init(&server, &serverSettings, bank, 2) || !GateKey_Generate(&key) ||
      !GateIdentity_Generate(&identity) ||
      !Gate_Init(&gate, &gateSettings, &key, &identity, &server) ||
      !HandshakeClient_Start(&client, &settings, kNonce, kStartUs)) {
    std::abort();
  }
  uint8_t bytes[DATAGRAM_MAX_BYTES];
  PeerAddress to{};
  int32_t slot = -1;
  for (int32_t trip = 0; trip < 2; ++trip) {
    states[trip] = client;
    const int32_t size = HandshakeClient_NextDatagram(&client, kStartUs, bytes, sizeof bytes);
    Gate_Receive(&gate, &server, kStartUs, kClient, bytes, size);
    const int32_t reply =
        Gate_NextDatagram(&gate, &server, kStartUs, &to, &slot, bytes, sizeof bytes);
    if (HandshakeClient_Receive(&client, kStartUs, bytes, reply) != HANDSHAKE_TAKEN) {
      std::abort();
    }
  }
  if (client.state != HANDSHAKE_CONNECTED || client.clientId != kClientId) {
    std::abort();
  }
  states[2] = client;
  HandshakeClient_Disconnect(&client, kStartUs);
  states[3] = client;
  toClient = gate.sessions[0].toClient;
}

// Everything a dropped datagram may not change: all but the drop counts.
bool SameBesidesDrops(const HandshakeClient& a, const HandshakeClient& b) {
  HandshakeClientStats x = a.stats;
  HandshakeClientStats y = b.stats;
  x.dropped = y.dropped = x.badSignatures = y.badSignatures = 0;
  x.wrongServer = y.wrongServer = x.notSealed = y.notSealed = 0;
  // A sealed datagram that opened and was then dropped (another nonce, a kind the client does
  // not take) has used up its counter: the replay window may move.
  const SealReceiver& r = a.fromServer;
  const SealReceiver& q = r.opened != b.fromServer.opened ? r : b.fromServer;
  return a.state == b.state && a.reason == b.reason && a.nonce == b.nonce && a.window == b.window &&
         std::memcmp(a.cookie, b.cookie, sizeof a.cookie) == 0 && a.clientId == b.clientId &&
         a.startUs == b.startUs && a.nextSendUs == b.nextSendUs && a.lastHeardUs == b.lastHeardUs &&
         a.disconnectsLeft == b.disconnectsLeft && a.keyed == b.keyed &&
         std::memcmp(&x, &y, sizeof x) == 0 && r.any == q.any && r.newest == q.newest &&
         r.opened == q.opened && std::memcmp(r.bits, q.bits, sizeof r.bits) == 0;
}

bool MovesForward(int32_t before, int32_t after) {
  return after == before || after == HANDSHAKE_CLOSED ||
         (before == HANDSHAKE_REQUESTING && after == HANDSHAKE_RESPONDING) ||
         (before == HANDSHAKE_RESPONDING && after == HANDSHAKE_CONNECTED);
}

// Everything the client wants to send now reads back as its own handshake datagram.
void CheckSends(HandshakeClient* client, int64_t nowUs) {
  uint8_t out[DATAGRAM_MAX_BYTES];
  for (int32_t sends = 0; sends < 8; ++sends) {
    const int32_t size = HandshakeClient_NextDatagram(client, nowUs, out, sizeof out);
    if (size == 0) {
      return;
    }
    if (Seal_IsSealedKind(out[DATAGRAM_AT_KIND])) {
      if (!client->keyed || size != DISCONNECT_BYTES + SEAL_OVERHEAD_BYTES ||
          out[DATAGRAM_AT_KIND] != (DATAGRAM_DISCONNECT | SEAL_KIND_FLAG)) {
        std::abort();
      }
      continue;
    }
    HandshakeDatagram read{};
    if (size > HANDSHAKE_MAX_BYTES || Handshake_Read(out, size, &read) != DELIVERY_ACCEPTED ||
        read.nonce != kNonce) {
      std::abort();
    }
  }
}

std::vector<uint8_t> Record(uint8_t flags, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> record;
  DatagramRecord_Append(record, {}, flags, bytes.data(), bytes.size());
  return record;
}

void WriteSeed(const std::string& folder, const std::string& name, uint8_t state,
               const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> input = {state};
  for (const std::vector<uint8_t>& record : records) {
    input.insert(input.end(), record.begin(), record.end());
  }
  DatagramRecord_WriteSeed(folder, name, input);
}

void WriteSeeds(const std::string& folder) {
  const auto challenge = Record(0, Bytes(Datagram(DATAGRAM_CHALLENGE)));
  const auto welcome = Record(0, Bytes(Datagram(DATAGRAM_WELCOME)));  // signed by no one
  const auto keepalive = Record(4, Bytes(Datagram(DATAGRAM_KEEPALIVE)));
  HandshakeDatagram disconnect = Datagram(DATAGRAM_DISCONNECT);
  disconnect.reason = HANDSHAKE_REASON_SERVER_CLOSED;
  const auto leave = Record(6, Bytes(disconnect));
  const auto clearLeave = Record(2, Bytes(disconnect));
  HandshakeDatagram stranger = Datagram(DATAGRAM_CHALLENGE);
  stranger.nonce = kNonce + 1;
  WriteSeed(folder, "connect", 0, {challenge, welcome});
  WriteSeed(folder, "replayed_challenge", 1, {challenge, challenge, welcome});
  WriteSeed(folder, "server_closes", 2, {keepalive, leave});
  WriteSeed(folder, "clear_close", 2, {clearLeave, keepalive});
  WriteSeed(folder, "another_nonce", 0, {Record(0, Bytes(stranger)), challenge});
  WriteSeed(folder, "leaving", 3, {welcome, leave});
  // A request sent back to the client: a kind it does not take.
  WriteSeed(folder, "wrong_kind", 0, {Record(0, Bytes(Datagram(DATAGRAM_CONNECT_REQUEST)))});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Handshake();
  if (const char* folder = std::getenv("SKELVIN_FUZZ_SEEDS"); folder != nullptr) {
    WriteSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  HandshakeClient client = states[data[0] & 3];
  SealSender server = toClient;
  int64_t nowUs = kStartUs;
  size_t at = 1;
  DatagramRecord record{};
  while (DatagramRecord_Next(data, size, 0, &at, &record)) {
    std::vector<uint8_t>& datagram = record.bytes;
    if ((record.flags & 2) != 0) {
      nowUs += 500'000;
    }
    if ((record.flags & 4) != 0) {
      std::vector<uint8_t> sealed(datagram.size() + SEAL_OVERHEAD_BYTES);
      const int32_t size =
          Seal_Datagram(&server, datagram.data(), static_cast<int32_t>(datagram.size()),
                        sealed.data(), static_cast<int32_t>(sealed.size()));
      if (size > 0) {
        datagram = sealed;
      }
    }
    const HandshakeClient before = client;
    const auto size = static_cast<int32_t>(datagram.size());
    int32_t outcome;
    if (size > DATAGRAM_AT_KIND && Seal_IsSealedKind(datagram[DATAGRAM_AT_KIND])) {
      uint8_t plain[DATAGRAM_MAX_BYTES];
      int32_t plainSize = 0;
      outcome = HandshakeClient_Open(&client, nowUs, datagram.data(), size, plain, sizeof plain,
                                     &plainSize);
      if (outcome == HANDSHAKE_OPENED && plainSize != size - SEAL_OVERHEAD_BYTES) {
        std::abort();
      }
    } else {
      outcome = HandshakeClient_Receive(&client, nowUs, datagram.data(), size);
    }
    if (outcome >= HANDSHAKE_DROP_MALFORMED && outcome != HANDSHAKE_OPENED) {
      if (!SameBesidesDrops(before, client)) {
        std::abort();
      }
    } else if (client.nonce != before.nonce || !MovesForward(before.state, client.state)) {
      std::abort();
    }
    CheckSends(&client, nowUs);
  }
  return 0;
}
