#pragma once

#include <compare>
#include <cstdint>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/ring.h>
#include <skelvin/delivery/seal.h>
#include <skelvin/delivery/server.h>

// The connection handshake and its upkeep, for a server on an open port. Like the endpoints it
// does no I/O and reads no clock: time comes in as µs, addresses as plain values.
//
// The server side is the gate. It stands in front of a DeliveryServer: every datagram that
// arrives goes through Gate_Receive, every datagram to send comes out of Gate_NextDatagram, and
// the gate alone adds and removes the server's client slots. A client connects in two round
// trips:
//
//   client                                   server (keeps nothing for it)
//   CONNECT_REQUEST  nonce, kx key  ------>
//                                    <------ CHALLENGE  nonce, window, cookie
//   CHALLENGE_RESPONSE  nonce, window, cookie, kx key, padding ------>
//                                            cookie checked: a client slot, a key exchange
//                                    <------ WELCOME  nonce, client id, kx key, identity,
//                                                     signature
//   sealed: REPORT ...               <-----> sealed: UPDATE ...
//   sealed: DISCONNECT (copies)  ------>  or  <------ sealed: DISCONNECT (copies)
//
// The cookie is a keyed MAC (BLAKE2b, 128 bits) over the client's address (16 bytes, either
// family), its port, its nonce, its key-exchange public key and a coarse time window, with a key
// that is random per server start (or loaded for a fleet). A cookie is valid in the window it was
// made in and the next one; only a client that receives at its address can echo it. Until it has,
// the server never sends an address a datagram larger than the one it answers (every request is
// larger than its challenge, so the amplification is below 1), and a response from any other
// address, with another nonce or key, a changed window or a MAC that does not match is dropped.
//
// Keys. Once the cookie is checked the server makes a fresh key-exchange pair (crypto_kx) for
// the session, derives the session's keys from it and the client's public key, and signs the
// welcome with its long-term identity (Ed25519) over the client's nonce, the client id and both
// exchange keys. The client checks the signature, and the identity itself when it was given one
// (HandshakeClientSettings::pinServer); a welcome that fails either is dropped and counted. The
// two directions' keys are derived from the exchange with crypto_kdf (Seal_DirectionKeys), and
// from then on every datagram of the session, both ways, is sealed (seal.h): updates, reports,
// keepalives and disconnects. A clear datagram of a session's kind from a session's address is
// dropped (GATE_DROP_NOT_SEALED); one that does not open is dropped and counted by reason
// (GATE_DROP_UNOPENED), and after GateSettings::seal.failureLimit of them the session ends
// (HANDSHAKE_REASON_FORGED). Each session has new keys on both sides, so no counter of the seal
// repeats under a key across sessions or restarts.
//
// Limits and full tables:
//   - at most maxClients sessions; a valid response beyond them is answered with a DISCONNECT
//     of reason HANDSHAKE_REASON_SERVER_FULL (no larger than the response);
//   - a session not heard from (an accepted report or keepalive) for idleTimeoutUs ends, with
//     disconnect copies to the client;
//   - per address (family, IP and port), at most attemptLimit handshake datagrams (requests and
//     responses from addresses without a session) per attemptWindowUs, and per host (the IP
//     alone) at most hostAttemptLimit, counted in a fixed table of attemptTable entries. A host
//     is counted first; one over its limit takes no entry for its port. An address or host that
//     finds no free entry (every entry it may take counts one active in the current window)
//     shares one overflow entry, with attemptLimit, with every other in that case;
//   - a session from which seal.failureLimit datagrams failed their tag ends (reason
//     HANDSHAKE_REASON_FORGED), with sealed disconnect copies to the client;
//   - a retired session (address and nonce) is remembered for two cookie windows in a ring of
//     retiredTable entries, so that its response replayed cannot reopen it; a full ring gives up
//     its oldest entry;
//   - replies wait in a ring of `outbox` datagrams; disconnect copies in a list of `outbox`
//     entries. A reply that finds the ring full is not sent, a disconnect that finds the list
//     full goes out once (both counted).
//
// A response replayed for a session that is open (same address, same nonce) changes nothing: the
// same welcome goes out again (it is kept with the session). A valid response from the address of a
// session with another nonce is a new client at that address: the old session ends and a new one
// starts.
//
// Wire layout (little-endian, after the common header of datagram.h, whose sequence, ack and ack
// bits are zero in every handshake datagram; sizes are exact):
//   CONNECT_REQUEST     58 bytes: 18 u64 nonce, 26 32-byte key-exchange public key
//   CHALLENGE           46 bytes: 18 u64 nonce, 26 u32 window, 30 16-byte cookie
//   CHALLENGE_RESPONSE 158 bytes: as the challenge, 46 the request's public key, 78 80 zero bytes
//                                 (as long as the welcome)
//   WELCOME            158 bytes: 18 u64 nonce, 26 u16 client id, 28 u16 zero, 30 the server's
//                                 key-exchange public key, 62 its identity (Ed25519 public key),
//                                 94 64-byte signature (Handshake_WelcomeMessage)
//   DISCONNECT          30 bytes: 18 u64 nonce, 26 u16 client id, 28 u8 reason, 29 u8 zero
//   KEEPALIVE           30 bytes: 18 u64 nonce, 26 u16 client id, 28 u16 zero
// Disconnects and keepalives of a session travel sealed (46 bytes on the wire); only a refusal
// (server full) and the disconnect of a client that has no keys yet go in the clear.

