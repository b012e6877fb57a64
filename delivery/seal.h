#pragma once

#include <cstdint>

#include <skelvin/delivery/datagram.h>

// Sealing: every datagram of a session authenticated and encrypted, one direction at a time. Like
// the endpoints it does no I/O and reads no clock. A sender seals the datagrams an endpoint wrote;
// a receiver opens them and hands the endpoint the datagram exactly as it was written.
//
// A sealed datagram is the plain one with its body encrypted and a tag after it (AEAD:
// ChaCha20-Poly1305, IETF variant, libsodium). Layout, little-endian:
//
//     0  u32  protocol id                      the clear header (bytes 0 .. 17): associated
//     4  u32  seal counter, its low 32 bits    data, sent in the clear and authenticated by
//     8  u8   version                          the tag
//     9  u8   kind | SEAL_KIND_FLAG
//    10  u16  sequence, 12 u16 ack, 14 u32 ack bits (as the endpoint wrote them)
//    18  ...  the endpoint's body, encrypted (as long as it was)
//   end  16-byte tag
//
// so a sealed datagram is SEAL_OVERHEAD_BYTES (16) longer than the plain one. The plain
// datagram's CRC-32C (bytes 4..7) does not travel: the tag authenticates every byte, and the
// counter takes its place. The receiver writes a fresh CRC into what it opened, so the endpoints
// read it as they always have.
//
// The counter is a 64-bit number per direction and session, 0 for the first datagram, one more
// for each; the nonce is 4 zero bytes and the counter (little-endian). The receiver expands the
// 32 bits on the wire to the 64-bit value nearest the newest counter it opened. The key of a
// datagram is that of its generation, counter / rotateEvery: generation keys are derived from the
// direction's key with crypto_kdf (subkey id = generation), so both sides rotate at the same
// counters without a word said, and a receiver opens late datagrams of the previous generation
// with the key it kept. Each session has its own direction keys (from the handshake's key
// exchange), so no nonce repeats under a key, restarts included.
//
// The receiver's replay window holds the last `window` counters. A datagram older than the
// window, or one already opened, is dropped before any decryption; the window advances only
// when a datagram opens. A datagram that does not open changes nothing but the count of its
// reason.

inline constexpr uint8_t SEAL_KIND_FLAG = 0x80;
inline constexpr int32_t SEAL_AT_COUNTER = DATAGRAM_AT_CHECKSUM;
inline constexpr int32_t SEAL_HEADER_BYTES = DATAGRAM_HEADER_BYTES;  // the associated data
inline constexpr int32_t SEAL_TAG_BYTES = 16;
inline constexpr int32_t SEAL_OVERHEAD_BYTES = SEAL_TAG_BYTES;
inline constexpr int32_t SEAL_KEY_BYTES = 32;
inline constexpr int32_t SEAL_WINDOW_MAX = 32768;

inline constexpr bool Seal_IsSealedKind(uint8_t kind) {
  return (kind & SEAL_KIND_FLAG) != 0;
}

struct SealKey {
  uint8_t bytes[SEAL_KEY_BYTES];
};

// The two directions of a session.
enum SealDirection : int32_t {
  SEAL_TO_CLIENT = 0,  // server to client
  SEAL_TO_SERVER = 1,  // client to server
  SEAL_DIRECTION_COUNT
};

struct SealSettings {
  int32_t window;        // counters the replay window holds, 64 .. SEAL_WINDOW_MAX, a power of
                         // two (default 4096: more than a full update of the largest world in
                         // flight)
  uint64_t rotateEvery;  // datagrams per key generation, a power of two (default 2^32): a fact
                         // of the protocol, not agreed on the wire, so both ends of a session
                         // must use the same (other values are for tests)
  int64_t failureLimit;  // datagrams that fail to open (forged, wrong key) before the session
                         // must end (default 2^36)
};
void Seal_DefaultSettings(SealSettings* settings);
bool Seal_SettingsValid(const SealSettings* settings);

// Why a datagram did not open; SEAL_OPENED when it did.
enum SealResult : int32_t {
  SEAL_OPENED = 0,
  SEAL_DROP_SIZE,        // shorter than header and tag, or the opened datagram does not fit
  SEAL_DROP_HEADER,      // another protocol id or version
  SEAL_DROP_NOT_SEALED,  // a kind without the seal flag
  SEAL_DROP_STALE,       // older than the replay window
  SEAL_DROP_REPLAYED,    // a counter already opened
  SEAL_DROP_FORGED,      // the tag does not match: forged, damaged, or another key or direction
  SEAL_RESULT_COUNT
};
const char* Seal_ResultName(int32_t result);

struct SealSender {
  SealKey base;  // the direction's key
  uint64_t rotateEvery;
  uint64_t next;  // the counter of the next datagram
  uint64_t generation;
  SealKey key;  // of `generation`
  int64_t sealed;
};

struct SealReceiver {
  SealKey base;
  SealSettings settings;
  bool any;                             // a datagram has opened
  uint64_t newest;                      // the newest counter opened
  uint64_t bits[SEAL_WINDOW_MAX / 64];  // bit c % window for counter c
  uint64_t generation[2];               // the generations whose keys are kept, by generation % 2
  bool kept[2];
  SealKey keys[2];
  int64_t opened;
  int64_t dropped[SEAL_RESULT_COUNT];
  int64_t failures;  // datagrams whose tag did not match
};

// The keys of both directions of a session from the two keys of its key exchange (the client's
// receive and send keys, which are the server's send and receive keys), each expanded with
// crypto_kdf under a context of its direction.
void Seal_DirectionKeys(const uint8_t toClient[SEAL_KEY_BYTES],
                        const uint8_t toServer[SEAL_KEY_BYTES], SealKey keys[SEAL_DIRECTION_COUNT]);

// False on settings out of range or when the crypto library cannot start.
bool SealSender_Init(SealSender* sender, const SealKey* key, const SealSettings* settings);
bool SealReceiver_Init(SealReceiver* receiver, const SealKey* key, const SealSettings* settings);
void SealSender_Wipe(SealSender* sender);

// Seals the plain datagram `plain` (an endpoint's, with the common header) into `out`: its size
// (size + SEAL_OVERHEAD_BYTES), or 0 when it is shorter than the common header, of another
// protocol id or version, already sealed, does not fit `capacity` or the counter is spent. `out`
// must not overlap `plain`.
int32_t Seal_Datagram(SealSender* sender, const uint8_t* plain, int32_t size, uint8_t* out,
                      int32_t capacity);

// Opens a sealed datagram into `out` (the plain datagram, with its CRC written): SEAL_OPENED with
// *plainSize set, or why not. Nothing but the counts changes on a drop. `out` must not overlap
// `bytes`.
int32_t Seal_Open(SealReceiver* receiver, const uint8_t* bytes, int32_t size, uint8_t* out,
                  int32_t capacity, int32_t* plainSize);

// True once `failureLimit` datagrams failed to open: the session must end.
inline bool SealReceiver_Spent(const SealReceiver* receiver) {
  return receiver->failures >= receiver->settings.failureLimit;
}

// The 64-bit counter nearest `newest` whose low 32 bits are `low` (never below 0).
uint64_t Seal_ExpandCounter(uint64_t newest, uint32_t low);
