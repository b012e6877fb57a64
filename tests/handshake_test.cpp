#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <skelvin/delivery/client.h>
#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server.h>
#include "support/delivery_world.h"
#include "tools/netsim/udp.h"

// The connection handshake: its datagrams, the server's gate against spoofed, replayed, expired
// and forged cookies, floods and garbage, and the client's side. In process first, over perfect
// links without delay; then a bounded run over loopback sockets.

namespace {

constexpr int64_t kTickUs = 33'333;
constexpr int64_t kStartUs = 1'000'000'000;  // the clock of these tests starts at 1000 s

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

GateKey TestKey(uint8_t seed) {
  GateKey key{};
  for (int32_t i = 0; i < GATE_KEY_BYTES; ++i) {
    key.bytes[i] = static_cast<uint8_t>(seed + 7 * i);
  }
  return key;
}

int32_t Write(const HandshakeDatagram& datagram, uint8_t* out) {
  return Handshake_Write(out, HANDSHAKE_MAX_BYTES, &datagram);
}

HandshakeDatagram Request(uint64_t nonce) {
  HandshakeDatagram datagram{};
  datagram.kind = DATAGRAM_CONNECT_REQUEST;
  datagram.nonce = nonce;
  return datagram;
}

// --- the datagrams --------------------------------------------------------------------------

TEST(HandshakeDatagram, EveryKindMakesTheRoundTripAndEveryDamageIsDropped) {
  HandshakeDatagram challenge{};
  challenge.kind = DATAGRAM_CHALLENGE;
  challenge.nonce = 0x0123456789ABCDEFull;
  challenge.window = 0xA1B2C3D4u;
  for (int32_t i = 0; i < HANDSHAKE_COOKIE_BYTES; ++i) {
    challenge.cookie[i] = static_cast<uint8_t>(0xF0 - i);
  }
  HandshakeDatagram response = challenge;
  response.kind = DATAGRAM_CHALLENGE_RESPONSE;
  HandshakeDatagram disconnect{};
  disconnect.kind = DATAGRAM_DISCONNECT;
  disconnect.nonce = 77;
  disconnect.clientId = 513;
  disconnect.reason = HANDSHAKE_REASON_TIMED_OUT;
  HandshakeDatagram keepalive{};
  keepalive.kind = DATAGRAM_KEEPALIVE;
  keepalive.nonce = ~0ull;
  keepalive.clientId = 9;

  for (const HandshakeDatagram& sent : {Request(42), challenge, response, disconnect, keepalive}) {
    SCOPED_TRACE(static_cast<int>(sent.kind));
    uint8_t bytes[HANDSHAKE_MAX_BYTES + 8];
    const int32_t size = Handshake_Write(bytes, sizeof bytes, &sent);
    ASSERT_EQ(size, Handshake_Bytes(sent.kind));
    EXPECT_EQ(Handshake_Write(bytes, size - 1, &sent), 0);  // does not fit

    HandshakeDatagram read{};
    ASSERT_EQ(Handshake_Read(bytes, size, &read), DELIVERY_ACCEPTED);
    EXPECT_EQ(read.kind, sent.kind);
    EXPECT_EQ(read.nonce, sent.nonce);
    if (sent.kind == DATAGRAM_CHALLENGE || sent.kind == DATAGRAM_CHALLENGE_RESPONSE) {
      EXPECT_EQ(read.window, sent.window);
      EXPECT_EQ(std::memcmp(read.cookie, sent.cookie, HANDSHAKE_COOKIE_BYTES), 0);
    }
    if (sent.kind == DATAGRAM_DISCONNECT || sent.kind == DATAGRAM_KEEPALIVE) {
      EXPECT_EQ(read.clientId, sent.clientId);
      EXPECT_EQ(read.reason, sent.reason);
    }

    // Every single flipped bit, a byte more or less: dropped, and `read` left as it was.
    for (int32_t bit = 0; bit < size * 8; ++bit) {
      uint8_t damaged[HANDSHAKE_MAX_BYTES];
      std::memcpy(damaged, bytes, static_cast<size_t>(size));
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      HandshakeDatagram untouched{};
      untouched.nonce = 5;
      ASSERT_NE(Handshake_Read(damaged, size, &untouched), DELIVERY_ACCEPTED) << "bit " << bit;
      ASSERT_EQ(untouched.nonce, 5u);
    }
    bytes[size] = 0;
    EXPECT_EQ(Handshake_Read(bytes, size + 1, &read), DROP_TOO_LONG);
    EXPECT_EQ(Handshake_Read(bytes, size - 1, &read), DROP_TOO_SHORT);
    EXPECT_EQ(Handshake_Read(bytes, 3, &read), DROP_TOO_SHORT);
  }
}

TEST(HandshakeDatagram, FieldsTheFormatForbidsAreRefusedBothWays) {
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
  HandshakeDatagram read{};
  EXPECT_EQ(Write(Request(0), bytes), 0);  // nonce 0 names no session
  HandshakeDatagram badReason{};
  badReason.kind = DATAGRAM_DISCONNECT;
  badReason.nonce = 1;
  badReason.reason = HANDSHAKE_REASON_COUNT;
  EXPECT_EQ(Write(badReason, bytes), 0);
  HandshakeDatagram update{};
  update.kind = DATAGRAM_UPDATE;
  update.nonce = 1;
  EXPECT_EQ(Write(update, bytes), 0);

  // Sealed again after the change, so that only the field check can catch it.
  struct Case {
    const char* what;
    HandshakeDatagram datagram;
    int32_t at;
    uint8_t value;
  };
  HandshakeDatagram disconnect = badReason;
  disconnect.reason = HANDSHAKE_REASON_CLIENT_LEFT;
  HandshakeDatagram keepalive = disconnect;
  keepalive.kind = DATAGRAM_KEEPALIVE;
  keepalive.reason = 0;
  for (const Case& c : {Case{"sequence", Request(3), DATAGRAM_AT_SEQUENCE, 1},
                        Case{"ack", Request(3), DATAGRAM_AT_ACK + 1, 1},
                        Case{"ack bits", Request(3), DATAGRAM_AT_ACK_BITS + 3, 0x80},
                        Case{"padding", Request(3), CONNECT_REQUEST_BYTES - 1, 1},
                        Case{"reason", disconnect, HANDSHAKE_AT_REASON, HANDSHAKE_REASON_COUNT},
                        Case{"zero byte", disconnect, HANDSHAKE_AT_ZERO, 1},
                        Case{"keepalive tail", keepalive, HANDSHAKE_AT_REASON + 1, 1},
                        Case{"nonce 0", Request(0x100), HANDSHAKE_AT_NONCE + 1, 0}}) {
    const int32_t size = Write(c.datagram, bytes);
    ASSERT_GT(size, 0) << c.what;
    bytes[c.at] = c.value;
    Datagram_Seal(bytes, size);
    EXPECT_EQ(Handshake_Read(bytes, size, &read), DROP_FIELD) << c.what;
  }
  // The delivery kinds are not handshake datagrams; other protocols and versions are refused.
  const int32_t size = Write(Request(3), bytes);
  bytes[DATAGRAM_AT_KIND] = DATAGRAM_REPORT;
  EXPECT_EQ(Handshake_Read(bytes, size, &read), DROP_KIND);
  Write(Request(3), bytes);
  bytes[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION + 1;
  Datagram_Seal(bytes, size);
  EXPECT_EQ(Handshake_Read(bytes, size, &read), DROP_VERSION);
  Write(Request(3), bytes);
  bytes[DATAGRAM_AT_PROTOCOL] ^= 0x20;
  EXPECT_EQ(Handshake_Read(bytes, size, &read), DROP_PROTOCOL);
}

TEST(GateKeyTest, TextMustBeExactly64HexDigits) {
  const std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
  GateKey key{};
  ASSERT_TRUE(GateKey_FromText(hex.c_str(), static_cast<int32_t>(hex.size()), &key));
  for (int32_t i = 0; i < GATE_KEY_BYTES; ++i) {
    ASSERT_EQ(key.bytes[i], i);
  }
  const std::string padded = "  \t" + hex + "\r\n";
  GateKey again{};
  ASSERT_TRUE(GateKey_FromText(padded.c_str(), static_cast<int32_t>(padded.size()), &again));
  EXPECT_EQ(std::memcmp(key.bytes, again.bytes, GATE_KEY_BYTES), 0);

  for (const std::string& bad :
       {std::string{}, hex.substr(1), hex + "0", hex.substr(0, 62) + "g0",
        hex.substr(0, 30) + " " + hex.substr(31), hex.substr(0, 31) + ":" + hex.substr(32),
        "0x" + hex.substr(2), hex + "\n#"}) {
    GateKey untouched = TestKey(1);
    EXPECT_FALSE(GateKey_FromText(bad.c_str(), static_cast<int32_t>(bad.size()), &untouched))
        << '"' << bad << '"';
    const GateKey expected = TestKey(1);
    EXPECT_EQ(std::memcmp(untouched.bytes, expected.bytes, GATE_KEY_BYTES), 0);
  }
  GateKey first{};
  GateKey second{};
  ASSERT_TRUE(GateKey_Generate(&first));
  ASSERT_TRUE(GateKey_Generate(&second));
  EXPECT_NE(std::memcmp(first.bytes, second.bytes, GATE_KEY_BYTES), 0);
  GateKey_Wipe(&first);
  EXPECT_EQ(std::memcmp(first.bytes, GateKey{}.bytes, GATE_KEY_BYTES), 0);
}

// --- the gate in process ------------------------------------------------------------------------

// A legitimate client: its handshake, and once welcomed its delivery endpoint.
struct Peer {
  PeerAddress address{};
  HandshakeClient handshake{};
  DeliveryClient delivery{};
  bool deliveryUp = false;
  bool mute = false;  // sends nothing (a client that stopped)
  bool deaf = false;  // receives nothing
  int64_t handshakeBytesIn = 0;
};

// What the server sent to, and got from, one address that is no peer.
struct Stranger {
  int64_t sentToServer = 0;
  int64_t gotFromServer = 0;
  int64_t datagramsFromServer = 0;
  int64_t updatesFromServer = 0;
};

GateSettings TestGateSettings() {
  GateSettings settings;
  Gate_DefaultSettings(&settings);
  settings.maxClients = 4;
  settings.cookieWindowUs = 1'000'000;
  settings.idleTimeoutUs = 1'000'000;
  settings.attemptLimit = 64;
  return settings;
}

class GateHarness {
 public:
  explicit GateHarness(const GateSettings& gateSettings = TestGateSettings(),
                       const GateKey& key = TestKey(3), int32_t maxClients = 8)
      : bank_(static_cast<NetSnapshot*>(std::calloc(kBank, sizeof(NetSnapshot)))) {
    delivery_world::Build(kLive);
    DeliveryServerSettings settings;
    DeliveryServer_DefaultSettings(&settings);
    settings.maxClients = maxClients;
    settings.cacheBytes = int64_t{4} << 20;
    settings.paced = false;  // the harness hands every datagram over at once
    EXPECT_TRUE(DeliveryServer_Init(&server, &settings, bank_.get(), kBank));
    EXPECT_TRUE(Gate_Init(&gate, &gateSettings, &key, &server));
    EXPECT_TRUE(DeliveryWorkspace_Init(&workspace_));
  }
  ~GateHarness() {
    for (auto& peer : peers) {
      if (peer->deliveryUp) {
        DeliveryClient_Free(&peer->delivery);
      }
    }
    Gate_Free(&gate);
    DeliveryWorkspace_Free(&workspace_);
    DeliveryServer_Free(&server);
  }

  Peer* AddPeer(PeerAddress address, uint64_t nonce) {
    peers.push_back(std::make_unique<Peer>());
    Peer* peer = peers.back().get();
    peer->address = address;
    HandshakeClientSettings settings;
    HandshakeClient_DefaultSettings(&settings);
    settings.idleTimeoutUs = 1'000'000;
    EXPECT_TRUE(HandshakeClient_Start(&peer->handshake, &settings, nonce, now));
    return peer;
  }

  // A datagram from an address that is no peer; the server's answers are counted for it.
  int32_t FromStranger(PeerAddress from, const uint8_t* bytes, int32_t size) {
    strangers[from].sentToServer += size;
    return Gate_Receive(&gate, &server, now, from, bytes, size);
  }
  int32_t FromStranger(PeerAddress from, const HandshakeDatagram& datagram) {
    uint8_t bytes[HANDSHAKE_MAX_BYTES];
    const int32_t size = Write(datagram, bytes);
    EXPECT_GT(size, 0);
    return FromStranger(from, bytes, size);
  }

  // One tick: the world changes, the server ticks, then everything is delivered at once.
  void Step() {
    delivery_world::Step(tick, kLive);
    DeliveryServer_Tick(&server, now, tick);
    Gate_Expire(&gate, &server, now);
    Flush();
    ++tick;
    now += kTickUs;
  }
  void Steps(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      Step();
    }
  }

  void Flush() {
    FlushServer();
    FlushPeers();
    FlushServer();
  }

  void FlushServer() {
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    PeerAddress to{};
    int32_t slot = -1;
    while (const int32_t size =
               Gate_NextDatagram(&gate, &server, now, &to, &slot, bytes, sizeof bytes)) {
      Peer* peer = FindPeer(to);
      if (peer == nullptr) {
        Stranger& stranger = strangers[to];
        stranger.gotFromServer += size;
        ++stranger.datagramsFromServer;
        stranger.updatesFromServer += bytes[DATAGRAM_AT_KIND] == DATAGRAM_UPDATE;
        continue;
      }
      if (!peer->deaf) {
        PeerReceive(peer, bytes, size);
      }
    }
  }

  void FlushPeers() {
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    for (auto& peer : peers) {
      if (peer->mute) {
        continue;
      }
      while (const int32_t size =
                 HandshakeClient_NextDatagram(&peer->handshake, now, bytes, sizeof bytes)) {
        Gate_Receive(&gate, &server, now, peer->address, bytes, size);
      }
      if (!peer->deliveryUp || peer->handshake.state != HANDSHAKE_CONNECTED) {
        continue;
      }
      while (const int32_t size =
                 DeliveryClient_NextDatagram(&peer->delivery, now, bytes, sizeof bytes)) {
        Gate_Receive(&gate, &server, now, peer->address, bytes, size);
      }
    }
  }

  void PeerReceive(Peer* peer, const uint8_t* bytes, int32_t size) {
    if (Handshake_IsKind(bytes[DATAGRAM_AT_KIND])) {
      peer->handshakeBytesIn += size;
      HandshakeClient_Receive(&peer->handshake, now, bytes, size);
      if (peer->handshake.state == HANDSHAKE_CONNECTED && !peer->deliveryUp) {
        DeliveryClientSettings settings;
        DeliveryClient_DefaultSettings(&settings);
        settings.clientId = peer->handshake.clientId;
        EXPECT_TRUE(DeliveryClient_Init(&peer->delivery, &settings));
        peer->deliveryUp = true;
      }
      return;
    }
    if (peer->deliveryUp && DeliveryClient_Receive(&peer->delivery, &workspace_, now, bytes,
                                                   size) == DELIVERY_ACCEPTED) {
      HandshakeClient_Heard(&peer->handshake, now);
    }
  }

  Peer* FindPeer(PeerAddress address) {
    for (auto& peer : peers) {
      if (peer->address == address) {
        return peer.get();
      }
    }
    return nullptr;
  }

  // The peer holds the server's snapshot of the tick just sent.
  ::testing::AssertionResult Current(const Peer* peer) {
    if (!peer->deliveryUp) {
      return ::testing::AssertionFailure() << "not connected";
    }
    const HeldSnapshot* held = DeliveryClient_Newest(&peer->delivery);
    if (held == nullptr || held->tick + 1 != tick) {
      return ::testing::AssertionFailure()
             << "holds tick " << (held ? static_cast<int64_t>(held->tick) : -1) << " of "
             << tick - 1;
    }
    const HeldSnapshot* reference = DeliveryServer_FindReference(&server, held->tick);
    char text[160] = "";
    if (reference == nullptr || !HeldSnapshot_Equal(held, reference, text, sizeof text)) {
      return ::testing::AssertionFailure() << "differs: " << text;
    }
    return ::testing::AssertionSuccess();
  }

  int64_t Outcome(int32_t outcome) const { return gate.stats.outcomes[outcome]; }

  static constexpr int32_t kBank = 8;
  static constexpr int32_t kLive = 12;
  DeliveryServer server{};
  Gate gate{};
  std::vector<std::unique_ptr<Peer>> peers;
  std::map<PeerAddress, Stranger> strangers;
  int64_t now = kStartUs;
  uint32_t tick = 0;

 private:
  std::unique_ptr<NetSnapshot, FreeDeleter> bank_;
  DeliveryWorkspace workspace_{};
};

constexpr PeerAddress kAlice{0x7F000001u, 40001};
constexpr PeerAddress kBob{0x7F000001u, 40002};
constexpr PeerAddress kMallory{0x7F000009u, 50000};
constexpr PeerAddress kVictim{0x7F00000Au, 6000};

// What must not change about a connected peer while others misbehave.
struct PeerState {
  int32_t slot;
  uint64_t nonce;
  uint16_t clientId;
  int64_t fullApplied;
  int64_t fullStarted;
  int64_t hashMismatches;
};

PeerState StateOf(const GateHarness& harness, const Peer* peer) {
  const int32_t slot = Gate_FindSession(&harness.gate, peer->address);
  const int64_t fullStarted = slot >= 0 ? harness.server.clients[slot].stats.fullStarted : -1;
  return PeerState{slot,
                   slot >= 0 ? harness.gate.sessions[slot].nonce : 0,
                   peer->handshake.clientId,
                   peer->delivery.stats.fullApplied,
                   fullStarted,
                   peer->delivery.stats.hashMismatches};
}

void ExpectSameState(const PeerState& before, const PeerState& after) {
  EXPECT_EQ(after.slot, before.slot);
  EXPECT_EQ(after.nonce, before.nonce);
  EXPECT_EQ(after.clientId, before.clientId);
  EXPECT_EQ(after.fullApplied, before.fullApplied);
  EXPECT_EQ(after.fullStarted, before.fullStarted);
  EXPECT_EQ(after.hashMismatches, 0);
}

// Two peers connected and in sync.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = harness.AddPeer(kAlice, 0xA11CEull);
    bob = harness.AddPeer(kBob, 0xB0Bull);
    harness.Steps(4);
    ASSERT_EQ(alice->handshake.state, HANDSHAKE_CONNECTED);
    ASSERT_EQ(bob->handshake.state, HANDSHAKE_CONNECTED);
    ASSERT_TRUE(harness.Current(alice));
    ASSERT_TRUE(harness.Current(bob));
    aliceBefore = StateOf(harness, alice);
    bobBefore = StateOf(harness, bob);
  }

  // Both peers kept everything and are current again after one more tick.
  void ExpectPeersUnharmed() {
    harness.Step();
    EXPECT_TRUE(harness.Current(alice));
    EXPECT_TRUE(harness.Current(bob));
    ExpectSameState(aliceBefore, StateOf(harness, alice));
    ExpectSameState(bobBefore, StateOf(harness, bob));
  }

  // Nothing but handshake replies went to any stranger, never more than it sent.
  void ExpectNoAmplification() {
    for (const auto& [address, stranger] : harness.strangers) {
      EXPECT_LE(stranger.gotFromServer, stranger.sentToServer)
          << std::hex << address.ip << ":" << std::dec << address.port;
      EXPECT_EQ(stranger.updatesFromServer, 0);
    }
    EXPECT_LE(harness.gate.stats.unverifiedBytesSent, harness.gate.stats.unverifiedBytesReceived);
  }

  // A challenge that the server sent to `address` for `nonce`, as the address received it.
  HandshakeDatagram ChallengeFor(PeerAddress address, uint64_t nonce) {
    EXPECT_EQ(harness.FromStranger(address, Request(nonce)), GATE_CHALLENGED);
    uint8_t bytes[DATAGRAM_MAX_BYTES];
    PeerAddress to{};
    int32_t slot = 0;
    const int32_t size = Gate_NextDatagram(&harness.gate, &harness.server, harness.now, &to, &slot,
                                           bytes, sizeof bytes);
    EXPECT_EQ(size, CHALLENGE_BYTES);
    EXPECT_EQ(to, address);
    EXPECT_EQ(slot, -1);
    harness.strangers[to].gotFromServer += size;
    HandshakeDatagram challenge{};
    EXPECT_EQ(Handshake_Read(bytes, size, &challenge), DELIVERY_ACCEPTED);
    EXPECT_EQ(challenge.kind, DATAGRAM_CHALLENGE);
    return challenge;
  }

  static HandshakeDatagram ResponseTo(const HandshakeDatagram& challenge) {
    HandshakeDatagram response = challenge;
    response.kind = DATAGRAM_CHALLENGE_RESPONSE;
    return response;
  }

  GateHarness harness;
  Peer* alice = nullptr;
  Peer* bob = nullptr;
  PeerState aliceBefore{};
  PeerState bobBefore{};
};