inline constexpr int32_t HANDSHAKE_AT_NONCE = 18;
inline constexpr int32_t HANDSHAKE_AT_WINDOW = 26;
inline constexpr int32_t HANDSHAKE_AT_COOKIE = 30;
inline constexpr int32_t HANDSHAKE_COOKIE_BYTES = 16;
inline constexpr int32_t HANDSHAKE_AT_CLIENT_ID = 26;
inline constexpr int32_t HANDSHAKE_AT_REASON = 28;
inline constexpr int32_t HANDSHAKE_AT_ZERO = 29;
inline constexpr int32_t HANDSHAKE_KEY_BYTES = 32;  // key-exchange and identity public keys
inline constexpr int32_t HANDSHAKE_SIGNATURE_BYTES = 64;
inline constexpr int32_t REQUEST_AT_KEY = 26;
inline constexpr int32_t RESPONSE_AT_KEY = 46;
inline constexpr int32_t RESPONSE_AT_PADDING = 78;
inline constexpr int32_t WELCOME_AT_KEY = 30;
inline constexpr int32_t WELCOME_AT_IDENTITY = 62;
inline constexpr int32_t WELCOME_AT_SIGNATURE = 94;

inline constexpr int32_t CHALLENGE_BYTES = 46;
inline constexpr int32_t CONNECT_REQUEST_BYTES = 58;
inline constexpr int32_t WELCOME_BYTES = 158;
inline constexpr int32_t CHALLENGE_RESPONSE_BYTES = WELCOME_BYTES;
inline constexpr int32_t DISCONNECT_BYTES = 30;
inline constexpr int32_t KEEPALIVE_BYTES = 30;
inline constexpr int32_t HANDSHAKE_MAX_BYTES = WELCOME_BYTES;

// The welcome's kind: the handshake's own, after the kinds of datagram.h.
inline constexpr uint8_t DATAGRAM_WELCOME = 8;

inline constexpr uint16_t HANDSHAKE_NO_CLIENT = 0xFFFF;

