#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <skelvin/delivery/client_internal.h>
#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/server_internal.h>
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

// A key-exchange public key that a client could send (made as a client makes its own).
const uint8_t* ExchangeKey() {
  static const HandshakeClient client = [] {
    HandshakeClient c{};
    HandshakeClientSettings settings;
    HandshakeClient_DefaultSettings(&settings);
    EXPECT_TRUE(HandshakeClient_Start(&c, &settings, 1, 0));
    return c;
  }();
  return client.kxPublic;
}

HandshakeDatagram Request(uint64_t nonce) {
  HandshakeDatagram datagram{};
  datagram.kind = DATAGRAM_CONNECT_REQUEST;
  datagram.nonce = nonce;
  std::memcpy(datagram.publicKey, ExchangeKey(), HANDSHAKE_KEY_BYTES);
  return datagram;
}

GateIdentity TestIdentity(uint8_t seed) {
  GateIdentity identity{};
  const GateKey key = TestKey(seed);
  EXPECT_TRUE(GateIdentity_FromSeed(&key, &identity));
  return identity;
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
  std::memcpy(response.publicKey, ExchangeKey(), HANDSHAKE_KEY_BYTES);
  HandshakeDatagram welcome{};
  welcome.kind = DATAGRAM_WELCOME;
  welcome.nonce = 99;
  welcome.clientId = 12;
  for (int32_t i = 0; i < HANDSHAKE_KEY_BYTES; ++i) {
    welcome.publicKey[i] = static_cast<uint8_t>(i + 1);
    welcome.identity[i] = static_cast<uint8_t>(200 - i);
  }
  for (int32_t i = 0; i < HANDSHAKE_SIGNATURE_BYTES; ++i) {
    welcome.signature[i] = static_cast<uint8_t>(3 * i);
  }
  HandshakeDatagram disconnect{};
  disconnect.kind = DATAGRAM_DISCONNECT;
  disconnect.nonce = 77;
  disconnect.clientId = 513;
  disconnect.reason = HANDSHAKE_REASON_TIMED_OUT;
  HandshakeDatagram keepalive{};
  keepalive.kind = DATAGRAM_KEEPALIVE;
  keepalive.nonce = ~0ull;
  keepalive.clientId = 9;

  for (const HandshakeDatagram& sent :
       {Request(42), challenge, response, welcome, disconnect, keepalive}) {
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
    if (sent.kind == DATAGRAM_DISCONNECT || sent.kind == DATAGRAM_KEEPALIVE ||
        sent.kind == DATAGRAM_WELCOME) {
      EXPECT_EQ(read.clientId, sent.clientId);
      EXPECT_EQ(read.reason, sent.reason);
    }
    EXPECT_EQ(std::memcmp(read.publicKey, sent.publicKey, HANDSHAKE_KEY_BYTES), 0);
    EXPECT_EQ(std::memcmp(read.identity, sent.identity, HANDSHAKE_KEY_BYTES), 0);
    EXPECT_EQ(std::memcmp(read.signature, sent.signature, HANDSHAKE_SIGNATURE_BYTES), 0);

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
  HandshakeDatagram response = Request(3);
  response.kind = DATAGRAM_CHALLENGE_RESPONSE;
  HandshakeDatagram welcome = keepalive;
  welcome.kind = DATAGRAM_WELCOME;
  for (const Case& c : {Case{"sequence", Request(3), DATAGRAM_AT_SEQUENCE, 1},
                        Case{"ack", Request(3), DATAGRAM_AT_ACK + 1, 1},
                        Case{"ack bits", Request(3), DATAGRAM_AT_ACK_BITS + 3, 0x80},
                        Case{"padding", response, CHALLENGE_RESPONSE_BYTES - 1, 1},
                        Case{"welcome zero", welcome, HANDSHAKE_AT_REASON + 1, 1},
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
  int64_t clearDelivery = 0;
  std::vector<std::vector<uint8_t>> sent;  // its sealed delivery datagrams, as on the wire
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
  // A small replay window and keys that rotate every 32 datagrams, so that the tests run
  // through both; the clients take the same (PeerSettings).
  settings.seal.window = 64;
  settings.seal.rotateEvery = 32;
  return settings;
}

HandshakeClientSettings PeerSettings() {
  HandshakeClientSettings settings;
  HandshakeClient_DefaultSettings(&settings);
  settings.idleTimeoutUs = 1'000'000;
  settings.seal = TestGateSettings().seal;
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
    settings.firstSequence = 65'500;  // the 16-bit sequences wrap early in every session
    settings.paced = false;           // the harness hands every datagram over at once
    EXPECT_TRUE(DeliveryServer_Init(&server, &settings, bank_.get(), kBank));
    const GateIdentity identity = TestIdentity(9);
    EXPECT_TRUE(Gate_Init(&gate, &gateSettings, &key, &identity, &server));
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

  Peer* AddPeer(PeerAddress address, uint64_t nonce,
                const HandshakeClientSettings& settings = PeerSettings()) {
    peers.push_back(std::make_unique<Peer>());
    Peer* peer = peers.back().get();
    peer->address = address;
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
        stranger.updatesFromServer +=
            (bytes[DATAGRAM_AT_KIND] & ~SEAL_KIND_FLAG) == DATAGRAM_UPDATE;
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
      uint8_t plain[DATAGRAM_MAX_BYTES];
      while (const int32_t size = DeliveryClient_NextDatagram(&peer->delivery, now, plain,
                                                              sizeof plain - SEAL_OVERHEAD_BYTES)) {
        const int32_t sealed =
            HandshakeClient_Seal(&peer->handshake, plain, size, bytes, sizeof bytes);
        EXPECT_GT(sealed, 0);
        peer->sent.emplace_back(bytes, bytes + sealed);
        Gate_Receive(&gate, &server, now, peer->address, bytes, sealed);
      }
    }
  }

  void PeerReceive(Peer* peer, const uint8_t* bytes, int32_t size) {
    if (Seal_IsSealedKind(bytes[DATAGRAM_AT_KIND])) {
      uint8_t plain[DATAGRAM_MAX_BYTES];
      int32_t plainSize = 0;
      if (HandshakeClient_Open(&peer->handshake, now, bytes, size, plain, sizeof plain,
                               &plainSize) != HANDSHAKE_OPENED) {
        return;
      }
      if (peer->deliveryUp && DeliveryClient_Receive(&peer->delivery, &workspace_, now, plain,
                                                     plainSize) == DELIVERY_ACCEPTED) {
        HandshakeClient_Heard(&peer->handshake, now);
      }
      return;
    }
    if (Handshake_IsKind(bytes[DATAGRAM_AT_KIND])) {
      peer->handshakeBytesIn += size;
      HandshakeClient_Receive(&peer->handshake, now, bytes, size);
      if (peer->handshake.state == HANDSHAKE_CONNECTED && !peer->deliveryUp) {
        DeliveryClientSettings settings;
        DeliveryClient_DefaultSettings(&settings);
        settings.clientId = peer->handshake.clientId;
        settings.firstSequence = 65'500;
        EXPECT_TRUE(DeliveryClient_Init(&peer->delivery, &settings));
        peer->deliveryUp = true;
      }
      return;
    }
    ++peer->clearDelivery;  // a clear delivery datagram: the server never sends one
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

// The same host from another port.
constexpr PeerAddress WithPort(PeerAddress address, int32_t port) {
  address.port = static_cast<uint16_t>(port);
  return address;
}
// The last four bytes of the IP: the IPv4 address of an IPv4 peer.
constexpr uint32_t PeerHost(const PeerAddress& address) {
  return uint32_t{address.ip[12]} << 24 | uint32_t{address.ip[13]} << 16 |
         uint32_t{address.ip[14]} << 8 | address.ip[15];
}

constexpr PeerAddress kAlice = PeerAddress_V4(0x7F000001u, 40001);
constexpr PeerAddress kBob = PeerAddress_V4(0x7F000001u, 40002);
constexpr PeerAddress kMallory = PeerAddress_V4(0x7F000009u, 50000);
constexpr PeerAddress kVictim = PeerAddress_V4(0x7F00000Au, 6000);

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
          << std::hex << PeerHost(address) << ":" << std::dec << address.port;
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
    std::memcpy(response.publicKey, ExchangeKey(), HANDSHAKE_KEY_BYTES);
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
    EXPECT_EQ(peer->handshakeBytesIn, CHALLENGE_BYTES + WELCOME_BYTES);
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
  EXPECT_EQ(harness.FromStranger(WithPort(kMallory, kMallory.port + 1), spoofed), GATE_DROP_FORGED);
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
  // Clear keepalives and disconnects in the peers' names, even with the nonce someone on the
  // path has seen: ignored, only sealed ones speak for a session.
  HandshakeDatagram leave{};
  leave.kind = DATAGRAM_DISCONNECT;
  leave.nonce = 0xA11CF;
  leave.clientId = alice->handshake.clientId;
  leave.reason = HANDSHAKE_REASON_CLIENT_LEFT;
  EXPECT_EQ(harness.FromStranger(kAlice, leave), GATE_DROP_NOT_SEALED);
  leave.nonce = 0xB0B;  // Bob's nonce, Alice's address
  EXPECT_EQ(harness.FromStranger(kAlice, leave), GATE_DROP_NOT_SEALED);
  leave.nonce = alice->handshake.nonce;
  EXPECT_EQ(harness.FromStranger(kAlice, leave), GATE_DROP_NOT_SEALED);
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
  std::memcpy(replay.publicKey, alice->handshake.kxPublic, HANDSHAKE_KEY_BYTES);
  const uint16_t nextSequence = harness.server.clients[aliceBefore.slot].nextSequence;
  const int64_t queued = harness.server.clients[aliceBefore.slot].queueRing.count;
  for (int32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(harness.FromStranger(kAlice, replay), GATE_REPLAYED);
  }
  EXPECT_EQ(harness.server.clients[aliceBefore.slot].nextSequence, nextSequence);
  EXPECT_EQ(harness.server.clients[aliceBefore.slot].queueRing.count, queued);
  // The same welcome each time, as long as the response: Alice has her keys and ignores them.
  EXPECT_EQ(harness.gate.replyRing.count, 10);
  EXPECT_EQ(harness.strangers[kAlice].sentToServer, 10 * CHALLENGE_RESPONSE_BYTES);
  for (int32_t i = 0; i < harness.gate.replyRing.count; ++i) {
    const GateReply& reply =
        harness.gate.replies[delivery_internal::Ring_At(harness.gate.replyRing, i)];
    ASSERT_EQ(reply.size, WELCOME_BYTES);
    EXPECT_EQ(
        std::memcmp(reply.bytes, harness.gate.sessions[aliceBefore.slot].welcome, WELCOME_BYTES),
        0);
  }
  harness.strangers.erase(kAlice);
  harness.FlushServer();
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
  Gate_MakeCookie(&harness.gate, kMallory, 555, ExchangeKey(), future.window, future.cookie);
  EXPECT_EQ(harness.FromStranger(kMallory, future), GATE_DROP_FORGED);
  // The last µs of the next window: still valid.
  harness.now = windowStart + 2 * windowUs - 1;
  EXPECT_EQ(harness.FromStranger(kMallory, response), GATE_CONNECTED);
  harness.FlushServer();
  EXPECT_EQ(harness.strangers[kMallory].gotFromServer, CHALLENGE_BYTES + WELCOME_BYTES);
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
    const GateIdentity identity = TestIdentity(4);
    ASSERT_TRUE(Gate_Init(&other, &gateSettings, &otherKey, &identity, &server));
    Gate_MakeCookie(&other, kMallory, 777, ExchangeKey(), challenge.window, foreign.cookie);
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
  // The cookie binds the request's exchange key: a response with another key is no response.
  HandshakeDatagram otherKey = ResponseTo(challenge);
  otherKey.publicKey[5] ^= 0x10;
  EXPECT_EQ(harness.FromStranger(kMallory, otherKey), GATE_DROP_FORGED);
  EXPECT_EQ(harness.gate.sessionCount, 2);
  ExpectPeersUnharmed();
  ExpectNoAmplification();
}

TEST_F(GateTest, AFloodOfRequestsFromManyPortsIsLimitedPerHost) {
  // 50,000 requests from one host, 2,000 ports, 500 a tick; the peers tick on.
  const int32_t limit = harness.gate.settings.hostAttemptLimit;
  int64_t challenged = 0;
  for (int32_t round = 0; round < 100; ++round) {
    for (int32_t i = 0; i < 500; ++i) {
      const PeerAddress from =
          WithPort(kMallory, static_cast<uint16_t>(20000 + (round * 500 + i) % 2000));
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
  auto from = [](uint32_t n) { return PeerAddress_V4(0x7F010000u + n, 1000); };
  // Four addresses of four hosts take the eight entries (the host's and the address's); each
  // has its own three attempts.
  for (uint32_t n = 0; n < 4; ++n) {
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
  // Another port of a counted host finds its host's entry but no entry of its own.
  EXPECT_EQ(harness.FromStranger(WithPort(from(1), 1001), Request(1)), GATE_DROP_RATE_LIMITED);
  EXPECT_EQ(harness.gate.stats.attemptOverflow, 6);
  // The first four keep their own count.
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(from(0), Request(1)), GATE_DROP_RATE_LIMITED);
  // In the next window the stale entries are free again: address 9 gets one of its own.
  harness.now += harness.gate.settings.attemptWindowUs;
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_CHALLENGED) << i;
  }
  EXPECT_EQ(harness.FromStranger(from(9), Request(1)), GATE_DROP_RATE_LIMITED);
  EXPECT_EQ(harness.gate.stats.attemptOverflow, 6);
}

TEST(GateAttemptTable, EachPortHasItsLimitWithinItsHostsLimit) {
  GateSettings settings = TestGateSettings();
  settings.attemptLimit = 4;
  settings.hostAttemptLimit = 10;
  GateHarness harness(settings);
  const PeerAddress host = PeerAddress_V4(0x7F000005u, 0);
  const PeerAddress otherHost = PeerAddress_V4(0x7F000006u, 0);
  // Port 1 uses its four attempts; port 2 of the same host still has its own.
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(harness.FromStranger(WithPort(host, 1), Request(1)), GATE_CHALLENGED) << i;
  }
  EXPECT_EQ(harness.FromStranger(WithPort(host, 1), Request(1)), GATE_DROP_RATE_LIMITED);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(harness.FromStranger(WithPort(host, 2), Request(1)), GATE_CHALLENGED) << i;
  }
  // The dropped attempt did not count for the host: two more from port 3 reach its ten.
  EXPECT_EQ(harness.FromStranger(WithPort(host, 3), Request(1)), GATE_CHALLENGED);
  EXPECT_EQ(harness.FromStranger(WithPort(host, 3), Request(1)), GATE_CHALLENGED);
  for (const int32_t port : {3, 4, 5}) {
    EXPECT_EQ(harness.FromStranger(WithPort(host, port), Request(1)), GATE_DROP_RATE_LIMITED)
        << port;
  }
  // Another host, and the same IP over IPv6's own form, are counted apart.
  EXPECT_EQ(harness.FromStranger(WithPort(otherHost, 1), Request(1)), GATE_CHALLENGED);
  PeerAddress v6{};
  v6.ip[15] = 5;
  EXPECT_EQ(harness.FromStranger(WithPort(v6, 1), Request(1)), GATE_CHALLENGED);
  // A new window starts every count again.
  harness.now += harness.gate.settings.attemptWindowUs;
  EXPECT_EQ(harness.FromStranger(WithPort(host, 1), Request(1)), GATE_CHALLENGED);
}

TEST(GateAttemptTable, ManyClientsOfOneHostConnectWithinASecond) {
  constexpr int32_t kClients = 64;
  GateSettings settings;
  Gate_DefaultSettings(&settings);  // the limits as shipped
  settings.maxClients = kClients;
  GateHarness harness(settings, TestKey(3), kClients);
  std::vector<Peer*> peers;
  for (int32_t c = 0; c < kClients; ++c) {
    peers.push_back(harness.AddPeer(PeerAddress_V4(0x7F000001u, static_cast<uint16_t>(30000 + c)),
                                    1000 + static_cast<uint64_t>(c)));
  }
  const int64_t start = harness.now;
  harness.Steps(3);
  EXPECT_LT(harness.now - start, settings.attemptWindowUs);
  int32_t connected = 0;
  for (const Peer* peer : peers) {
    connected += peer->handshake.state == HANDSHAKE_CONNECTED;
  }
  EXPECT_EQ(connected, kClients);
  EXPECT_EQ(harness.gate.sessionCount, kClients);
  EXPECT_EQ(harness.Outcome(GATE_DROP_RATE_LIMITED), 0);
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
        return PeerAddress_V4(0x7F000000u | static_cast<uint32_t>(random() & 0xFFFFFF),
                              static_cast<uint16_t>(random()));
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
  Peer* carol = harness.AddPeer(PeerAddress_V4(0x7F000001u, 40003), 0xCA201);
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(carol));
}