TEST_F(GateTest, ConnectingTakesTwoRoundTripsAndRepliesAreNeverLargerThanRequests) {
  EXPECT_EQ(harness.gate.stats.sessionsOpened, 2);
  EXPECT_EQ(harness.Outcome(GATE_CHALLENGED), 2);
  EXPECT_EQ(harness.Outcome(GATE_CONNECTED), 2);
  EXPECT_NE(alice->handshake.clientId, bob->handshake.clientId);
  EXPECT_EQ(Gate_FindSession(&harness.gate, kAlice), alice->handshake.clientId);
  // Each peer got a challenge and a welcome, and sent a request and a response as large.
  for (const Peer* peer : {alice, bob}) {
    EXPECT_EQ(peer->handshake.stats.requestsSent, 1);
    EXPECT_EQ(peer->handshake.stats.responsesSent, 1);
    EXPECT_EQ(peer->handshakeBytesIn, CHALLENGE_BYTES + KEEPALIVE_BYTES);
    EXPECT_LE(peer->handshakeBytesIn, CONNECT_REQUEST_BYTES + CHALLENGE_RESPONSE_BYTES);
  }
  EXPECT_EQ(harness.gate.stats.unverifiedBytesSent, 2 * CHALLENGE_BYTES);
  EXPECT_EQ(harness.gate.stats.unverifiedBytesReceived,
            2 * (CONNECT_REQUEST_BYTES + CHALLENGE_RESPONSE_BYTES));
}