enum HandshakeReason : uint8_t {
  HANDSHAKE_REASON_NONE = 0,
  HANDSHAKE_REASON_CLIENT_LEFT = 1,    // the client disconnected
  HANDSHAKE_REASON_SERVER_CLOSED = 2,  // the server ended the session or shut down
  HANDSHAKE_REASON_TIMED_OUT = 3,      // not heard from for the idle timeout
  HANDSHAKE_REASON_SERVER_FULL = 4,    // refused: every session is in use
  HANDSHAKE_REASON_REPLACED = 5,       // a new client connected from the same address
  HANDSHAKE_REASON_NO_ANSWER = 6,      // (client side) the server did not answer in time
  HANDSHAKE_REASON_FORGED = 7,         // too many datagrams of the session failed to open
  HANDSHAKE_REASON_WRONG_SERVER = 8,   // (client side) only welcomes of another identity came
  HANDSHAKE_REASON_COUNT
};
const char* Handshake_ReasonName(int32_t reason);

// One handshake datagram, read or to write. Only the fields of its kind are used.
struct HandshakeDatagram {
  uint8_t kind;    // DATAGRAM_CONNECT_REQUEST .. DATAGRAM_WELCOME
  uint64_t nonce;  // never 0
  uint32_t window;
  uint8_t cookie[HANDSHAKE_COOKIE_BYTES];
  uint16_t clientId;
  uint8_t reason;
  uint8_t publicKey[HANDSHAKE_KEY_BYTES];  // request, response: the client's; welcome: server's
  uint8_t identity[HANDSHAKE_KEY_BYTES];   // welcome: the server's identity
  uint8_t signature[HANDSHAKE_SIGNATURE_BYTES];  // welcome
};

inline bool Handshake_IsKind(uint8_t kind) {
  return kind >= DATAGRAM_CONNECT_REQUEST && kind <= DATAGRAM_WELCOME;
}
// The message the welcome's signature covers.
inline constexpr int32_t WELCOME_MESSAGE_BYTES = 8 + 8 + 2 + 2 * HANDSHAKE_KEY_BYTES;
void Handshake_WelcomeMessage(uint64_t nonce, uint16_t clientId,
                              const uint8_t clientKey[HANDSHAKE_KEY_BYTES],
                              const uint8_t serverKey[HANDSHAKE_KEY_BYTES],
                              uint8_t message[WELCOME_MESSAGE_BYTES]);
// The exact size of a datagram of that kind, 0 for another kind.
int32_t Handshake_Bytes(uint8_t kind);
// The datagram's size, or 0 when it does not fit `capacity` or a field is out of range.
int32_t Handshake_Write(uint8_t* out, int32_t capacity, const HandshakeDatagram* datagram);
// DELIVERY_ACCEPTED, or why it was dropped: the common header's checks (size, protocol,
// version, checksum), a kind that is not a handshake kind, a size that is not the kind's, a
// non-zero sequence, ack, padding or nonce of 0, a reason out of range. Touches only `out`.
int32_t Handshake_Read(const uint8_t* bytes, int32_t size, HandshakeDatagram* out);

// --- keys ---------------------------------------------------------------------------------------

inline constexpr int32_t GATE_KEY_BYTES = 32;
struct GateKey {
  uint8_t bytes[GATE_KEY_BYTES];
};
// False when the crypto library cannot start (then the gate must not run).
bool Gate_StartCrypto();
// A fresh random key.
bool GateKey_Generate(GateKey* key);
// 64 hex digits, with white space before and after allowed and nothing else (a key file's
// content); false, leaving `key` unchanged, otherwise.
bool GateKey_FromText(const char* text, int32_t length, GateKey* key);
void GateKey_Wipe(GateKey* key);

// The server's long-term identity: an Ed25519 key pair, from a seed of 32 bytes (a key file of
// 64 hex digits, as GateKey_FromText reads) or made at start.
struct GateIdentity {
  uint8_t publicKey[HANDSHAKE_KEY_BYTES];
  uint8_t secretKey[64];
};
bool GateIdentity_FromSeed(const GateKey* seed, GateIdentity* identity);
bool GateIdentity_Generate(GateIdentity* identity);
void GateIdentity_Wipe(GateIdentity* identity);
// The public key as 64 hex digits and a terminating zero: what a client is given to pin.
void Handshake_KeyText(const uint8_t key[HANDSHAKE_KEY_BYTES],
                       char text[2 * HANDSHAKE_KEY_BYTES + 1]);

