// Feeds arbitrary datagrams to the client's side of the connection handshake, in each of its
// states, and checks what a datagram may do:
//
//   - one the client drops changes nothing but its drop count;
//   - one it takes moves it only along the handshake (requesting -> responding -> connected ->
//     closed) and never changes its nonce;
//   - every datagram it sends afterwards reads back as a valid handshake datagram of its nonce,
//     no larger than HANDSHAKE_MAX_BYTES.
//
// An input is one byte choosing the state to start from (its low two bits: requesting,
// responding, connected, connected and leaving), then a run of records: u8 flags (bit 0: seal
// the datagram again with a fresh checksum; bit 1: half a second passes first), u16 length,
// then that many bytes (fewer when the input ends). With SKELVIN_FUZZ_SEEDS=<folder> in the
// environment the target writes its seeds there and exits; fuzz/corpus/fuzz_handshake_client/
// holds them.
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
#include "fuzz/datagram_records.h"

namespace {

constexpr uint64_t kNonce = 0x5E55;
constexpr uint16_t kClientId = 3;
constexpr int64_t kStartUs = 100'000'000;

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

void Take(HandshakeClient* client, int64_t nowUs, const HandshakeDatagram& datagram) {
  const std::vector<uint8_t> bytes = Bytes(datagram);
  if (HandshakeClient_Receive(client, nowUs, bytes.data(), static_cast<int32_t>(bytes.size())) !=
      HANDSHAKE_TAKEN) {
    std::abort();
  }
}

// A client in the state that `choice` names, at kStartUs.
HandshakeClient Start(uint8_t choice) {
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  HandshakeClient client{};
  if (!HandshakeClient_Start(&client, &settings, kNonce, kStartUs)) {
    std::abort();
  }
  const int32_t state = choice & 3;
  if (state >= 1) {
    Take(&client, kStartUs, Datagram(DATAGRAM_CHALLENGE));
  }
  if (state >= 2) {
    Take(&client, kStartUs, Datagram(DATAGRAM_KEEPALIVE));
  }
  if (state == 3) {
    HandshakeClient_Disconnect(&client, kStartUs);
  }
  return client;
}

// Everything a dropped datagram may not change: all but the drop count.
bool SameBesidesDrops(const HandshakeClient& a, const HandshakeClient& b) {
  HandshakeClientStats x = a.stats;
  HandshakeClientStats y = b.stats;
  x.dropped = y.dropped = 0;
  return a.state == b.state && a.reason == b.reason && a.nonce == b.nonce && a.window == b.window &&
         std::memcmp(a.cookie, b.cookie, sizeof a.cookie) == 0 && a.clientId == b.clientId &&
         a.startUs == b.startUs && a.nextSendUs == b.nextSendUs && a.lastHeardUs == b.lastHeardUs &&
         a.disconnectsLeft == b.disconnectsLeft && std::memcmp(&x, &y, sizeof x) == 0;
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
  const auto welcome = Record(0, Bytes(Datagram(DATAGRAM_KEEPALIVE)));
  HandshakeDatagram disconnect = Datagram(DATAGRAM_DISCONNECT);
  disconnect.reason = HANDSHAKE_REASON_SERVER_CLOSED;
  const auto leave = Record(2, Bytes(disconnect));
  HandshakeDatagram stranger = Datagram(DATAGRAM_CHALLENGE);
  stranger.nonce = kNonce + 1;
  WriteSeed(folder, "connect", 0, {challenge, welcome});
  WriteSeed(folder, "replayed_challenge", 1, {challenge, challenge, welcome});
  WriteSeed(folder, "server_closes", 2, {welcome, leave});
  WriteSeed(folder, "another_nonce", 0, {Record(0, Bytes(stranger)), challenge});
  WriteSeed(folder, "leaving", 3, {welcome, leave});
  // A request sent back to the client: a kind it does not take.
  WriteSeed(folder, "wrong_kind", 0, {Record(0, Bytes(Datagram(DATAGRAM_CONNECT_REQUEST)))});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  HandshakeClient client = Start(data[0]);
  int64_t nowUs = kStartUs;
  size_t at = 1;
  DatagramRecord record{};
  while (DatagramRecord_Next(data, size, 0, &at, &record)) {
    const std::vector<uint8_t>& datagram = record.bytes;
    if ((record.flags & 2) != 0) {
      nowUs += 500'000;
    }
    const HandshakeClient before = client;
    const int32_t outcome = HandshakeClient_Receive(&client, nowUs, datagram.data(),
                                                    static_cast<int32_t>(datagram.size()));
    if (outcome >= HANDSHAKE_DROP_MALFORMED) {
      if (client.stats.dropped != before.stats.dropped + 1 || !SameBesidesDrops(before, client)) {
        std::abort();
      }
    } else if (client.nonce != before.nonce || !MovesForward(before.state, client.state)) {
      std::abort();
    }
    CheckSends(&client, nowUs);
  }
  return 0;
}