TEST_F(GateTest, SpoofedRequestsAndResponsesOpenNothingAndSendNoUpdates) {
  // A request in the victim's name: the victim gets one challenge, as large as the request.
  EXPECT_EQ(harness.FromStranger(kVictim, Request(99)), GATE_CHALLENGED);
  harness.FlushServer();
  EXPECT_EQ(harness.strangers[kVictim].gotFromServer, CHALLENGE_BYTES);
  EXPECT_EQ(harness.strangers[kVictim].sentToServer, CONNECT_REQUEST_BYTES);

  // Mallory's own cookie, echoed from the victim's address or with another nonce: forged.
  const HandshakeDatagram challenge = ChallengeFor(kMallory, 1234);
  HandshakeDatagram spoofed = ResponseTo(challenge);
  EXPECT_EQ(harness.FromStranger(kVictim, spoofed), GATE_DROP_FORGED);
  EXPECT_EQ(harness.FromStranger(PeerAddress{kMallory.ip, kMallory.port + 1}, spoofed),
            GATE_DROP_FORGED);
  spoofed.nonce = 1235;
  EXPECT_EQ(harness.FromStranger(kMallory, spoofed), GATE_DROP_FORGED);
  // Guesses for the victim: nothing opens.
  std::mt19937_64 random(7);
  for (int32_t i = 0; i < 1000; ++i) {
    HandshakeDatagram guess{};
    guess.kind = DATAGRAM_CHALLENGE_RESPONSE;
    guess.nonce = 99;
    guess.window = Gate_Window(&harness.gate, harness.now);
    for (uint8_t& byte : guess.cookie) {
      byte = static_cast<uint8_t>(random());
    }
    const int32_t outcome = harness.FromStranger(kVictim, guess);
    ASSERT_TRUE(outcome == GATE_DROP_FORGED || outcome == GATE_DROP_RATE_LIMITED) << outcome;
  }
  // Keepalives and disconnects in the peers' names but without their nonce: ignored.
  HandshakeDatagram leave{};
  leave.kind = DATAGRAM_DISCONNECT;
  leave.nonce = 0xA11CF;
  leave.clientId = alice->handshake.clientId;
  leave.reason = HANDSHAKE_REASON_CLIENT_LEFT;
  EXPECT_EQ(harness.FromStranger(kAlice, leave), GATE_DROP_SESSION);
  leave.nonce = 0xB0B;  // Bob's nonce, Alice's address
  EXPECT_EQ(harness.FromStranger(kAlice, leave), GATE_DROP_SESSION);
  leave.kind = DATAGRAM_KEEPALIVE;
  leave.reason = 0;
  EXPECT_EQ(harness.FromStranger(kVictim, leave), GATE_DROP_NO_SESSION);

  harness.strangers.erase(kAlice);  // a peer, not a stranger
  EXPECT_EQ(harness.gate.sessionCount, 2);
  EXPECT_EQ(harness.Outcome(GATE_CONNECTED), 2);
  ExpectPeersUnharmed();
  ExpectNoAmplification();
}