// --- addresses ----------------------------------------------------------------------------------

// An address and port. Both families share one form: the 16 bytes of an IPv6 address in network
// order, an IPv4 address as ::ffff:a.b.c.d; the port in host byte order. A session is bound to
// all of it, so the same host over the other family or from another port is another peer.
inline constexpr int32_t PEER_IP_BYTES = 16;
struct PeerAddress {
  uint8_t ip[PEER_IP_BYTES];
  uint16_t port;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;
};
// The IPv4 address `ip` (host byte order) in that form.
inline constexpr PeerAddress PeerAddress_V4(uint32_t ip, uint16_t port) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, static_cast<uint8_t>(ip >> 24),
           static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)},
          port};
}

// --- the server's gate --------------------------------------------------------------------------

enum GateOutcome : int32_t {
  GATE_DELIVERED = 0,      // a report from a session, taken by the server
  GATE_SERVER_DROPPED,     // a datagram from a session that the server dropped (its own count)
  GATE_CHALLENGED,         // a request answered with a challenge
  GATE_CONNECTED,          // a valid response opened a session
  GATE_RECONNECTED,        // ... replacing the session of another nonce at that address
  GATE_REPLAYED,           // a valid response for the open session: welcome again, nothing changed
  GATE_REFUSED_FULL,       // a valid response with every session in use
  GATE_KEEPALIVE,          // a keepalive of a session
  GATE_CLIENT_LEFT,        // a disconnect of a session: it ended
  GATE_DROP_MALFORMED,     // not a datagram of this protocol, or a malformed handshake datagram
  GATE_DROP_NO_SESSION,    // a delivery datagram, keepalive or disconnect from an address with
                           // no session
  GATE_DROP_WRONG_KIND,    // a kind the server does not take (one it sends)
  GATE_DROP_RATE_LIMITED,  // over the attempt limit of its address
  GATE_DROP_EXPIRED,       // a cookie from a window that has passed
  GATE_DROP_FORGED,        // a cookie that does not match (another address, nonce or key, a
                           // window the server never made)
  GATE_DROP_RETIRED,       // a valid response for a session that has ended
  GATE_DROP_SESSION,       // a keepalive or disconnect with another nonce than the session's
  GATE_DROP_NOT_SEALED,    // a clear delivery datagram, keepalive or disconnect from a session
  GATE_DROP_UNOPENED,      // a sealed datagram of a session that did not open (GateStats::unopened)
  GATE_OUTCOME_COUNT
};
const char* Gate_OutcomeName(int32_t outcome);

struct GateSettings {
  int32_t maxClients;           // sessions, 1 .. the server's maxClients (default 64)
  int64_t cookieWindowUs;       // a cookie is valid in its window and the next (default 5 s)
  int64_t idleTimeoutUs;        // a session not heard from this long ends (default 10 s)
  int32_t attemptLimit;         // handshake datagrams per address per window (default 16)
  int32_t hostAttemptLimit;     // ... per host, all its ports (default 512: 256 clients)
  int64_t attemptWindowUs;      // default 1 s
  int32_t attemptTable;         // addresses and hosts counted, a power of two (default 4096)
  int32_t retiredTable;         // retired sessions remembered (default 256)
  int32_t outbox;               // replies waiting, and disconnects being repeated (default 256)
  int32_t disconnectCopies;     // datagrams per disconnect, 1 .. 16 (default 3)
  int64_t disconnectSpacingUs;  // between them (default 10 ms)
  SealSettings seal;            // of every session (Seal_DefaultSettings)
};
void Gate_DefaultSettings(GateSettings* settings);