// A client its owner is done with is wiped: its session keys and key exchange are gone, and it
// seals nothing more.
TEST_F(GateTest, AWipedClientHoldsNoKeysAndSealsNothing) {
  HandshakeClient& client = alice->handshake;
  const DatagramHeader header{DATAGRAM_REPORT, 1, 0, 0};
  ReportBody report{};
  uint8_t plain[DATAGRAM_MAX_BYTES];
  const int32_t size = Datagram_WriteReport(plain, sizeof plain, &header, &report);
  uint8_t sealed[DATAGRAM_MAX_BYTES + SEAL_OVERHEAD_BYTES];
  ASSERT_GT(size, 0);
  ASSERT_GT(HandshakeClient_Seal(&client, plain, size, sealed, sizeof sealed), 0);
  ASSERT_FALSE(sodium_is_zero(client.toServer.base.bytes, sizeof client.toServer.base.bytes));
  HandshakeClient_Wipe(&client);
  EXPECT_TRUE(sodium_is_zero(reinterpret_cast<const unsigned char*>(&client), sizeof client));
  EXPECT_EQ(client.state, HANDSHAKE_IDLE);
  EXPECT_EQ(HandshakeClient_Seal(&client, plain, size, sealed, sizeof sealed), 0);
}

TEST(GateLimits, BeyondTheMaximumClientsAreRefusedUntilOneLeaves) {
  GateSettings settings = TestGateSettings();
  settings.maxClients = 2;
  GateHarness harness(settings);
  Peer* first = harness.AddPeer(PeerAddress_V4(0x7F000001u, 1), 11);
  Peer* second = harness.AddPeer(PeerAddress_V4(0x7F000001u, 2), 12);
  Peer* third = harness.AddPeer(PeerAddress_V4(0x7F000001u, 3), 13);
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(first));
  EXPECT_TRUE(harness.Current(second));
  EXPECT_EQ(third->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(third->handshake.reason, HANDSHAKE_REASON_SERVER_FULL);
  EXPECT_EQ(harness.Outcome(GATE_REFUSED_FULL), 1);
  EXPECT_LE(third->handshakeBytesIn, CONNECT_REQUEST_BYTES + CHALLENGE_RESPONSE_BYTES);

  HandshakeClient_Disconnect(&first->handshake, harness.now);
  harness.Flush();
  const HandshakeClientSettings again = PeerSettings();
  ASSERT_TRUE(HandshakeClient_Start(&third->handshake, &again, 14, harness.now));
  harness.Steps(4);
  EXPECT_TRUE(harness.Current(third));
  EXPECT_TRUE(harness.Current(second));
}