TEST_F(GateTest, AResponseReplayedChangesNothingAndCannotReopenAnEndedSession) {
  // The response Alice sent, replayed from her address: the welcome again, nothing else.
  HandshakeDatagram replay{};
  replay.kind = DATAGRAM_CHALLENGE_RESPONSE;
  replay.nonce = alice->handshake.nonce;
  replay.window = alice->handshake.window;
  std::memcpy(replay.cookie, alice->handshake.cookie, HANDSHAKE_COOKIE_BYTES);
  const uint16_t nextSequence = harness.server.clients[aliceBefore.slot].nextSequence;
  const int64_t queued = harness.server.clients[aliceBefore.slot].queueCount;
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(harness.FromStranger(kAlice, replay), GATE_REPLAYED);
  }
  EXPECT_EQ(harness.server.clients[aliceBefore.slot].nextSequence, nextSequence);
  EXPECT_EQ(harness.server.clients[aliceBefore.slot].queueCount, queued);
  harness.strangers.erase(kAlice);
  harness.FlushServer();  // the welcomes: Alice takes them as keepalives
  EXPECT_EQ(alice->handshake.stats.keepalives, 1 + 10);
  EXPECT_EQ(alice->handshake.stats.welcomes, 1);
  EXPECT_EQ(alice->handshake.state, HANDSHAKE_CONNECTED);
  // From any other address it is a forgery.
  EXPECT_EQ(harness.FromStranger(kMallory, replay), GATE_DROP_FORGED);
  ExpectPeersUnharmed();

  // Alice leaves; her response replayed within its cookie's lifetime opens nothing.
  HandshakeClient_Disconnect(&alice->handshake, harness.now);
  harness.Flush();
  EXPECT_EQ(Gate_FindSession(&harness.gate, kAlice), -1);
  EXPECT_EQ(harness.gate.stats.closed[HANDSHAKE_REASON_CLIENT_LEFT], 1);
  EXPECT_EQ(harness.FromStranger(kAlice, replay), GATE_DROP_RETIRED);
  harness.Step();
  EXPECT_EQ(harness.strangers[kAlice].updatesFromServer, 0);
  EXPECT_TRUE(harness.Current(bob));
}