struct GateStats {
  int64_t outcomes[GATE_OUTCOME_COUNT];
  int64_t datagramsReceived, bytesReceived;
  // Before an address echoed a valid cookie: what it sent the server, and what it got back.
  int64_t unverifiedBytesReceived, unverifiedBytesSent;
  int64_t handshakeDatagramsSent, handshakeBytesSent;
  int64_t sessionsOpened, sessionsClosed;
  int64_t closed[HANDSHAKE_REASON_COUNT];  // sessions ended, by reason
  int64_t repliesDropped;                  // the reply ring was full
  int64_t disconnectCopiesDropped;         // the disconnect list was full
  int64_t attemptOverflow;                 // attempts counted on the overflow entry
  int64_t unopened[SEAL_RESULT_COUNT];     // sealed datagrams of sessions that did not open
  int64_t sealed;                          // datagrams sealed toward sessions
};

struct GateSession {
  bool used;
  PeerAddress address;
  uint64_t nonce;
  int64_t openedUs;
  int64_t lastHeardUs;
  uint8_t lastCloseReason;  // why the previous session of this slot ended (kept while reused)
  SealSender toClient;
  SealReceiver fromClient;
  uint8_t welcome[WELCOME_BYTES];  // sent again for a replayed response
};

struct GateAttempt {
  PeerAddress address;  // a host's entry: its IP with port 0
  bool host;
  uint32_t window;  // the attempt window it counts in
  int32_t count;
  bool used;
};

struct GateRetired {
  PeerAddress address;
  uint64_t nonce;
  int64_t untilUs;
};

struct GateReply {
  PeerAddress to;
  int32_t size;
  bool unverified;  // to an address that has not echoed a cookie
  uint8_t bytes[HANDSHAKE_MAX_BYTES];
};

struct GateDisconnect {
  PeerAddress to;
  uint64_t nonce;
  uint16_t clientId;
  uint8_t reason;
  int32_t copiesLeft;
  int64_t nextUs;
  SealSender seal;  // the session's sender, carried on after it ended
};

struct GateIndexEntry {  // the sessions by address, sorted
  PeerAddress address;
  int32_t slot;
};

struct Gate {
  GateSettings settings;
  uint8_t macKey[GATE_KEY_BYTES];
  GateIdentity identity;
  uint8_t* scratch;  // a datagram being sealed or opened
  int32_t scratchBytes;
  uint8_t hashKey[16];    // for the attempt table's hash
  int32_t slotCount;      // the server's client slots
  GateSession* sessions;  // by server client slot
  int32_t sessionCount;
  GateIndexEntry* index;  // sessionCount entries, sorted by address
  GateAttempt* attempts;
  GateAttempt overflow;
  GateRetired* retired;  // settings.retiredTable, the newest giving the oldest up (retiredRing)
  delivery_internal::Ring retiredRing;
  GateReply* replies;  // settings.outbox, in the order of replyRing
  delivery_internal::Ring replyRing;
  GateDisconnect* disconnects;
  int32_t disconnectCount;
  int64_t idleCheckUs;  // the next time a session may time out
  GateStats stats;
};

// `server` is the caller's; the gate must see every datagram and send for it from now on, and
// it must have no client yet. The key and the identity are copied (and wiped with the gate).
// False (owning nothing) on bad settings, an identity whose keys do not match, when memory runs
// out or when the crypto library cannot start.
bool Gate_Init(Gate* gate, const GateSettings* settings, const GateKey* key,
               const GateIdentity* identity, const DeliveryServer* server);
void Gate_Free(Gate* gate);

// Takes one datagram that arrived from `from`: a GateOutcome. Replies wait for
// Gate_NextDatagram.
int32_t Gate_Receive(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress from,
                     const uint8_t* bytes, int32_t size);

// Ends the sessions that have been idle too long (call it at least every tick).
void Gate_Expire(Gate* gate, DeliveryServer* server, int64_t nowUs);

// Ends a session from the server's side (reason HANDSHAKE_REASON_SERVER_CLOSED or another),
// sending disconnect copies. False when the slot has no session.
bool Gate_Close(Gate* gate, DeliveryServer* server, int64_t nowUs, int32_t slot, uint8_t reason);
void Gate_CloseAll(Gate* gate, DeliveryServer* server, int64_t nowUs, uint8_t reason);