TEST_F(GateTest, ANewClientAtAnAddressReplacesItsOldSession) {
  // Alice's program restarts on the same port with a new nonce.
  DeliveryClient_Free(&alice->delivery);
  alice->deliveryUp = false;
  const HandshakeClientSettings settings = PeerSettings();
  const HandshakeDatagram old = [&] {
    HandshakeDatagram d{};
    d.kind = DATAGRAM_CHALLENGE_RESPONSE;
    d.nonce = alice->handshake.nonce;
    d.window = alice->handshake.window;
    std::memcpy(d.cookie, alice->handshake.cookie, HANDSHAKE_COOKIE_BYTES);
    std::memcpy(d.publicKey, alice->handshake.kxPublic, HANDSHAKE_KEY_BYTES);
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

// --- keys and sealing ---------------------------------------------------------------------------

// A client that pins the server's identity connects only to that server; a welcome that was
// changed on the way is dropped, whatever it changed.
TEST(GateIdentityTest, APinnedClientRefusesAnyOtherServerAndEveryChangedWelcome) {
  GateHarness harness;  // its identity: TestIdentity(9)
  struct Case {
    const char* what;
    bool pin;
    uint8_t identitySeed;
    bool connects;
    int32_t reason;
  };
  const Case cases[] = {
      {"no pin", false, 0, true, HANDSHAKE_REASON_NONE},
      {"the server's identity", true, 9, true, HANDSHAKE_REASON_NONE},
      {"another identity", true, 5, false, HANDSHAKE_REASON_WRONG_SERVER},
  };
  uint16_t port = 100;
  for (const Case& c : cases) {
    HandshakeClientSettings settings = PeerSettings();
    settings.pinServer = c.pin;
    std::memcpy(settings.serverIdentity, TestIdentity(c.identitySeed).publicKey,
                HANDSHAKE_KEY_BYTES);
    Peer* peer = harness.AddPeer(PeerAddress_V4(0x7F000001u, port), port, settings);
    ++port;
    harness.Steps(4);
    EXPECT_EQ(peer->handshake.state == HANDSHAKE_CONNECTED, c.connects) << c.what;
    EXPECT_EQ(peer->handshake.stats.wrongServer > 0, !c.connects) << c.what;
    if (c.connects) {
      EXPECT_TRUE(harness.Current(peer)) << c.what;
      continue;
    }
    // It keeps waiting for the right server, then gives up saying why.
    EXPECT_EQ(peer->handshake.state, HANDSHAKE_RESPONDING) << c.what;
    harness.now += peer->handshake.settings.connectTimeoutUs;
    harness.Flush();
    EXPECT_EQ(peer->handshake.state, HANDSHAKE_CLOSED) << c.what;
    EXPECT_EQ(peer->handshake.reason, c.reason) << c.what;
  }

  // A welcome changed in its id, its exchange key, its identity or its signature: dropped.
  HandshakeClient client{};
  const HandshakeClientSettings settings = PeerSettings();
  ASSERT_TRUE(HandshakeClient_Start(&client, &settings, 0xC0FFEE, harness.now));
  const PeerAddress address = PeerAddress_V4(0x7F000002u, 7);
  uint8_t bytes[DATAGRAM_MAX_BYTES];
  int32_t size = HandshakeClient_NextDatagram(&client, harness.now, bytes, sizeof bytes);
  ASSERT_EQ(Gate_Receive(&harness.gate, &harness.server, harness.now, address, bytes, size),
            GATE_CHALLENGED);
  PeerAddress to{};
  int32_t slot = 0;
  size = Gate_NextDatagram(&harness.gate, &harness.server, harness.now, &to, &slot, bytes,
                           sizeof bytes);
  ASSERT_EQ(HandshakeClient_Receive(&client, harness.now, bytes, size), HANDSHAKE_TAKEN);
  size = HandshakeClient_NextDatagram(&client, harness.now, bytes, sizeof bytes);
  ASSERT_EQ(Gate_Receive(&harness.gate, &harness.server, harness.now, address, bytes, size),
            GATE_CONNECTED);
  uint8_t welcome[WELCOME_BYTES];
  ASSERT_EQ(Gate_NextDatagram(&harness.gate, &harness.server, harness.now, &to, &slot, welcome,
                              sizeof welcome),
            WELCOME_BYTES);
  for (int32_t at : {HANDSHAKE_AT_CLIENT_ID, WELCOME_AT_KEY, WELCOME_AT_KEY + 31,
                     WELCOME_AT_IDENTITY, WELCOME_AT_SIGNATURE, WELCOME_AT_SIGNATURE + 63}) {
    uint8_t changed[WELCOME_BYTES];
    std::memcpy(changed, welcome, sizeof changed);
    changed[at] ^= 0x01;
    Datagram_Seal(changed, WELCOME_BYTES);  // a checksum to match: only the signature can tell
    EXPECT_EQ(HandshakeClient_Receive(&client, harness.now, changed, WELCOME_BYTES),
              HANDSHAKE_DROP_SIGNATURE)
        << "byte " << at;
  }
  EXPECT_EQ(client.state, HANDSHAKE_RESPONDING);
  EXPECT_EQ(HandshakeClient_Receive(&client, harness.now, welcome, WELCOME_BYTES), HANDSHAKE_TAKEN);
  EXPECT_EQ(client.state, HANDSHAKE_CONNECTED);
  EXPECT_EQ(client.stats.badSignatures, 6);
}

// Reports of the delivery format forged under Alice's own address and port, by someone who
// cannot see her traffic and by someone who can (replays of what she sent, inside and beyond the
// replay window, and reflections): none reaches the delivery server, and she stays current with
// the same session, without a full update forced on her.
TEST_F(GateTest, ForgedDatagramsUnderTheClientsOwnAddressHaveNoEffect) {
  harness.Steps(80);  // Alice's first reports fall out of the 64-datagram window
  ASSERT_TRUE(harness.Current(alice));
  aliceBefore = StateOf(harness, alice);
  const int64_t delivered = harness.Outcome(GATE_DELIVERED);
  const int64_t sentByServer = harness.gate.stats.sealed;
  const DeliveryServerClientStats& toAlice = harness.server.clients[aliceBefore.slot].stats;
  const DeliveryServerClientStats& toBob = harness.server.clients[bobBefore.slot].stats;
  const int64_t aliceBytes = toAlice.bytesSent;
  const int64_t bobBytes = toBob.bytesSent;
  ASSERT_GT(alice->sent.size(), 70u);
  const std::vector<std::vector<uint8_t>> seen = alice->sent;

  // The attacker on the path: everything Alice sent, again, from her address.
  for (const auto& datagram : seen) {
    EXPECT_EQ(harness.FromStranger(kAlice, datagram.data(), static_cast<int32_t>(datagram.size())),
              GATE_DROP_UNOPENED);
  }

  // The takeover of a blind attacker: reports far ahead in sequence that hold nothing, in the
  // clear and with the sealed flag and guessed counters.
  std::mt19937_64 random(21);
  int64_t forged = 0;
  for (int32_t i = 0; i < 200; ++i) {
    DatagramHeader header{DATAGRAM_REPORT, static_cast<uint16_t>(65'500 + 300 * i), 0, 0};
    ReportBody report{};
    report.clientId = alice->handshake.clientId;
    report.newest = DELIVERY_NO_TICK;
    uint8_t bytes[256];
    const int32_t size = Datagram_WriteReport(bytes, sizeof bytes, &header, &report);
    ASSERT_GT(size, 0);
    EXPECT_EQ(harness.FromStranger(kAlice, bytes, size), GATE_DROP_NOT_SEALED);
    uint8_t sealed[256 + SEAL_OVERHEAD_BYTES];
    std::memcpy(sealed, bytes, static_cast<size_t>(size));
    sealed[DATAGRAM_AT_KIND] |= SEAL_KIND_FLAG;
    const uint32_t counter = static_cast<uint32_t>(random());
    std::memcpy(sealed + SEAL_AT_COUNTER, &counter, 4);
    for (int32_t t = 0; t < SEAL_TAG_BYTES; ++t) {
      sealed[size + t] = static_cast<uint8_t>(random());
    }
    EXPECT_EQ(harness.FromStranger(kAlice, sealed, size + SEAL_OVERHEAD_BYTES), GATE_DROP_UNOPENED);
    ++forged;
    harness.Step();
  }
  // Alice's own datagram reflected back to her does not open with her receiving key.
  const int64_t openedByAlice = alice->handshake.fromServer.opened;
  uint8_t plain[DATAGRAM_MAX_BYTES];
  int32_t plainSize = 0;
  EXPECT_EQ(HandshakeClient_Open(&alice->handshake, harness.now, seen.back().data(),
                                 static_cast<int32_t>(seen.back().size()), plain, sizeof plain,
                                 &plainSize),
            HANDSHAKE_DROP_UNOPENED);
  EXPECT_EQ(alice->handshake.fromServer.opened, openedByAlice);

  const GateStats& stats = harness.gate.stats;
  EXPECT_EQ(stats.unopened[SEAL_DROP_FORGED], forged);
  EXPECT_GT(stats.unopened[SEAL_DROP_STALE], 0);     // beyond the window
  EXPECT_GT(stats.unopened[SEAL_DROP_REPLAYED], 0);  // inside it
  EXPECT_EQ(stats.unopened[SEAL_DROP_STALE] + stats.unopened[SEAL_DROP_REPLAYED],
            static_cast<int64_t>(seen.size()));
  // Only Alice's own reports reached the delivery server, one per tick or so, and the server
  // sent her no more than it would have anyway.
  EXPECT_LE(harness.Outcome(GATE_DELIVERED) - delivered,
            static_cast<int64_t>(alice->sent.size() - seen.size()) +
                static_cast<int64_t>(bob->sent.size()));
  harness.strangers.erase(kAlice);
  ExpectPeersUnharmed();
  EXPECT_EQ(alice->delivery.stats.fullApplied, aliceBefore.fullApplied);
  EXPECT_GT(harness.gate.stats.sealed, sentByServer);
  // Alice got what Bob, who was left alone, got: the world's updates, nothing the attack drew.
  EXPECT_GT(toBob.bytesSent, bobBytes);
  EXPECT_LE(toAlice.bytesSent - aliceBytes, (toBob.bytesSent - bobBytes) * 11 / 10);
  // Both 16-bit delivery sequences wrapped on the way (they started at 65,500), and the keys
  // rotated many times (every 32 datagrams) without a word said.
  EXPECT_LT(alice->delivery.nextSequence, 65'500);
  EXPECT_LT(harness.server.clients[aliceBefore.slot].nextSequence, 65'500);
  EXPECT_GT(alice->handshake.toServer.generation, 4u);
  EXPECT_GT(harness.gate.sessions[aliceBefore.slot].toClient.generation, 4u);
}

// The failure cap: a session whose datagrams fail to open that often ends, and says so sealed.
TEST(GateSealing, TheFailureCapEndsTheSession) {
  GateSettings settings = TestGateSettings();
  settings.seal.failureLimit = 5;
  GateHarness harness(settings);
  Peer* alice = harness.AddPeer(kAlice, 0xA11CE);
  harness.Steps(4);
  ASSERT_TRUE(harness.Current(alice));
  std::vector<uint8_t> forged = alice->sent.back();
  forged[SEAL_AT_COUNTER + 1] ^= 0x01;  // a counter not seen yet, so that the tag is tried
  forged.back() ^= 0x40;
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(harness.FromStranger(kAlice, forged.data(), static_cast<int32_t>(forged.size())),
              GATE_DROP_UNOPENED);
    EXPECT_EQ(Gate_FindSession(&harness.gate, kAlice) >= 0, i < 4) << i;
  }
  EXPECT_EQ(harness.gate.stats.closed[HANDSHAKE_REASON_FORGED], 1);
  harness.FlushServer();
  EXPECT_EQ(alice->handshake.state, HANDSHAKE_CLOSED);
  EXPECT_EQ(alice->handshake.reason, HANDSHAKE_REASON_FORGED);
}

TEST(GateOutbox, RepliesBeyondTheRingAreDroppedAndCounted) {
  GateSettings settings = TestGateSettings();
  settings.outbox = 4;
  settings.attemptLimit = 100;
  GateHarness harness(settings);
  for (uint16_t port = 1; port <= 6; ++port) {
    EXPECT_EQ(harness.FromStranger(WithPort(kMallory, port), Request(port)), GATE_CHALLENGED);
  }
  EXPECT_EQ(harness.gate.stats.repliesDropped, 2);
  harness.FlushServer();
  const PeerAddress fourth = WithPort(kMallory, 4);
  const PeerAddress fifth = WithPort(kMallory, 5);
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
    const GateIdentity identity = TestIdentity(1);
    return !Gate_Init(&gate, &settings, &key, &identity, &harness.server);
  };
  EXPECT_TRUE(refused([](GateSettings* s) { s->maxClients = 0; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->maxClients = 9; }));  // the server has 8
  EXPECT_TRUE(refused([](GateSettings* s) { s->attemptTable = 1000; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->cookieWindowUs = 0; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->disconnectCopies = 17; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->outbox = 0; }));
  EXPECT_TRUE(refused([](GateSettings* s) { s->seal.window = 100; }));
  // An identity whose public half is not its secret's, or none at all.
  const GateSettings settings = TestGateSettings();
  GateIdentity mixed = TestIdentity(1);
  std::memcpy(mixed.publicKey, TestIdentity(2).publicKey, HANDSHAKE_KEY_BYTES);
  EXPECT_FALSE(Gate_Init(&gate, &settings, &key, &mixed, &harness.server));
  const GateIdentity none{};
  EXPECT_FALSE(Gate_Init(&gate, &settings, &key, &none, &harness.server));
  // A server that already has a client is not the gate's alone.
  DeliveryServer_AddClient(&harness.server, harness.now);
  Gate_Free(&harness.gate);
  EXPECT_TRUE(refused([](GateSettings*) {}));
}

// --- over loopback ------------------------------------------------------------------------------

PeerAddress ToPeer(const UdpAddress& address) {
  PeerAddress peer{};
  std::memcpy(peer.ip, address.ip, PEER_IP_BYTES);
  peer.port = address.port;
  return peer;
}
UdpAddress ToUdp(const PeerAddress& address) {
  UdpAddress udp{};
  std::memcpy(udp.ip, address.ip, UDP_IP_BYTES);
  udp.port = address.port;
  return udp;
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
    ASSERT_TRUE(Udp_Open(&attacker, UdpAddress_V4(0x7F000002u, 0), 0));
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
        std::vector<uint8_t> plain(DATAGRAM_MAX_BYTES);
        while (
            (size = DeliveryClient_NextDatagram(&client.peer->delivery, harness.now, plain.data(),
                                                DATAGRAM_MAX_BYTES - SEAL_OVERHEAD_BYTES)) > 0) {
          size = HandshakeClient_Seal(&client.peer->handshake, plain.data(), size, bytes.data(),
                                      DATAGRAM_MAX_BYTES);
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