TEST_F(GateTest, ACookieHoldsForItsWindowAndTheNextThenExpires) {
  const HandshakeDatagram challenge = ChallengeFor(kMallory, 555);
  const int64_t windowUs = harness.gate.settings.cookieWindowUs;
  const int64_t windowStart = static_cast<int64_t>(challenge.window) * windowUs;
  const HandshakeDatagram response = ResponseTo(challenge);
  // Two windows on, at their very first µs: expired.
  harness.now = windowStart + 2 * windowUs;
  EXPECT_EQ(harness.FromStranger(kMallory, response), GATE_DROP_EXPIRED);
  // A cookie of the next window than the server's current one was never made: forged, even
  // with a matching MAC.
  HandshakeDatagram future = response;
  future.window = Gate_Window(&harness.gate, harness.now) + 1;
  Gate_MakeCookie(&harness.gate, kMallory, 555, future.window, future.cookie);
  EXPECT_EQ(harness.FromStranger(kMallory, future), GATE_DROP_FORGED);
  // The last µs of the next window: still valid.
  harness.now = windowStart + 2 * windowUs - 1;
  EXPECT_EQ(harness.FromStranger(kMallory, response), GATE_CONNECTED);
  harness.FlushServer();
  EXPECT_EQ(harness.strangers[kMallory].gotFromServer, CHALLENGE_BYTES + KEEPALIVE_BYTES);
}

TEST_F(GateTest, ForgedCookiesAreDropped) {
  const HandshakeDatagram challenge = ChallengeFor(kMallory, 777);
  // Another server's key, every fifth flipped bit of the cookie, another window.
  HandshakeDatagram foreign = ResponseTo(challenge);
  {
    DeliveryServerSettings settings;
    DeliveryServer_DefaultSettings(&settings);
    settings.maxClients = 4;
    settings.pinnedTargets = 1;
    settings.cacheBytes = 1 << 16;
    std::unique_ptr<NetSnapshot, FreeDeleter> bank(
        static_cast<NetSnapshot*>(std::calloc(2, sizeof(NetSnapshot))));
    DeliveryServer server{};
    ASSERT_TRUE(DeliveryServer_Init(&server, &settings, bank.get(), 2));
    Gate other{};
    const GateKey otherKey = TestKey(4);
    const GateSettings gateSettings = TestGateSettings();
    ASSERT_TRUE(Gate_Init(&other, &gateSettings, &otherKey, &server));
    Gate_MakeCookie(&other, kMallory, 777, challenge.window, foreign.cookie);
    Gate_Free(&other);
    DeliveryServer_Free(&server);
  }
  EXPECT_EQ(harness.FromStranger(kMallory, foreign), GATE_DROP_FORGED);
  for (int32_t bit = 0; bit < HANDSHAKE_COOKIE_BYTES * 8; bit += 5) {
    HandshakeDatagram flipped = ResponseTo(challenge);
    flipped.cookie[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_EQ(harness.FromStranger(kMallory, flipped), GATE_DROP_FORGED) << bit;
  }
  HandshakeDatagram earlier = ResponseTo(challenge);
  earlier.window -= 1;
  EXPECT_EQ(harness.FromStranger(kMallory, earlier), GATE_DROP_FORGED);
  EXPECT_EQ(harness.gate.sessionCount, 2);
  ExpectPeersUnharmed();
  ExpectNoAmplification();
}

TEST_F(GateTest, AFloodOfRequestsFromManyPortsIsLimitedPerAddress) {
  // 50,000 requests from one address, 2,000 ports, 500 a tick; the peers tick on.
  const int32_t limit = harness.gate.settings.attemptLimit;
  int64_t challenged = 0;
  for (int32_t round = 0; round < 100; ++round) {
    for (int32_t i = 0; i < 500; ++i) {
      const PeerAddress from{kMallory.ip, static_cast<uint16_t>(20000 + (round * 500 + i) % 2000)};
      challenged +=
          harness.FromStranger(from, Request(1 + static_cast<uint64_t>(i))) == GATE_CHALLENGED;
    }
    harness.Step();
    ASSERT_TRUE(harness.Current(alice)) << "round " << round;
    ASSERT_TRUE(harness.Current(bob)) << "round " << round;
  }
  // 100 ticks are 3.3 s: four attempt windows at most.
  EXPECT_GT(challenged, 0);
  EXPECT_LE(challenged, 4 * limit);
  EXPECT_EQ(harness.Outcome(GATE_DROP_RATE_LIMITED), 50'000 - challenged);
  EXPECT_EQ(harness.gate.sessionCount, 2);
  ExpectPeersUnharmed();
  ExpectNoAmplification();
}

TEST(GateAttemptTable, AFullTableSharesOneOverflowEntry) {
  GateSettings settings = TestGateSettings();
  settings.attemptTable = 8;  // every address probes all eight entries
  settings.attemptLimit = 3;
  GateHarness harness(settings);
  auto from = [](uint32_t n) { return PeerAddress{0x7F010000u + n, 1000}; };
  // Eight addresses take the eight entries; each has its own three attempts.
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(harness.FromStranger(from(n), Request(1)), GATE_CHALLENGED) << n;
  }
  EXPECT_EQ(harness.gate.stats.attemptOverflow, 0);
  // Two more in the same window share the overflow entry: three attempts between them.
  EXPECT_EQ(harness.FromStranger(from(8), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(8), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_DROP_RATE_LIMITED);
  EXPECT_EQ(harness.FromStranger(from(10), Request(1)), GATE_DROP_RATE_LIMITED);
  EXPECT_EQ(harness.gate.stats.attemptOverflow, 5);
  // The first eight keep their own count.
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_DROP_RATE_LIMITED);
  // In the next window the stale entries are free again: address 9 gets one of its own.
  harness.now += harness.gate.settings.attemptWindowUs;
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_CHALLENGED) << i;
  }
  EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_DROP_RATE_LIMITED);
  EXPECT_EQ(harness.gate.stats.attemptOverflow, 5);
}