// The next datagram to send, handshake replies first, then the server's: its size, with the
// address in *to and the server's client slot in *slot (-1 for a handshake datagram); 0 when
// nothing is due. Datagrams of sessions come sealed: `capacity` must allow the server's
// maxDatagramBytes + SEAL_OVERHEAD_BYTES.
int32_t Gate_NextDatagram(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress* to,
                          int32_t* slot, uint8_t* out, int32_t capacity);
// The two halves of Gate_NextDatagram for a caller that seals on several threads: the next
// datagram, with the server's datagrams for sessions still plain (*slot >= 0; handshake datagrams
// come as Gate_NextDatagram gives them, *slot -1), and the seal of a plain one for the session of
// `slot` (its size, 0 when the slot has no session or it does not fit). Gate_SealFor touches only
// that session: calls for different slots may run at once, with nothing else of the gate
// running. A datagram Gate_NextPlain gives for a session must be sealed before the next call
// that may end sessions.
int32_t Gate_NextPlain(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress* to,
                       int32_t* slot, uint8_t* out, int32_t capacity);
int32_t Gate_SealFor(Gate* gate, int32_t slot, const uint8_t* plain, int32_t size, uint8_t* out,
                     int32_t capacity);
// When the gate next has something to do by itself (a disconnect copy, an idle check): 0 while
// replies wait, INT64_MAX when nothing.
int64_t Gate_NextWakeUs(const Gate* gate);

// The server client slot of the session at `address`, or -1.
int32_t Gate_FindSession(const Gate* gate, PeerAddress address);
inline bool Gate_HasSession(const Gate* gate, int32_t slot) {
  return slot >= 0 && slot < gate->slotCount && gate->sessions[slot].used;
}

// The cookie the gate makes for these values (for tests and tools that check one).
void Gate_MakeCookie(const Gate* gate, PeerAddress address, uint64_t nonce,
                     const uint8_t publicKey[HANDSHAKE_KEY_BYTES], uint32_t window,
                     uint8_t cookie[HANDSHAKE_COOKIE_BYTES]);
uint32_t Gate_Window(const Gate* gate, int64_t nowUs);

// --- the client's side --------------------------------------------------------------------------

enum HandshakeState : int32_t {
  HANDSHAKE_IDLE = 0,
  HANDSHAKE_REQUESTING,  // sending requests until a challenge comes
  HANDSHAKE_RESPONDING,  // sending the response until the welcome comes
  HANDSHAKE_CONNECTED,
  HANDSHAKE_CLOSED,  // ended; `reason` says why
};

struct HandshakeClientSettings {
  int64_t retryUs;           // between requests, and between responses (default 100 ms)
  int64_t connectTimeoutUs;  // give up connecting after this long (default 5 s)
  int64_t idleTimeoutUs;     // a session not heard from this long ends (default 10 s)
  int32_t disconnectCopies;  // default 3
  int64_t disconnectSpacingUs;
  bool pinServer;  // take only a welcome signed by `serverIdentity` (default off: any signer)
  uint8_t serverIdentity[HANDSHAKE_KEY_BYTES];
  SealSettings seal;  // Seal_DefaultSettings
};
void HandshakeClient_DefaultSettings(HandshakeClientSettings* settings);

enum HandshakeClientOutcome : int32_t {
  HANDSHAKE_TAKEN = 0,          // changed the state or refreshed the session
  HANDSHAKE_IGNORED,            // valid, but nothing to do in this state
  HANDSHAKE_DROP_MALFORMED,     // not a valid handshake datagram
  HANDSHAKE_DROP_NONCE,         // for another nonce (not ours)
  HANDSHAKE_DROP_WRONG_KIND,    // a kind the client does not take
  HANDSHAKE_DROP_NOT_SEALED,    // a clear keepalive or disconnect once the session has keys
  HANDSHAKE_DROP_SIGNATURE,     // a welcome whose signature does not hold
  HANDSHAKE_DROP_WRONG_SERVER,  // a welcome signed by another identity than the pinned one
  HANDSHAKE_DROP_UNOPENED,      // a sealed datagram that did not open (the receiver counts why)
  HANDSHAKE_OPENED,             // a sealed delivery datagram opened: for the delivery client
};

struct HandshakeClientStats {
  int64_t requestsSent, responsesSent, disconnectsSent;
  int64_t challenges, keepalives, disconnects;  // received with our nonce, in any state
  int64_t welcomes;                             // ... of the keepalives: the one that connected
  int64_t dropped;  // malformed, another nonce, or a kind the client does not take
  int64_t badSignatures, wrongServer;  // welcomes refused
  int64_t notSealed;                   // clear datagrams of the session refused
};

struct HandshakeClient {
  HandshakeClientSettings settings;
  int32_t state;
  uint8_t reason;  // once closed
  uint64_t nonce;
  uint32_t window;
  uint8_t cookie[HANDSHAKE_COOKIE_BYTES];
  uint16_t clientId;
  int64_t startUs;
  int64_t nextSendUs;
  int64_t lastHeardUs;
  int32_t disconnectsLeft;                // copies still to send after a disconnect of our own
  uint8_t kxPublic[HANDSHAKE_KEY_BYTES];  // this attempt's key exchange
  uint8_t kxSecret[HANDSHAKE_KEY_BYTES];
  bool keyed;  // the welcome came: the session's keys are set
  SealSender toServer;
  SealReceiver fromServer;
  HandshakeClientStats stats;
};

// Starts connecting with a random nonce (not 0) at nowUs, with a fresh key-exchange pair. False
// on bad settings, nonce 0 or when the crypto library cannot start.
bool HandshakeClient_Start(HandshakeClient* client, const HandshakeClientSettings* settings,
                           uint64_t nonce, int64_t nowUs);
// A clear handshake datagram from the server: a HandshakeClientOutcome.
int32_t HandshakeClient_Receive(HandshakeClient* client, int64_t nowUs, const uint8_t* bytes,
                                int32_t size);
// A sealed datagram from the server (Seal_IsSealedKind of its kind): opens it into `out`. A
// keepalive or disconnect is taken here; a delivery datagram gives HANDSHAKE_OPENED with
// *plainSize set, for the delivery client. Before the welcome: HANDSHAKE_IGNORED.
int32_t HandshakeClient_Open(HandshakeClient* client, int64_t nowUs, const uint8_t* bytes,
                             int32_t size, uint8_t* out, int32_t capacity, int32_t* plainSize);
// Seals a datagram of the delivery client for the server: its size, or 0 (no keys yet, or it
// does not fit).
int32_t HandshakeClient_Seal(HandshakeClient* client, const uint8_t* plain, int32_t size,
                             uint8_t* out, int32_t capacity);
// A datagram of the session that the delivery client accepted: the session is alive. (Before the
// welcome this does nothing: without it the client does not know its id.)
void HandshakeClient_Heard(HandshakeClient* client, int64_t nowUs);
// Checks the timeouts; then the next datagram due (a request, response or disconnect copy, sealed
// once the session has keys): its size, or 0. `capacity` must allow HANDSHAKE_MAX_BYTES.
int32_t HandshakeClient_NextDatagram(HandshakeClient* client, int64_t nowUs, uint8_t* out,
                                     int32_t capacity);
// Leaves: disconnect copies follow from HandshakeClient_NextDatagram, spaced by the settings.
void HandshakeClient_Disconnect(HandshakeClient* client, int64_t nowUs);
int64_t HandshakeClient_NextWakeUs(const HandshakeClient* client);
// Clears the client, its key exchange and session keys included, when its owner is done with it:
// it is then idle and seals nothing.
void HandshakeClient_Wipe(HandshakeClient* client);
// True once closed and every disconnect copy has gone.
inline bool HandshakeClient_Done(const HandshakeClient* client) {
  return client->state == HANDSHAKE_CLOSED && client->disconnectsLeft == 0;
}