TEST_F(GateTest, AStormOfGarbageChangesNoSession) {
  // 100,000 datagrams: random bytes, and the protocol's own header with random contents (each
  // with a valid checksum half the time), from strangers and from the peers' own addresses.
  std::mt19937_64 random(11);
  std::vector<uint8_t> bytes(DATAGRAM_MAX_BYTES);
  auto randomAddress = [&](int32_t i) {
    switch (i % 4) {
      case 0:
        return kAlice;
      case 1:
        return kBob;
      default:
        return PeerAddress{0x7F000000u | static_cast<uint32_t>(random() & 0xFFFFFF),
                           static_cast<uint16_t>(random())};
    }
  };
  for (int32_t round = 0; round < 100; ++round) {
    for (int32_t i = 0; i < 1000; ++i) {
      const int32_t size = static_cast<int32_t>(random() % 1400);
      for (int32_t b = 0; b < size; ++b) {
        bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(random());
      }
      if (i % 2 == 0 && size >= DATAGRAM_HEADER_BYTES) {
        const uint32_t id = DATAGRAM_PROTOCOL_ID;
        std::memcpy(bytes.data(), &id, 4);  // the little-endian hosts these tests run on
        bytes[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION;
        bytes[DATAGRAM_AT_KIND] = static_cast<uint8_t>(1 + random() % 7);
        if (i % 4 == 0) {
          Datagram_Seal(bytes.data(), size);
        }
      }
      harness.FromStranger(randomAddress(i), bytes.data(), size);
    }
    harness.Step();
    ASSERT_TRUE(harness.Current(alice)) << "round " << round;
    ASSERT_TRUE(harness.Current(bob)) << "round " << round;
  }
  // Every one of them was dropped, by the gate or by the server for a peer's slot.
  int64_t dropped = harness.Outcome(GATE_SERVER_DROPPED);
  for (int32_t outcome = GATE_DROP_MALFORMED; outcome < GATE_OUTCOME_COUNT; ++outcome) {
    dropped += harness.Outcome(outcome);
  }
  EXPECT_EQ(dropped, 100'000);
  EXPECT_EQ(harness.Outcome(GATE_CONNECTED), 2);
  EXPECT_EQ(harness.Outcome(GATE_CHALLENGED), 2);  // only the peers' own
  harness.strangers.erase(kAlice);
  harness.strangers.erase(kBob);
  ExpectPeersUnharmed();
  ExpectNoAmplification();
}

TEST_F(GateTest, AClientThatStopsIsTimedOutAndTheOthersGoOn) {
  alice->mute = true;
  const int32_t slot = aliceBefore.slot;
  const int64_t idleTicks = harness.gate.settings.idleTimeoutUs / kTickUs;
  harness.Steps(static_cast<int32_t>(idleTicks) - 2);
  EXPECT_EQ(Gate_FindSession(&harness.gate, kAlice), slot);
  harness.Steps(4);
  EXPECT_EQ(Gate_FindSession(&harness.gate, kAlice), -1);
  EXPECT_FALSE(harness.server.clients[slot].connected);
  EXPECT_EQ(harness.gate.stats.closed[HANDSHAKE_REASON_TIMED_OUT], 1);
  // The disconnect copies reach Alice (she still listens): she knows why.
  harness.now += 3 * harness.gate.settings.disconnectSpacingUs;
  harness.Flush();
  harness.now += 3 * harness.gate.settings.disconnectSpacingUs;
  harness.Flush();
  EXPECT_EQ(alice->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(alice->handshake.reason, HANDSHAKE_REASON_TIMED_OUT);
  EXPECT_EQ(alice->handshake.stats.disconnects, harness.gate.settings.disconnectCopies);
  harness.Step();
  EXPECT_TRUE(harness.Current(bob));
  ExpectSameState(bobBefore, StateOf(harness, bob));

  // A server that goes quiet ends the client's side too.
  bob->deaf = true;
  harness.Steps(static_cast<int32_t>(idleTicks) + 2);
  EXPECT_EQ(bob->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(bob->handshake.reason, HANDSHAKE_REASON_TIMED_OUT);
}

TEST_F(GateTest, DisconnectsGoBothWaysInCopiesAndFreeTheSlot) {
  HandshakeClient_Disconnect(&alice->handshake, harness.now);
  for (int32_t i = 0; i < 3; ++i) {
    harness.Flush();
    harness.now += harness.gate.settings.disconnectSpacingUs;
  }
  EXPECT_EQ(alice->handshake.stats.disconnectsSent, 3);
  EXPECT_TRUE(HandshakeClient_Done(&alice->handshake));
  EXPECT_EQ(harness.Outcome(GATE_CLIENT_LEFT), 1);
  EXPECT_EQ(harness.Outcome(GATE_DROP_NO_SESSION), 2);  // the later copies
  EXPECT_FALSE(harness.server.clients[aliceBefore.slot].connected);

  // The server closes Bob's session: he gets the copies and stops.
  ASSERT_TRUE(Gate_Close(&harness.gate, &harness.server, harness.now, bobBefore.slot,
                         HANDSHAKE_REASON_SERVER_CLOSED));
  EXPECT_FALSE(Gate_Close(&harness.gate, &harness.server, harness.now, bobBefore.slot,
                          HANDSHAKE_REASON_SERVER_CLOSED));
  harness.Flush();
  EXPECT_EQ(bob->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(bob->handshake.reason, HANDSHAKE_REASON_SERVER_CLOSED);
  for (int32_t i = 0; i < 3; ++i) {
    harness.now += harness.gate.settings.disconnectSpacingUs;
    harness.Flush();
  }
  EXPECT_EQ(bob->handshake.stats.disconnects, harness.gate.settings.disconnectCopies);
  EXPECT_EQ(harness.gate.disconnectCount, 0);
  EXPECT_EQ(harness.gate.sessionCount, 0);
  // A new client takes a freed slot.
  Peer* carol = harness.AddPeer(PeerAddress{0x7F000001u, 40003}, 0xCA201);
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(carol));
}

TEST(GateLimits, BeyondTheMaximumClientsAreRefusedUntilOneLeaves) {
  GateSettings settings = TestGateSettings();
  settings.maxClients = 2;
  GateHarness harness(settings);
  Peer* first = harness.AddPeer(PeerAddress{0x7F000001u, 1}, 11);
  Peer* second = harness.AddPeer(PeerAddress{0x7F000001u, 2}, 12);
  Peer* third = harness.AddPeer(PeerAddress{0x7F000001u, 3}, 13);
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(first));
  EXPECT_TRUE(harness.Current(second));
  EXPECT_EQ(third->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(third->handshake.reason, HANDSHAKE_REASON_SERVER_FULL);
  EXPECT_EQ(harness.Outcome(GATE_REFUSED_FULL), 1);
  EXPECT_LE(third->handshakeBytesIn, CONNECT_REQUEST_BYTES + CHALLENGE_RESPONSE_BYTES);

  HandshakeClient_Disconnect(&first->handshake, harness.now);
  harness.Flush();
  HandshakeClientSettings again;
  HandshakeClient_DefaultSettings(&again);
  ASSERT_TRUE(HandshakeClient_Start(&third->handshake, &again, 14, harness.now));
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(third));
  EXPECT_TRUE(harness.Current(second));
}

TEST_F(GateTest, ANewClientAtAnAddressReplacesItsOldSession) {
  // Alice's program restarts on the same port with a new nonce.
  DeliveryClient_Free(&alice->delivery);
  alice->deliveryUp = false;
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  const HandshakeDatagram old = [&] {
    HandshakeDatagram d{};
    d.kind = DATAGRAM_CHALLENGE_RESPONSE;
    d.nonce = alice->handshake.nonce;
    d.window = alice->handshake.window;
    std::memcpy(d.cookie, alice->handshake.cookie, HANDSHAKE_COOKIE_BYTES);
    return d;
  }();
  ASSERT_TRUE(HandshakeClient_Start(&alice->handshake, &settings, 0xA11CE2, harness.now));
  harness.Steps(4);
  EXPECT_EQ(harness.Outcome(GATE_RECONNECTED), 1);
  EXPECT_EQ(harness.gate.stats.closed[HANDSHAKE_REASON_REPLACED], 1);
  EXPECT_TRUE(harness.Current(alice));
  EXPECT_EQ(alice->delivery.stats.fullApplied, 1);  // a fresh client: a full update first
  // The old session's response cannot bring it back.
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
  const int32_t size = Write(old, bytes);
  EXPECT_EQ(Gate_Receive(&harness.gate, &harness.server, harness.now, kAlice, bytes, size),
            GATE_DROP_RETIRED);
  EXPECT_EQ(harness.gate.sessionCount, 2);
  ExpectSameState(bobBefore, StateOf(harness, bob));
}

TEST(GateOutbox, RepliesBeyondTheRingAreDroppedAndCounted) {
  GateSettings settings = TestGateSettings();
  settings.outbox = 4;
  settings.attemptLimit = 100;
  GateHarness harness(settings);
  for (uint16_t port = 1; port <= 6; ++port) {
    EXPECT_EQ(harness.FromStranger(PeerAddress{kMallory.ip, port}, Request(port)), GATE_CHALLENGED);
  }
  EXPECT_EQ(harness.gate.stats.repliesDropped, 2);
  harness.FlushServer();
  const PeerAddress fourth{kMallory.ip, 4};
  const PeerAddress fifth{kMallory.ip, 5};
  EXPECT_EQ(harness.strangers[fourth].gotFromServer, CHALLENGE_BYTES);
  EXPECT_EQ(harness.strangers[fifth].gotFromServer, 0);
}

TEST(GateSettingsTest, BadSettingsAndAServerWithClientsAreRefused) {
  GateHarness harness;
  Gate gate;
  const GateKey key = TestKey(1);
  auto refused = [&](void (*change)(GateSettings*)) {
    GateSettings settings = TestGateSettings();
    change(&settings);
    return !Gate_Init(&gate, &settings, &key, &harness.server);
  };
  EXPECT_TRUE(refused([](GateSettings* s) { s->maxClients = 0; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->maxClients = 9; }));  // the server has 8
  EXPECT_TRUE(refused([](GateSettings* s) { s->attemptTable = 1000; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->cookieWindowUs = 0; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->disconnectCopies = 17; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->outbox = 0; }));
  // A server that already has a client is not the gate's alone.
  DeliveryServer_AddClient(&harness.server, harness.now);
  Gate_Free(&harness.gate);
  EXPECT_TRUE(refused([](GateSettings*) {}));
}

// --- over loopback ------------------------------------------------------------------------------

PeerAddress ToPeer(const UdpAddress& address) {
  return PeerAddress{address.ip, address.port};
}
UdpAddress ToUdp(const PeerAddress& address) {
  return UdpAddress{address.ip, address.port};
}

// A server and two clients on real sockets, with an attacker on another loopback address that
// floods requests from many ports and garbage, for a bounded number of ticks driven as fast as
// the sockets go. The clients stay current and only their sessions exist.
TEST(GateLoopback, ClientsStayCurrentThroughAFloodOnRealSockets) {
  GateHarness harness;
  UdpSocket server{};
  ASSERT_TRUE(Udp_Open(&server, UdpAddress_Loopback(0), 0));
  ASSERT_TRUE(Udp_SetBufferSizes(&server, 1 << 21, 1 << 21));
  struct Client {
    UdpSocket socket{};
    Peer* peer = nullptr;
  };
  Client clients[2];
  for (int32_t c = 0; c < 2; ++c) {
    ASSERT_TRUE(Udp_Open(&clients[c].socket, UdpAddress_Loopback(0), 0));
    ASSERT_TRUE(Udp_SetBufferSizes(&clients[c].socket, 1 << 21, 0));
    clients[c].peer = harness.AddPeer(ToPeer(clients[c].socket.local), 100 + c);
  }
  constexpr int32_t kAttackers = 32;
  std::vector<UdpSocket> attackers(kAttackers);
  for (UdpSocket& attacker : attackers) {
    ASSERT_TRUE(Udp_Open(&attacker, UdpAddress{0x7F000002u, 0}, 0));
  }
  std::vector<uint8_t> bytes(DATAGRAM_MAX_BYTES);
  std::mt19937_64 random(5);
  int64_t floodSent = 0;
  int64_t floodBytes = 0;
  int64_t attackerBytesBack = 0;

  auto drainServer = [&] {
    UdpAddress from{};
    bool truncated = false;
    int32_t size;
    while ((size = Udp_ReceiveFrom(&server, &from, bytes.data(), DATAGRAM_MAX_BYTES, &truncated)) >
           0) {
      Gate_Receive(&harness.gate, &harness.server, harness.now, ToPeer(from), bytes.data(), size);
    }
    PeerAddress to{};
    int32_t slot = -1;
    while ((size = Gate_NextDatagram(&harness.gate, &harness.server, harness.now, &to, &slot,
                                     bytes.data(), DATAGRAM_MAX_BYTES)) > 0) {
      const UdpAddress udpTo = ToUdp(to);
      Udp_SendTo(&server, &udpTo, bytes.data(), size);
    }
  };
  auto drainClients = [&] {
    for (Client& client : clients) {
      UdpAddress from{};
      bool truncated = false;
      int32_t size;
      while ((size = Udp_ReceiveFrom(&client.socket, &from, bytes.data(), DATAGRAM_MAX_BYTES,
                                     &truncated)) > 0) {
        if (from == server.local) {
          harness.PeerReceive(client.peer, bytes.data(), size);
        }
      }
      const UdpAddress to = server.local;
      while ((size = HandshakeClient_NextDatagram(&client.peer->handshake, harness.now,
                                                  bytes.data(), DATAGRAM_MAX_BYTES)) > 0) {
        Udp_SendTo(&client.socket, &to, bytes.data(), size);
      }
      if (client.peer->deliveryUp) {
        while ((size = DeliveryClient_NextDatagram(&client.peer->delivery, harness.now,
                                                   bytes.data(), DATAGRAM_MAX_BYTES)) > 0) {
          Udp_SendTo(&client.socket, &to, bytes.data(), size);
        }
      }
    }
  };
  // Waits until the loopback has carried what was sent (bounded).
  auto settle = [&] {
    bool readable[3];
    UdpSocket sockets[3] = {server, clients[0].socket, clients[1].socket};
    for (int32_t i = 0; i < 20 && Udp_Wait(sockets, 3, 2'000, readable) > 0; ++i) {
      drainServer();
      drainClients();
    }
  };

  const int64_t deadline = Udp_NowUs() + 20'000'000;
  constexpr int32_t kTicks = 60;
  for (int32_t t = 0; t < kTicks && Udp_NowUs() < deadline; ++t) {
    // The attack of this tick: requests from every attacker port, and garbage.
    for (int32_t i = 0; i < 400; ++i) {
      UdpSocket& attacker = attackers[static_cast<size_t>(i % kAttackers)];
      int32_t size;
      if (i % 2 == 0) {
        size = Write(Request(1 + random() % 1000), bytes.data());
      } else {
        size = 1 + static_cast<int32_t>(random() % 1200);
        for (int32_t b = 0; b < size; ++b) {
          bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(random());
        }
      }
      if (Udp_SendTo(&attacker, &server.local, bytes.data(), size) == size) {
        ++floodSent;
        floodBytes += size;
      }
    }
    settle();
    delivery_world::Step(harness.tick, GateHarness::kLive);
    DeliveryServer_Tick(&harness.server, harness.now, harness.tick);
    Gate_Expire(&harness.gate, &harness.server, harness.now);
    drainServer();
    settle();
    ++harness.tick;
    harness.now += kTickUs;
    for (UdpSocket& attacker : attackers) {
      UdpAddress from{};
      bool truncated = false;
      int32_t size;
      while ((size = Udp_ReceiveFrom(&attacker, &from, bytes.data(), DATAGRAM_MAX_BYTES,
                                     &truncated)) > 0) {
        attackerBytesBack += size;
        EXPECT_NE(bytes[DATAGRAM_AT_KIND], DATAGRAM_UPDATE);
      }
    }
  }
  ASSERT_EQ(harness.tick, static_cast<uint32_t>(kTicks)) << "the run hit its time bound";
  for (Client& client : clients) {
    EXPECT_TRUE(harness.Current(client.peer));
    EXPECT_EQ(client.peer->delivery.stats.fullApplied, 1);
    EXPECT_EQ(client.peer->delivery.stats.hashMismatches, 0);
  }
  EXPECT_EQ(harness.gate.sessionCount, 2);
  EXPECT_GT(floodSent, 0);
  EXPECT_LE(attackerBytesBack, floodBytes);
  EXPECT_GT(harness.Outcome(GATE_DROP_RATE_LIMITED), 0);
  EXPECT_LE(harness.gate.stats.unverifiedBytesSent, harness.gate.stats.unverifiedBytesReceived);
  for (UdpSocket& attacker : attackers) {
    Udp_Close(&attacker);
  }
  for (Client& client : clients) {
    Udp_Close(&client.socket);
  }
  Udp_Close(&server);
}

}  // namespace
