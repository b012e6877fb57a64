/*
 * Sets up keyed sessions between a client and a server over datagrams, then keeps and ends them. A
 * client sends a request, gets back a challenge with a cookie, echoes it in a response and
 * receives a signed welcome, from which both ends derive sealing keys. The gate holds no state for
 * a requester until a response proves its address; it then opens a session in the delivery
 * server's slot of the same number. Received datagrams are sorted by kind byte, and sealed ones
 * are opened before the delivery server sees them. Outgoing replies and disconnects wait in the
 * gate until the caller polls for them.
 */
#include <skelvin/delivery/handshake.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/internal.h>
#include <skelvin/delivery/server_internal.h>

// The layout, pinned.
static_assert(HANDSHAKE_AT_NONCE == DATAGRAM_HEADER_BYTES);
// Each offset is the one before plus that field's width, so moving or widening a field stops the
// build here. The nonce takes 8 bytes and the window 4, which puts the cookie 12 bytes after the
// nonce.
static_assert(HANDSHAKE_AT_WINDOW == HANDSHAKE_AT_NONCE + 8);
static_assert(HANDSHAKE_AT_COOKIE == HANDSHAKE_AT_WINDOW + 4);
static_assert(CHALLENGE_BYTES == HANDSHAKE_AT_COOKIE + HANDSHAKE_COOKIE_BYTES);
static_assert(REQUEST_AT_KEY == HANDSHAKE_AT_NONCE + 8);
static_assert(CONNECT_REQUEST_BYTES == REQUEST_AT_KEY + HANDSHAKE_KEY_BYTES);
static_assert(RESPONSE_AT_KEY == CHALLENGE_BYTES);
static_assert(RESPONSE_AT_PADDING == RESPONSE_AT_KEY + HANDSHAKE_KEY_BYTES);
static_assert(WELCOME_AT_KEY == HANDSHAKE_AT_CLIENT_ID + 4);
static_assert(WELCOME_AT_IDENTITY == WELCOME_AT_KEY + HANDSHAKE_KEY_BYTES);
static_assert(WELCOME_AT_SIGNATURE == WELCOME_AT_IDENTITY + HANDSHAKE_KEY_BYTES);
static_assert(WELCOME_BYTES == WELCOME_AT_SIGNATURE + HANDSHAKE_SIGNATURE_BYTES);
// One key size serves both the exchange keys and the signing identity because libsodium's public
// keys are 32 bytes for each. The signing secret key is longer (64 bytes), so it is checked
// against its own field.
static_assert(HANDSHAKE_KEY_BYTES == crypto_kx_PUBLICKEYBYTES);
static_assert(HANDSHAKE_KEY_BYTES == crypto_kx_SECRETKEYBYTES);
static_assert(HANDSHAKE_KEY_BYTES == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(GateIdentity::secretKey) == crypto_sign_SECRETKEYBYTES);
static_assert(GATE_KEY_BYTES == crypto_sign_SEEDBYTES);
static_assert(HANDSHAKE_SIGNATURE_BYTES == crypto_sign_BYTES);
// Gate_Receive tells clear handshake datagrams from sealed ones by the kind byte alone, so the
// welcome's kind must not fall among the sealed kinds.
static_assert(DATAGRAM_WELCOME > DATAGRAM_KEEPALIVE && !Seal_IsSealedKind(DATAGRAM_WELCOME));
// The client id takes two bytes, the reason one and the zero byte one. A keepalive has the same
// length as a disconnect: where that carries reason and zero byte, it has two zero bytes, which
// Handshake_Read checks with one Get16.
static_assert(HANDSHAKE_AT_CLIENT_ID == HANDSHAKE_AT_NONCE + 8);
static_assert(HANDSHAKE_AT_REASON == HANDSHAKE_AT_CLIENT_ID + 2);
static_assert(HANDSHAKE_AT_ZERO == HANDSHAKE_AT_REASON + 1);
static_assert(DISCONNECT_BYTES == HANDSHAKE_AT_ZERO + 1);
static_assert(KEEPALIVE_BYTES == HANDSHAKE_AT_CLIENT_ID + 4);
// What keeps the amplification at most 1: no reply is larger than what it answers.
static_assert(CONNECT_REQUEST_BYTES >= CHALLENGE_BYTES);
// The zero padding after the key in a response is what brings it up to the size of the welcome it
// may earn. Shrinking the padding or growing the welcome must be done together.
static_assert(CHALLENGE_RESPONSE_BYTES >= WELCOME_BYTES);
static_assert(CHALLENGE_RESPONSE_BYTES >= DISCONNECT_BYTES);
static_assert(CHALLENGE_RESPONSE_BYTES >= DISCONNECT_BYTES + SEAL_OVERHEAD_BYTES);
// Replies are stored in fixed buffers and the gate's scratch is at least HANDSHAKE_MAX_BYTES, so
// the constant has to cover the largest clear datagram and the sealed keepalive.
static_assert(HANDSHAKE_MAX_BYTES >= WELCOME_BYTES && HANDSHAKE_MAX_BYTES >= CONNECT_REQUEST_BYTES);
static_assert(HANDSHAKE_MAX_BYTES >= KEEPALIVE_BYTES + SEAL_OVERHEAD_BYTES);
static_assert(HANDSHAKE_MAX_BYTES <= DATAGRAM_MIN_BYTES_LIMIT);
// The cookie is compared with crypto_verify_16, which reads exactly 16 bytes: a cookie of another
// length would be compared in part or read past its end.
static_assert(HANDSHAKE_COOKIE_BYTES == crypto_verify_16_BYTES);
static_assert(HANDSHAKE_COOKIE_BYTES >= crypto_generichash_BYTES_MIN);
static_assert(GATE_KEY_BYTES == crypto_kdf_KEYBYTES);
static_assert(GATE_KEY_BYTES >= crypto_generichash_KEYBYTES_MIN);
static_assert(sizeof(Gate::hashKey) == crypto_shorthash_KEYBYTES);

using namespace delivery_internal;

namespace {

// Stops at the first byte that is not zero. A count of 0 or less gives true, so a response without
// padding would pass.
bool AllZero(const uint8_t* bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// The subkeys of a gate key, one per use.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "skvgate1";
// Gate_Init derives the cookie key from subkey 1 and the attempt table's hash key from subkey 2.
// Distinct numbers keep the two keys independent although both come from one gate key. Changing
// the first number makes cookies already handed out fail.
constexpr uint64_t kCookieSubkey = 1;
constexpr uint64_t kHashSubkey = 2;
// Eight bytes without a terminating zero: Handshake_WelcomeMessage copies sizeof of this array and
// puts the nonce at offset 8. As a string literal it would be nine bytes long.
constexpr char kWelcomeContext[8] = {'s', 'k', 'v', 'w', 'e', 'l', 'c', '1'};

}  // namespace

// --- wire ---------------------------------------------------------------------------------------

const char* Handshake_ReasonName(int32_t reason) {
  // Indexed by the reason's value, so the order must follow the constants. Too many names fail to
  // compile, but too few leave null pointers at the end.
  static constexpr const char* kNames[HANDSHAKE_REASON_COUNT] = {
      "none",     "client left", "server closed", "timed out",   "server full",
      "replaced", "no answer",   "forged",        "wrong server"};
  return reason >= 0 && reason < HANDSHAKE_REASON_COUNT ? kNames[reason] : "unknown";
}

// The exact size of each clear handshake datagram, without the seal's overhead. 0 means that the
// kind is not a handshake kind; both the writer and the reader use that as their test.
int32_t Handshake_Bytes(uint8_t kind) {
  switch (kind) {
    case DATAGRAM_CONNECT_REQUEST:
      return CONNECT_REQUEST_BYTES;
    case DATAGRAM_CHALLENGE:
      return CHALLENGE_BYTES;
    case DATAGRAM_CHALLENGE_RESPONSE:
      return CHALLENGE_RESPONSE_BYTES;
    case DATAGRAM_DISCONNECT:
      return DISCONNECT_BYTES;
    case DATAGRAM_KEEPALIVE:
      return KEEPALIVE_BYTES;
    case DATAGRAM_WELCOME:
      return WELCOME_BYTES;
    default:
      return 0;
  }
}

// Returns the bytes written, or 0 with `out` untouched when the kind is unknown, the buffer too
// small, the nonce 0 or the reason out of range. The reason is checked for every kind, so callers
// start from a zeroed HandshakeDatagram.
int32_t Handshake_Write(uint8_t* out, int32_t capacity, const HandshakeDatagram* datagram) {
  const int32_t size = Handshake_Bytes(datagram->kind);
  if (size == 0 || size > capacity || datagram->nonce == 0 ||
      datagram->reason >= HANDSHAKE_REASON_COUNT) {
    return 0;
  }
  // Clearing first gives the sequence and ack fields, the response's padding and the reserved
  // bytes the zeros that Handshake_Read insists on.
  std::memset(out, 0, static_cast<size_t>(size));
  Put32(out + DATAGRAM_AT_PROTOCOL, DATAGRAM_PROTOCOL_ID);
  out[DATAGRAM_AT_VERSION] = DATAGRAM_VERSION;
  out[DATAGRAM_AT_KIND] = datagram->kind;
  Put64(out + HANDSHAKE_AT_NONCE, datagram->nonce);
  switch (datagram->kind) {
    case DATAGRAM_CONNECT_REQUEST:
      std::memcpy(out + REQUEST_AT_KEY, datagram->publicKey, HANDSHAKE_KEY_BYTES);
      break;
    case DATAGRAM_CHALLENGE_RESPONSE:
      // A response is a challenge's window and cookie echoed back with the client's key added, so
      // after the key it falls through to the challenge's fields.
      std::memcpy(out + RESPONSE_AT_KEY, datagram->publicKey, HANDSHAKE_KEY_BYTES);
      [[fallthrough]];
    case DATAGRAM_CHALLENGE:
      Put32(out + HANDSHAKE_AT_WINDOW, datagram->window);
      std::memcpy(out + HANDSHAKE_AT_COOKIE, datagram->cookie, HANDSHAKE_COOKIE_BYTES);
      break;
    case DATAGRAM_WELCOME:
      Put16(out + HANDSHAKE_AT_CLIENT_ID, datagram->clientId);
      std::memcpy(out + WELCOME_AT_KEY, datagram->publicKey, HANDSHAKE_KEY_BYTES);
      std::memcpy(out + WELCOME_AT_IDENTITY, datagram->identity, HANDSHAKE_KEY_BYTES);
      std::memcpy(out + WELCOME_AT_SIGNATURE, datagram->signature, HANDSHAKE_SIGNATURE_BYTES);
      break;
    case DATAGRAM_DISCONNECT:
      Put16(out + HANDSHAKE_AT_CLIENT_ID, datagram->clientId);
      out[HANDSHAKE_AT_REASON] = datagram->reason;
      break;
    case DATAGRAM_KEEPALIVE:
      Put16(out + HANDSHAKE_AT_CLIENT_ID, datagram->clientId);
      break;
    default:
      break;
  }
  Datagram_Seal(out, size);
  return size;
}

// Returns DELIVERY_ACCEPTED or the reason for the drop, and fills `out` only when accepted. The
// checks go from cheap to detailed: length, kind, exact size, common header, then the kind's own
// fields.
int32_t Handshake_Read(const uint8_t* bytes, int32_t size, HandshakeDatagram* out) {
  if (bytes == nullptr || size < DATAGRAM_HEADER_BYTES) {
    return DROP_TOO_SHORT;
  }
  const uint8_t kind = bytes[DATAGRAM_AT_KIND];
  const int32_t expected = Handshake_Bytes(kind);
  if (expected == 0) {
    return DROP_KIND;
  }
  // The size must match exactly. From here on the fixed offsets of this kind lie inside the
  // buffer, so the reads below need no bounds checks of their own.
  if (size != expected) {
    return size < expected ? DROP_TOO_SHORT : DROP_TOO_LONG;
  }
  // The common header's checks. This version of the datagram reader takes only the delivery
  // kinds: a header that passes all its other checks is reported as of an unknown kind.
  const DatagramLimits limits{HANDSHAKE_MAX_BYTES, 1, 1};
  DatagramHeader header{};
  const int32_t result = Datagram_ReadHeader(bytes, size, &limits, &header);
  if (result != DELIVERY_ACCEPTED && result != DROP_KIND) {
    return result;
  }
  // Handshake datagrams take no part in the delivery sequence. A value in these fields is refused
  // rather than ignored.
  if (Get16(bytes + DATAGRAM_AT_SEQUENCE) != 0 || Get16(bytes + DATAGRAM_AT_ACK) != 0 ||
      Get32(bytes + DATAGRAM_AT_ACK_BITS) != 0) {
    return DROP_FIELD;
  }
  // Parsed into a local first, so that a datagram failing a later check leaves nothing half read
  // in the caller's struct. Kinds that carry no client id report HANDSHAKE_NO_CLIENT.
  HandshakeDatagram read{};
  read.kind = kind;
  read.nonce = Get64(bytes + HANDSHAKE_AT_NONCE);
  read.clientId = HANDSHAKE_NO_CLIENT;
  bool valid = read.nonce != 0;
  switch (kind) {
    case DATAGRAM_CONNECT_REQUEST:
      std::memcpy(read.publicKey, bytes + REQUEST_AT_KEY, HANDSHAKE_KEY_BYTES);
      break;
    case DATAGRAM_CHALLENGE_RESPONSE:
      std::memcpy(read.publicKey, bytes + RESPONSE_AT_KEY, HANDSHAKE_KEY_BYTES);
      valid = valid && AllZero(bytes + RESPONSE_AT_PADDING, size - RESPONSE_AT_PADDING);
      [[fallthrough]];
    case DATAGRAM_CHALLENGE:
      read.window = Get32(bytes + HANDSHAKE_AT_WINDOW);
      std::memcpy(read.cookie, bytes + HANDSHAKE_AT_COOKIE, HANDSHAKE_COOKIE_BYTES);
      break;
    case DATAGRAM_WELCOME:
      read.clientId = Get16(bytes + HANDSHAKE_AT_CLIENT_ID);
      std::memcpy(read.publicKey, bytes + WELCOME_AT_KEY, HANDSHAKE_KEY_BYTES);
      std::memcpy(read.identity, bytes + WELCOME_AT_IDENTITY, HANDSHAKE_KEY_BYTES);
      std::memcpy(read.signature, bytes + WELCOME_AT_SIGNATURE, HANDSHAKE_SIGNATURE_BYTES);
      // The two bytes at the reason's offset are unused in a welcome and must be zero. A welcome
      // must also name a real client id, since the client adopts it as its own.
      valid =
          valid && Get16(bytes + HANDSHAKE_AT_REASON) == 0 && read.clientId != HANDSHAKE_NO_CLIENT;
      break;
    case DATAGRAM_DISCONNECT:
      read.clientId = Get16(bytes + HANDSHAKE_AT_CLIENT_ID);
      read.reason = bytes[HANDSHAKE_AT_REASON];
      valid = valid && read.reason < HANDSHAKE_REASON_COUNT && bytes[HANDSHAKE_AT_ZERO] == 0;
      break;
    // Unknown kinds were turned away by their size of 0, so this branch sees keepalives alone. A
    // new handshake kind needs a case of its own here, or it would be parsed as a keepalive.
    default:  // keepalive
      read.clientId = Get16(bytes + HANDSHAKE_AT_CLIENT_ID);
      valid = valid && Get16(bytes + HANDSHAKE_AT_REASON) == 0;
      break;
  }
  if (!valid) {
    return DROP_FIELD;
  }
  *out = read;
  return DELIVERY_ACCEPTED;
}

// --- keys ---------------------------------------------------------------------------------------

bool Gate_StartCrypto() {
  // sodium_init gives 0 the first time, 1 when the library is already initialised and -1 on
  // failure. Calling this again before each use of the library is therefore fine.
  return sodium_init() >= 0;
}

bool GateKey_Generate(GateKey* key) {
  if (!Gate_StartCrypto()) {
    return false;
  }
  randombytes_buf(key->bytes, sizeof key->bytes);
  return true;
}

// Reads a key written as hex, with blanks or line ends around it allowed but none inside. A
// 32-byte key takes exactly 64 digits; any other length is refused before decoding. `key` is
// written only on success.
bool GateKey_FromText(const char* text, int32_t length, GateKey* key) {
  if (text == nullptr || length < 0) {
    return false;
  }
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  int32_t begin = 0;
  int32_t end = length;
  while (begin < end && isSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && isSpace(text[end - 1])) {
    --end;
  }
  if (end - begin != 2 * GATE_KEY_BYTES) {
    return false;
  }
  GateKey read{};
  size_t bytes = 0;
  const char* stop = nullptr;
  // Given a stop pointer, sodium_hex2bin does not fail on a character that is not hex: it stops
  // there and reports how far it got. The byte count and the stop position are what reject text
  // with a bad digit in the middle.
  const bool ok = sodium_hex2bin(read.bytes, sizeof read.bytes, text + begin,
                                 static_cast<size_t>(end - begin), nullptr, &bytes, &stop) == 0 &&
                  bytes == sizeof read.bytes && stop == text + end;
  if (ok) {
    *key = read;
  }
  // Wiped on failure too, since the local may hold the first part of a mistyped key.
  sodium_memzero(&read, sizeof read);
  return ok;
}

void GateKey_Wipe(GateKey* key) {
  sodium_memzero(key, sizeof *key);
}

// The same seed gives the same key pair each time, so a server that keeps its seed keeps the
// identity its clients may have pinned. GateIdentity_Generate makes a new identity at each call.
bool GateIdentity_FromSeed(const GateKey* seed, GateIdentity* identity) {
  return Gate_StartCrypto() &&
         crypto_sign_seed_keypair(identity->publicKey, identity->secretKey, seed->bytes) == 0;
}

bool GateIdentity_Generate(GateIdentity* identity) {
  return Gate_StartCrypto() && crypto_sign_keypair(identity->publicKey, identity->secretKey) == 0;
}

void GateIdentity_Wipe(GateIdentity* identity) {
  sodium_memzero(identity, sizeof *identity);
}

// Writes two lower-case hex digits a byte and a terminating zero: 64 characters and the zero for a
// 32-byte key.
void Handshake_KeyText(const uint8_t key[HANDSHAKE_KEY_BYTES],
                       char text[2 * HANDSHAKE_KEY_BYTES + 1]) {
  sodium_bin2hex(text, 2 * HANDSHAKE_KEY_BYTES + 1, key, HANDSHAKE_KEY_BYTES);
}

// Builds the bytes that a welcome's signature covers. The gate signs them and the client rebuilds
// them from its own key and the received fields, so both must use this one layout: 8 bytes of
// context, 8 of nonce, 2 of client id, then the two 32-byte keys, 82 in all. The identity is not
// among them; it is the key the signature is verified with.
void Handshake_WelcomeMessage(uint64_t nonce, uint16_t clientId,
                              const uint8_t clientKey[HANDSHAKE_KEY_BYTES],
                              const uint8_t serverKey[HANDSHAKE_KEY_BYTES],
                              uint8_t message[WELCOME_MESSAGE_BYTES]) {
  std::memcpy(message, kWelcomeContext, sizeof kWelcomeContext);
  Put64(message + 8, nonce);
  Put16(message + 16, clientId);
  std::memcpy(message + 18, clientKey, HANDSHAKE_KEY_BYTES);
  std::memcpy(message + 18 + HANDSHAKE_KEY_BYTES, serverKey, HANDSHAKE_KEY_BYTES);
}

// --- the gate -----------------------------------------------------------------------------------

const char* Gate_OutcomeName(int32_t outcome) {
  // Indexed by the outcome's value, in the order of the GATE_ constants. An outcome added in the
  // middle needs its name at the same place.
  static constexpr const char* kNames[GATE_OUTCOME_COUNT] = {
      "delivered",  "server dropped", "challenged",   "connected",   "reconnected",
      "replayed",   "refused full",   "keepalive",    "client left", "malformed",
      "no session", "wrong kind",     "rate limited", "expired",     "forged",
      "retired",    "session",        "not sealed",   "unopened"};
  return outcome >= 0 && outcome < GATE_OUTCOME_COUNT ? kNames[outcome] : "unknown";
}

void Gate_DefaultSettings(GateSettings* settings) {
  *settings = GateSettings{};
  // Gate_Init refuses a gate that allows more clients than the delivery server has, so a smaller
  // server needs this lowered.
  settings->maxClients = 64;
  // A cookie is taken in the window it was made in and the next one. With windows of 5 s it lives
  // between 5 and 10 s, depending on how late in its window it was made.
  settings->cookieWindowUs = 5'000'000;
  settings->idleTimeoutUs = 10'000'000;
  // Attempts are limited per window of one second, twice: 16 for one address with its port, and
  // 512 for a host over all its ports, which leaves room for many clients behind one address.
  settings->attemptLimit = 16;
  settings->hostAttemptLimit = 512;
  settings->attemptWindowUs = 1'000'000;
  // Must stay a power of two, because FindAttempt turns a hash into a position with a mask.
  settings->attemptTable = 4096;
  settings->retiredTable = 256;
  settings->outbox = 256;
  settings->disconnectCopies = 3;
  settings->disconnectSpacingUs = 10'000;
  Seal_DefaultSettings(&settings->seal);
}

namespace {

// Bounds the cost of a lookup to eight entries however full the table is. An address that finds no
// place within them is counted on the shared overflow entry.
constexpr int32_t kAttemptProbes = 8;

bool IsPowerOfTwo(int32_t n) {
  // A power of two has a single bit set, and subtracting one clears it and sets those below: 4096
  // & 4095 is 0, while 6 & 5 is 4.
  return n > 0 && (n & (n - 1)) == 0;
}

// The cookie is a keyed hash of address, nonce, window and the client's exchange key, so the gate
// can check it later by computing it again instead of remembering the request. A response from
// another address, or with another key, nonce or window, gives a different hash. After the IP come
// 2 bytes of port, 8 of nonce and 4 of window, which puts the key at offset 14.
void MakeCookie(const uint8_t* macKey, PeerAddress address, uint64_t nonce,
                const uint8_t* publicKey, uint32_t window, uint8_t* cookie) {
  uint8_t message[PEER_IP_BYTES + 14 + HANDSHAKE_KEY_BYTES];
  std::memcpy(message, address.ip, PEER_IP_BYTES);
  Put16(message + PEER_IP_BYTES, address.port);
  Put64(message + PEER_IP_BYTES + 2, nonce);
  Put32(message + PEER_IP_BYTES + 10, window);
  std::memcpy(message + PEER_IP_BYTES + 14, publicKey, HANDSHAKE_KEY_BYTES);
  crypto_generichash(cookie, HANDSHAKE_COOKIE_BYTES, message, sizeof message, macKey,
                     GATE_KEY_BYTES);
}

// The entry that counts attempts of `address` (of its host alone when `host`) in `window`.
GateAttempt* FindAttempt(Gate* gate, PeerAddress address, bool host, uint32_t window) {
  uint8_t in[PEER_IP_BYTES + 3];
  std::memcpy(in, address.ip, PEER_IP_BYTES);
  Put16(in + PEER_IP_BYTES, address.port);
  // The flag is hashed and compared too, so the count for a host (port 0) stays apart from that of
  // an address whose port really is 0.
  in[PEER_IP_BYTES + 2] = host ? 1 : 0;
  uint8_t hash[crypto_shorthash_BYTES];
  // The hash is keyed with a secret of the gate, so a sender cannot work out which addresses share
  // a place in the table.
  crypto_shorthash(hash, in, sizeof in, gate->hashKey);
  const uint32_t mask = static_cast<uint32_t>(gate->settings.attemptTable - 1);
  const uint32_t start = Get32(hash) & mask;
  GateAttempt* free = nullptr;
  // A table smaller than eight entries is probed once around, not several times over.
  const int32_t probes = std::min(kAttemptProbes, gate->settings.attemptTable);
  for (int32_t k = 0; k < probes; ++k) {
    // The mask wraps the probe at the end of the table: with 4096 entries and a start of 4094 it
    // visits 4094, 4095, 0, 1 and so on.
    GateAttempt* entry = &gate->attempts[(start + static_cast<uint32_t>(k)) & mask];
    // An entry left from an earlier window still matches here. CountAttempt sees the old window
    // and restarts its count.
    if (entry->used && entry->host == host && entry->address == address) {
      return entry;
    }
    // The first entry that is unused or counts an older window can be taken over. The search goes
    // on past it, because the address's own entry may lie further along and a second one would
    // split its count.
    if (free == nullptr && (!entry->used || entry->window != window)) {
      free = entry;
    }
  }
  // Every probed entry is counting someone else in this window. Evicting one would forget its
  // attempts, so the newcomer shares the overflow entry instead.
  if (free == nullptr) {
    return &gate->overflow;
  }
  *free = GateAttempt{address, host, window, 0, true};
  return free;
}

// Counts one attempt on `entry` when it is below `limit` (the overflow entry's is attemptLimit).
bool CountAttempt(Gate* gate, GateAttempt* entry, int32_t limit, uint32_t window) {
  // Counts restart lazily, when an entry is first touched in a new window, so nothing has to sweep
  // the table.
  if (entry->window != window) {
    entry->window = window;
    entry->count = 0;
  }
  if (entry == &gate->overflow) {
    limit = gate->settings.attemptLimit;
  }
  if (entry->count >= limit) {
    return false;
  }
  ++entry->count;
  return true;
}

// An attempt must fit both the host's limit and the address's. The host is checked first, so once
// it has used up its share, new ports of that host no longer take entries in the table. With the
// default limits the 17th attempt from one port in a second is refused although the host has room
// left.
bool TakeAttempt(Gate* gate, PeerAddress from, int64_t nowUs) {
  const uint32_t window = static_cast<uint32_t>(nowUs / gate->settings.attemptWindowUs);
  PeerAddress host = from;
  host.port = 0;
  GateAttempt* hostEntry = FindAttempt(gate, host, true, window);
  gate->stats.attemptOverflow += hostEntry == &gate->overflow;
  if (!CountAttempt(gate, hostEntry, gate->settings.hostAttemptLimit, window)) {
    return false;
  }
  GateAttempt* entry = FindAttempt(gate, from, false, window);
  if (entry == hostEntry) {
    return true;  // both on the overflow entry: counted once
  }
  gate->stats.attemptOverflow += entry == &gate->overflow;
  if (!CountAttempt(gate, entry, gate->settings.attemptLimit, window)) {
    // The host's count went up before the address was checked. Without taking it back, one port
    // over its limit would use up the attempts of the host's other ports.
    --hostEntry->count;  // not an attempt the host made after all
    return false;
  }
  return true;
}

// A place for one more reply, or nullptr (counted in repliesDropped) when the outbox is full.
GateReply* NewReply(Gate* gate) {
  const int32_t at = Ring_Push(&gate->replyRing);
  if (at < 0) {
    ++gate->stats.repliesDropped;
    return nullptr;
  }
  return &gate->replies[at];
}

// With a full outbox the reply is simply not sent. The client repeats its request or response at
// its retry interval, which asks for the reply again. `unverified` marks bytes sent to an address
// that has not yet proved itself, for the statistics in NextHandshake.
void Reply(Gate* gate, PeerAddress to, const HandshakeDatagram& datagram, bool unverified) {
  GateReply* reply = NewReply(gate);
  if (reply == nullptr) {
    return;
  }
  reply->size = Handshake_Write(reply->bytes, sizeof reply->bytes, &datagram);
  reply->to = to;
  reply->unverified = unverified;
}

// Sends the stored welcome byte for byte. A repeated one must carry the same server key and
// signature, as the client may already have derived its keys from an earlier copy.
void SendWelcome(Gate* gate, const GateSession& session) {
  GateReply* reply = NewReply(gate);
  if (reply == nullptr) {
    return;
  }
  std::memcpy(reply->bytes, session.welcome, WELCOME_BYTES);
  reply->size = WELCOME_BYTES;
  reply->to = session.address;
  reply->unverified = false;
}

// The session's keys from the client's exchange key: its welcome signed, its sealing set. False
// when the client's key is not a usable public key.
bool KeySession(Gate* gate, GateSession* session, int32_t slot,
                const uint8_t clientKey[HANDSHAKE_KEY_BYTES]) {
  uint8_t serverPublic[crypto_kx_PUBLICKEYBYTES], serverSecret[crypto_kx_SECRETKEYBYTES];
  uint8_t toServer[crypto_kx_SESSIONKEYBYTES], toClient[crypto_kx_SESSIONKEYBYTES];
  // A fresh exchange pair for each session. Its secret half is wiped below, so the session keys
  // cannot be derived again later, not even with the gate's identity.
  crypto_kx_keypair(serverPublic, serverSecret);
  const bool ok =
      crypto_kx_server_session_keys(toServer, toClient, serverPublic, serverSecret, clientKey) == 0;
  if (ok) {
    SealKey keys[SEAL_DIRECTION_COUNT];
    // The client calls Seal_DirectionKeys with the two keys in this same order, so both ends give
    // each direction the same key. The gate then sends with the client-bound key and receives with
    // the server-bound one.
    Seal_DirectionKeys(toClient, toServer, keys);
    SealSender_Init(&session->toClient, &keys[SEAL_TO_CLIENT], &gate->settings.seal);
    SealReceiver_Init(&session->fromClient, &keys[SEAL_TO_SERVER], &gate->settings.seal);
    sodium_memzero(keys, sizeof keys);
    HandshakeDatagram welcome{};
    welcome.kind = DATAGRAM_WELCOME;
    welcome.nonce = session->nonce;
    welcome.clientId = static_cast<uint16_t>(slot);
    std::memcpy(welcome.publicKey, serverPublic, sizeof serverPublic);
    std::memcpy(welcome.identity, gate->identity.publicKey, HANDSHAKE_KEY_BYTES);
    uint8_t message[WELCOME_MESSAGE_BYTES];
    // Signing the client's key and nonce along with the server's key ties the welcome to this one
    // handshake: it does not verify for a client that made another key.
    Handshake_WelcomeMessage(welcome.nonce, welcome.clientId, clientKey, serverPublic, message);
    crypto_sign_detached(welcome.signature, nullptr, message, sizeof message,
                         gate->identity.secretKey);
    Handshake_Write(session->welcome, WELCOME_BYTES, &welcome);
  }
  // Reached on both outcomes, so the secrets do not stay on the stack when the client's key is
  // refused.
  sodium_memzero(serverSecret, sizeof serverSecret);
  sodium_memzero(toServer, sizeof toServer);
  sodium_memzero(toClient, sizeof toClient);
  return ok;
}

// The notice carries its own copy of the session's sender, because EndSession wipes the session
// right afterwards and the copies go out later.
void QueueDisconnect(Gate* gate, PeerAddress to, uint64_t nonce, uint16_t clientId, uint8_t reason,
                     int64_t nowUs, const SealSender& seal) {
  if (gate->disconnectCount == gate->settings.outbox) {
    // No room for a repeating notice: one copy is sealed now and put in the reply outbox, and the
    // others are counted as dropped. With 3 copies configured that adds 2 to the counter.
    gate->stats.disconnectCopiesDropped += gate->settings.disconnectCopies - 1;
    GateReply* reply = NewReply(gate);
    if (reply == nullptr) {
      return;
    }
    HandshakeDatagram once{};
    once.kind = DATAGRAM_DISCONNECT;
    once.nonce = nonce;
    once.clientId = clientId;
    once.reason = reason;
    uint8_t plain[DISCONNECT_BYTES];
    // Sealing changes the sender's state and the caller's is const, so a local copy is used and
    // wiped once the datagram is made.
    SealSender sender = seal;
    reply->size = Seal_Datagram(&sender, plain, Handshake_Write(plain, sizeof plain, &once),
                                reply->bytes, sizeof reply->bytes);
    reply->to = to;
    reply->unverified = false;
    SealSender_Wipe(&sender);
    return;
  }
  // Due from `nowUs`, so the first copy leaves at the next poll and only the later ones are spaced
  // out.
  gate->disconnects[gate->disconnectCount++] =
      GateDisconnect{to, nonce, clientId, reason, gate->settings.disconnectCopies, nowUs, seal};
}

// Remembers an ended connection until each cookie made so far has expired; otherwise an old
// response could open it again. A cookie made at time t is refused from t plus two windows at the
// latest, hence the 2: with 5 s windows the entry counts for 10 s.
void Retire(Gate* gate, PeerAddress address, uint64_t nonce, int64_t nowUs) {
  gate->retired[Ring_PushOverwrite(&gate->retiredRing)] =
      GateRetired{address, nonce, nowUs + 2 * gate->settings.cookieWindowUs};
}

// A linear scan bounded by the size of the retired table. TakeHandshake runs it after the cookie
// has been checked, so datagrams with a bad cookie do not pay for it.
bool IsRetired(const Gate* gate, PeerAddress address, uint64_t nonce, int64_t nowUs) {
  for (int32_t k = 0; k < gate->retiredRing.count; ++k) {
    const GateRetired& entry = gate->retired[Ring_At(gate->retiredRing, k)];
    if (entry.nonce == nonce && entry.address == address && entry.untilUs > nowUs) {
      return true;
    }
  }
  return false;
}

// A binary search in the index, which is kept sorted by address. It returns where the address is
// or would go, possibly one past the last entry, so the caller must compare before using the
// result.
GateIndexEntry* IndexFind(const Gate* gate, PeerAddress address) {
  GateIndexEntry* end = gate->index + gate->sessionCount;
  GateIndexEntry* at = std::lower_bound(
      gate->index, end, address,
      [](const GateIndexEntry& entry, const PeerAddress& key) { return entry.address < key; });
  return at;
}

// The address must not be in the index already, and there must be room for one more. OpenSession
// sees to the room: it stops at maxClients, which is at most the index's slotCount entries.
void IndexInsert(Gate* gate, PeerAddress address, int32_t slot) {
  GateIndexEntry* at = IndexFind(gate, address);
  GateIndexEntry* end = gate->index + gate->sessionCount;
  // The tail moves up by one, last entry first, because the ranges overlap: inserting B into A, C
  // moves C to place 2 and then writes B at place 1.
  std::move_backward(at, end, end + 1);
  *at = GateIndexEntry{address, slot};
  ++gate->sessionCount;
}

void IndexRemove(Gate* gate, PeerAddress address) {
  GateIndexEntry* at = IndexFind(gate, address);
  GateIndexEntry* end = gate->index + gate->sessionCount;
  if (at != end && at->address == address) {
    std::move(at + 1, end, at);
    --gate->sessionCount;
  }
}

// Ends the session of `slot`, telling the client when `notify`.
void EndSession(Gate* gate, DeliveryServer* server, int32_t slot, uint8_t reason, bool notify,
                int64_t nowUs) {
  GateSession& session = gate->sessions[slot];
  if (notify) {
    // Must come before the wipe below, which clears the address, nonce and sealing state that the
    // notice needs.
    QueueDisconnect(gate, session.address, session.nonce, static_cast<uint16_t>(slot), reason,
                    nowUs, session.toClient);
  }
  Retire(gate, session.address, session.nonce, nowUs);
  IndexRemove(gate, session.address);
  DeliveryServer_RemoveClient(server, slot);
  // Clears the keys along with `used`, which frees the slot. The close reason is set again
  // afterwards so that it can still be read from the empty slot.
  sodium_memzero(static_cast<void*>(&session), sizeof session);
  session.lastCloseReason = reason;
  ++gate->stats.sessionsClosed;
  ++gate->stats.closed[reason];
}

// Returns the slot, -1 when there is no room, or -2 when the client's exchange key cannot be used.
// The caller answers the two failures differently: with a refusal, or with nothing.
int32_t OpenSession(Gate* gate, DeliveryServer* server, PeerAddress from, uint64_t nonce,
                    const uint8_t clientKey[HANDSHAKE_KEY_BYTES], int64_t nowUs) {
  if (gate->sessionCount >= gate->settings.maxClients) {
    return -1;
  }
  const int32_t slot = DeliveryServer_AddClient(server, nowUs);
  // The gate uses the delivery server's slot number as an index into its own sessions, so a slot
  // past its array is given back and treated as no room.
  if (slot < 0 || slot >= gate->slotCount) {
    if (slot >= 0) {
      DeliveryServer_RemoveClient(server, slot);
    }
    return -1;
  }
  GateSession& session = gate->sessions[slot];
  const uint8_t lastCloseReason = session.lastCloseReason;
  std::memset(static_cast<void*>(&session), 0, sizeof session);
  session.used = true;
  session.address = from;
  session.nonce = nonce;
  session.openedUs = nowUs;
  session.lastHeardUs = nowUs;
  session.lastCloseReason = lastCloseReason;
  // On a bad key the delivery client just added is removed again. The session enters the address
  // index only after this step, so the index never points at a session without keys.
  if (!KeySession(gate, &session, slot, clientKey)) {
    session.used = false;
    DeliveryServer_RemoveClient(server, slot);
    return -2;
  }
  IndexInsert(gate, from, slot);
  ++gate->stats.sessionsOpened;
  // The new session's deadline may be earlier than the scheduled check. Without this, a first
  // session would wait on INT64_MAX and never time out.
  gate->idleCheckUs = std::min(gate->idleCheckUs, nowUs + gate->settings.idleTimeoutUs);
  return slot;
}

// A keepalive or disconnect that opened with the keys of the session of `slot`.
int32_t TakeSessionDatagram(Gate* gate, DeliveryServer* server, int64_t nowUs, int32_t slot,
                            const HandshakeDatagram& in) {
  {
    GateSession& session = gate->sessions[slot];
    // A client whose welcome was lost leaves without knowing its id.
    const bool idMatches = in.clientId == slot ||
                           (in.kind == DATAGRAM_DISCONNECT && in.clientId == HANDSHAKE_NO_CLIENT);
    // Even a datagram that opened must name this session's nonce and id. The id is compared with
    // the slot, because the welcome sent the slot number as the client's id.
    if (in.nonce != session.nonce || !idMatches) {
      return GATE_DROP_SESSION;
    }
    if (in.kind == DATAGRAM_KEEPALIVE) {
      session.lastHeardUs = nowUs;
      return GATE_KEEPALIVE;
    }
    // No notice is sent back, since the client has already closed its side.
    EndSession(gate, server, slot, HANDSHAKE_REASON_CLIENT_LEFT, false, nowUs);
    return GATE_CLIENT_LEFT;
  }
}

// A clear handshake datagram from an address, with or without a session (`slot` -1).
int32_t TakeHandshake(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress from,
                      int32_t slot, const HandshakeDatagram& in, int32_t size) {
  // A session at this address means that an earlier response returned a valid cookie from it, so
  // its bytes no longer count as unverified.
  const bool verified = slot >= 0;
  if (in.kind == DATAGRAM_CHALLENGE || in.kind == DATAGRAM_WELCOME) {
    return GATE_DROP_WRONG_KIND;
  }
  if (in.kind == DATAGRAM_KEEPALIVE || in.kind == DATAGRAM_DISCONNECT) {
    // Only sealed ones speak for a session.
    return verified ? GATE_DROP_NOT_SEALED : GATE_DROP_NO_SESSION;
  }
  // A request or a response: an attempt of its address.
  if (!verified) {
    gate->stats.unverifiedBytesReceived += size;
  }
  // Charged before any cookie is computed, so a flood of requests costs table lookups rather than
  // hashes and replies.
  if (!TakeAttempt(gate, from, nowUs)) {
    return GATE_DROP_RATE_LIMITED;
  }
  const uint32_t window = Gate_Window(gate, nowUs);
  if (in.kind == DATAGRAM_CONNECT_REQUEST) {
    HandshakeDatagram challenge{};
    challenge.kind = DATAGRAM_CHALLENGE;
    challenge.nonce = in.nonce;
    challenge.window = window;
    MakeCookie(gate->macKey, from, in.nonce, in.publicKey, window, challenge.cookie);
    Reply(gate, from, challenge, !verified);
    return GATE_CHALLENGED;
  }
  // A response: the cookie first, then what it is for.
  uint8_t cookie[HANDSHAKE_COOKIE_BYTES];
  // Recomputed for the window the response names, not the current one. The window is part of the
  // hash, so a client cannot put a newer one beside an old cookie.
  MakeCookie(gate->macKey, from, in.nonce, in.publicKey, in.window, cookie);
  const bool matches = crypto_verify_16(cookie, in.cookie) == 0;
  // A window ahead of the gate's own cannot have come from it at this time. The check also keeps
  // the unsigned subtraction below from wrapping.
  if (!matches || in.window > window) {
    return GATE_DROP_FORGED;
  }
  // With 5 s windows, a cookie made at 4.9 s belongs to window 0. It is taken while the window is
  // 0 or 1, that is until 10 s, and refused in window 2.
  if (window - in.window > 1) {
    return GATE_DROP_EXPIRED;
  }
  // The client repeats its response when the welcome was lost. Opening a new session would change
  // the keys under a client that did get the first welcome, so the same one is sent again.
  if (verified && gate->sessions[slot].nonce == in.nonce) {
    SendWelcome(gate, gate->sessions[slot]);
    return GATE_REPLAYED;
  }
  if (IsRetired(gate, from, in.nonce, nowUs)) {
    return GATE_DROP_RETIRED;
  }
  const bool replacing = verified;
  // A valid response with a new nonce from a connected address is a client that started over. The
  // old session ends first, since the index holds one entry per address, and its freed place lets
  // the client back in on a full server.
  if (replacing) {
    EndSession(gate, server, slot, HANDSHAKE_REASON_REPLACED, true, nowUs);
  }
  const int32_t opened = OpenSession(gate, server, from, in.nonce, in.publicKey, nowUs);
  if (opened == -2) {
    return GATE_DROP_MALFORMED;  // the exchange key is not a public key
  }
  if (opened < 0) {
    HandshakeDatagram refusal{};
    refusal.kind = DATAGRAM_DISCONNECT;
    refusal.nonce = in.nonce;
    // A refused client has no slot, so the refusal goes out in the clear with no client id. It
    // counts as verified because the cookie has just proved the address.
    refusal.clientId = HANDSHAKE_NO_CLIENT;
    refusal.reason = HANDSHAKE_REASON_SERVER_FULL;
    Reply(gate, from, refusal, false);
    return GATE_REFUSED_FULL;
  }
  SendWelcome(gate, gate->sessions[opened]);
  return replacing ? GATE_RECONNECTED : GATE_CONNECTED;
}

// A sealed datagram from the address of the session of `slot`.
int32_t ReceiveSealed(Gate* gate, DeliveryServer* server, int64_t nowUs, int32_t slot,
                      const uint8_t* bytes, int32_t size) {
  // The datagram is opened into the gate's scratch buffer. The plain bytes last only until the
  // next use of the scratch, which Gate_NextDatagram also writes to.
  GateSession& session = gate->sessions[slot];
  int32_t plainSize = 0;
  const int32_t opened =
      Seal_Open(&session.fromClient, bytes, size, gate->scratch, gate->scratchBytes, &plainSize);
  if (opened != SEAL_OPENED) {
    ++gate->stats.unopened[opened];
    // Once the receiver reports itself spent by datagrams that did not open, the session is given
    // up and the client is told, rather than left with keys that can no longer be relied on.
    if (SealReceiver_Spent(&session.fromClient)) {
      EndSession(gate, server, slot, HANDSHAKE_REASON_FORGED, true, nowUs);
    }
    return GATE_DROP_UNOPENED;
  }
  const uint8_t* plain = gate->scratch;
  if (!Handshake_IsKind(plain[DATAGRAM_AT_KIND])) {
    // Only a datagram the delivery server accepts refreshes lastHeardUs, so a client whose
    // datagrams are all dropped still times out.
    if (DeliveryServer_Receive(server, nowUs, slot, plain, plainSize) != DELIVERY_ACCEPTED) {
      return GATE_SERVER_DROPPED;
    }
    session.lastHeardUs = nowUs;
    return GATE_DELIVERED;
  }
  HandshakeDatagram in{};
  if (Handshake_Read(plain, plainSize, &in) != DELIVERY_ACCEPTED) {
    return GATE_DROP_MALFORMED;
  }
  // Requests, responses, challenges and welcomes belong outside the seal and are refused here even
  // when they opened correctly.
  if (in.kind != DATAGRAM_KEEPALIVE && in.kind != DATAGRAM_DISCONNECT) {
    return GATE_DROP_WRONG_KIND;
  }
  return TakeSessionDatagram(gate, server, nowUs, slot, in);
}

}  // namespace

uint32_t Gate_Window(const Gate* gate, int64_t nowUs) {
  // Times below 0 count as window 0; a negative quotient would turn into a huge window number.
  return static_cast<uint32_t>(std::max<int64_t>(nowUs, 0) / gate->settings.cookieWindowUs);
}

void Gate_MakeCookie(const Gate* gate, PeerAddress address, uint64_t nonce,
                     const uint8_t publicKey[HANDSHAKE_KEY_BYTES], uint32_t window,
                     uint8_t cookie[HANDSHAKE_COOKIE_BYTES]) {
  MakeCookie(gate->macKey, address, nonce, publicKey, window, cookie);
}

bool Gate_Init(Gate* gate, const GateSettings* settings, const GateKey* key,
               const GateIdentity* identity, const DeliveryServer* server) {
  // Zeroed before any check, so Gate_Free may be called on a gate whose init failed.
  std::memset(static_cast<void*>(gate), 0, sizeof *gate);
  const GateSettings& s = *settings;
  if (server == nullptr || server->clients == nullptr || s.maxClients < 1 ||
      s.maxClients > server->settings.maxClients || s.cookieWindowUs < 1 || s.idleTimeoutUs < 1 ||
      s.attemptLimit < 1 || s.hostAttemptLimit < 1 || s.attemptWindowUs < 1 ||
      !IsPowerOfTwo(s.attemptTable) || s.retiredTable < 1 || s.outbox < 1 ||
      s.disconnectCopies < 1 || s.disconnectCopies > 16 || s.disconnectSpacingUs < 0 ||
      !Seal_SettingsValid(&s.seal)) {
    return false;
  }
  // Each connected client of the server must have a session in the gate, since outgoing datagrams
  // look up their address and keys by slot. Clients connected beforehand would have neither.
  for (int32_t c = 0; c < server->settings.maxClients; ++c) {
    if (server->clients[c].connected) {
      return false;
    }
  }
  if (!Gate_StartCrypto()) {
    return false;
  }
  // An identity whose halves do not belong together would sign welcomes no client takes.
  uint8_t publicKey[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(publicKey, identity->secretKey);
  // The public half is worked out again from the secret key and compared with the stored one. The
  // test for zeros catches an identity that was never filled in.
  if (sodium_memcmp(publicKey, identity->publicKey, sizeof publicKey) != 0 ||
      sodium_is_zero(identity->publicKey, sizeof publicKey)) {
    return false;
  }
  gate->settings = s;
  gate->slotCount = server->settings.maxClients;
  gate->identity = *identity;
  // Scratch holds a delivery datagram on its way out, or whatever a received one opens to, so it
  // is sized for the larger of the two formats.
  gate->scratchBytes = std::max(server->settings.maxDatagramBytes, HANDSHAKE_MAX_BYTES);
  crypto_kdf_derive_from_key(gate->macKey, sizeof gate->macKey, kCookieSubkey, kKdfContext,
                             key->bytes);
  crypto_kdf_derive_from_key(gate->hashKey, sizeof gate->hashKey, kHashSubkey, kKdfContext,
                             key->bytes);
  // Sized by the server's slots, not by the gate's maxClients: the server may hand out any of its
  // slots even when the gate admits fewer clients.
  gate->sessions = Allocate<GateSession>(gate->slotCount);
  gate->index = Allocate<GateIndexEntry>(gate->slotCount);
  gate->attempts = Allocate<GateAttempt>(s.attemptTable);
  gate->retired = Allocate<GateRetired>(s.retiredTable);
  gate->replies = Allocate<GateReply>(s.outbox);
  Ring_Init(&gate->retiredRing, s.retiredTable);
  Ring_Init(&gate->replyRing, s.outbox);
  gate->disconnects = Allocate<GateDisconnect>(s.outbox);
  gate->scratch = Allocate<uint8_t>(gate->scratchBytes);
  // All allocations are checked together. Gate_Free accepts the null pointers among them, so one
  // exit cleans up whatever was obtained.
  if (gate->sessions == nullptr || gate->index == nullptr || gate->attempts == nullptr ||
      gate->retired == nullptr || gate->replies == nullptr || gate->disconnects == nullptr ||
      gate->scratch == nullptr) {
    Gate_Free(gate);
    return false;
  }
  // No session yet, so no idle deadline. OpenSession lowers this when the first one opens.
  gate->idleCheckUs = INT64_MAX;
  return true;
}

// Sessions and pending disconnects hold sealing keys, so they are wiped before their memory goes
// back. The gate itself is zeroed last, because the sizes come from it; a second call then finds
// null pointers and does nothing.
void Gate_Free(Gate* gate) {
  if (gate->sessions != nullptr) {
    sodium_memzero(static_cast<void*>(gate->sessions),
                   sizeof(GateSession) * static_cast<size_t>(gate->slotCount));
  }
  if (gate->disconnects != nullptr) {
    sodium_memzero(static_cast<void*>(gate->disconnects),
                   sizeof(GateDisconnect) * static_cast<size_t>(gate->settings.outbox));
  }
  std::free(gate->scratch);
  std::free(gate->sessions);
  std::free(gate->index);
  std::free(gate->attempts);
  std::free(gate->retired);
  std::free(gate->replies);
  std::free(gate->disconnects);
  sodium_memzero(static_cast<void*>(gate), sizeof *gate);
}

// Returns the slot of the session at this address, or -1. The search yields only a position, so
// the end and the address are both checked.
int32_t Gate_FindSession(const Gate* gate, PeerAddress address) {
  const GateIndexEntry* at = IndexFind(gate, address);
  return at != gate->index + gate->sessionCount && at->address == address ? at->slot : -1;
}

int32_t Gate_Receive(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress from,
                     const uint8_t* bytes, int32_t size) {
  ++gate->stats.datagramsReceived;
  gate->stats.bytesReceived += size;
  const int32_t slot = Gate_FindSession(gate, from);
  int32_t outcome;
  // A datagram too short to have a kind byte takes the other branch, where Handshake_Read rejects
  // it for its length without the byte being read.
  if (size > DATAGRAM_AT_KIND && !Handshake_IsKind(bytes[DATAGRAM_AT_KIND])) {
    if (slot < 0) {
      outcome = GATE_DROP_NO_SESSION;  // whatever it is, nothing reads it
    } else if (Seal_IsSealedKind(bytes[DATAGRAM_AT_KIND])) {
      outcome = ReceiveSealed(gate, server, nowUs, slot, bytes, size);
    } else {
      outcome = GATE_DROP_NOT_SEALED;
    }
  } else {
    HandshakeDatagram in{};
    if (Handshake_Read(bytes, size, &in) != DELIVERY_ACCEPTED) {
      outcome = GATE_DROP_MALFORMED;
    } else {
      outcome = TakeHandshake(gate, server, nowUs, from, slot, in, size);
    }
  }
  // Each datagram ends in exactly one outcome, so the outcome counters add up to
  // datagramsReceived.
  ++gate->stats.outcomes[outcome];
  return outcome;
}

void Gate_Expire(Gate* gate, DeliveryServer* server, int64_t nowUs) {
  // idleCheckUs is no later than the earliest deadline, which makes most calls return at once.
  // Hearing from a client does not update it: with a 10 s timeout, a session opened at 0 s and
  // heard at 8 s is scanned at 10 s, found due at 18 s, and the check moves there.
  if (nowUs < gate->idleCheckUs) {
    return;
  }
  int64_t next = INT64_MAX;
  for (int32_t slot = 0; slot < gate->slotCount; ++slot) {
    const GateSession& session = gate->sessions[slot];
    if (!session.used) {
      continue;
    }
    const int64_t deadline = session.lastHeardUs + gate->settings.idleTimeoutUs;
    if (nowUs >= deadline) {
      EndSession(gate, server, slot, HANDSHAKE_REASON_TIMED_OUT, true, nowUs);
    } else {
      next = std::min(next, deadline);
    }
  }
  gate->idleCheckUs = next;
}

// False, changing nothing, when the slot has no session or the reason is out of range; the reason
// indexes the counters of closed sessions.
bool Gate_Close(Gate* gate, DeliveryServer* server, int64_t nowUs, int32_t slot, uint8_t reason) {
  if (!Gate_HasSession(gate, slot) || reason >= HANDSHAKE_REASON_COUNT) {
    return false;
  }
  EndSession(gate, server, slot, reason, true, nowUs);
  return true;
}

// Only queues the notices. The caller must go on polling for datagrams afterwards, or the clients
// hear nothing and have to time out.
void Gate_CloseAll(Gate* gate, DeliveryServer* server, int64_t nowUs, uint8_t reason) {
  for (int32_t slot = 0; slot < gate->slotCount; ++slot) {
    Gate_Close(gate, server, nowUs, slot, reason);
  }
}

namespace {

// The next handshake reply or disconnect copy that is due: its size, or 0.
int32_t NextHandshake(Gate* gate, int64_t nowUs, PeerAddress* to, int32_t* slot, uint8_t* out,
                      int32_t capacity) {
  // Replies go before disconnect copies. One that is empty or larger than `capacity` is discarded
  // and the next is tried, so a small buffer loses replies instead of blocking the queue.
  while (!Ring_Empty(gate->replyRing)) {
    const GateReply& reply = gate->replies[Ring_Pop(&gate->replyRing)];
    if (reply.size <= 0 || reply.size > capacity) {
      continue;
    }
    std::memcpy(out, reply.bytes, static_cast<size_t>(reply.size));
    *to = reply.to;
    *slot = -1;
    ++gate->stats.handshakeDatagramsSent;
    gate->stats.handshakeBytesSent += reply.size;
    if (reply.unverified) {
      gate->stats.unverifiedBytesSent += reply.size;
    }
    return reply.size;
  }
  for (int32_t i = 0; i < gate->disconnectCount; ++i) {
    GateDisconnect& pending = gate->disconnects[i];
    if (pending.nextUs > nowUs) {
      continue;
    }
    HandshakeDatagram datagram{};
    datagram.kind = DATAGRAM_DISCONNECT;
    datagram.nonce = pending.nonce;
    datagram.clientId = pending.clientId;
    datagram.reason = pending.reason;
    uint8_t plain[DISCONNECT_BYTES];
    // Sealed afresh for each copy, with the sender stored in the notice, so the copies are
    // separate sealed datagrams and not one repeated.
    const int32_t size = Seal_Datagram(
        &pending.seal, plain, Handshake_Write(plain, sizeof plain, &datagram), out, capacity);
    *to = pending.to;
    *slot = -1;
    pending.nextUs = nowUs + gate->settings.disconnectSpacingUs;
    // After its last copy the notice is replaced by the last one in the list, so the order is not
    // kept. The vacated place is wiped because it still holds a sender with its keys.
    if (--pending.copiesLeft == 0) {
      gate->disconnects[i] = gate->disconnects[--gate->disconnectCount];
      sodium_memzero(static_cast<void*>(&gate->disconnects[gate->disconnectCount]),
                     sizeof(GateDisconnect));
    }
    if (size > 0) {
      ++gate->stats.handshakeDatagramsSent;
      gate->stats.handshakeBytesSent += size;
      return size;
    }
  }
  return 0;
}

// The server's next datagram for a session, plain.
int32_t NextOfServer(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress* to,
                     int32_t* slot, uint8_t* out, int32_t capacity) {
  int32_t client = -1;
  while (const int32_t size = DeliveryServer_NextDatagram(server, nowUs, &client, out, capacity)) {
    // Every client slot of the server is a session the gate opened; a datagram for any other
    // would go to no one.
    if (Gate_HasSession(gate, client)) {
      *to = gate->sessions[client].address;
      *slot = client;
      ++gate->stats.sealed;
      return size;
    }
  }
  return 0;
}

}  // namespace

// Handshake traffic first, then the delivery server's datagrams, which are written to scratch and
// sealed from there into `out`. One that cannot be sealed is passed over for the next. Returns 0
// when nothing is due.
int32_t Gate_NextDatagram(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress* to,
                          int32_t* slot, uint8_t* out, int32_t capacity) {
  if (const int32_t size = NextHandshake(gate, nowUs, to, slot, out, capacity)) {
    return size;
  }
  while (const int32_t size =
             NextOfServer(gate, server, nowUs, to, slot, gate->scratch, gate->scratchBytes)) {
    if (const int32_t sealed = Gate_SealFor(gate, *slot, gate->scratch, size, out, capacity)) {
      return sealed;
    }
  }
  return 0;
}

// Like Gate_NextDatagram, but leaves the sealing to the caller. A `slot` of -1 marks a handshake
// datagram that goes out as it is; any other slot means plain bytes that must pass through
// Gate_SealFor before they are sent.
int32_t Gate_NextPlain(Gate* gate, DeliveryServer* server, int64_t nowUs, PeerAddress* to,
                       int32_t* slot, uint8_t* out, int32_t capacity) {
  if (const int32_t size = NextHandshake(gate, nowUs, to, slot, out, capacity)) {
    return size;
  }
  return NextOfServer(gate, server, nowUs, to, slot, out, capacity);
}

int32_t Gate_SealFor(Gate* gate, int32_t slot, const uint8_t* plain, int32_t size, uint8_t* out,
                     int32_t capacity) {
  // Checked at the time of sealing, because the session may have ended since Gate_NextPlain gave
  // out the datagram. 0 then tells the caller to drop it.
  return Gate_HasSession(gate, slot)
             ? Seal_Datagram(&gate->sessions[slot].toClient, plain, size, out, capacity)
             : 0;
}

// The earliest time at which the gate itself has work: 0 for a waiting reply, else the idle check
// or the next disconnect copy. It does not ask the delivery server, whose datagrams have their own
// times.
int64_t Gate_NextWakeUs(const Gate* gate) {
  if (!Ring_Empty(gate->replyRing)) {
    return 0;  // due at once
  }
  int64_t next = gate->idleCheckUs;
  for (int32_t i = 0; i < gate->disconnectCount; ++i) {
    next = std::min(next, gate->disconnects[i].nextUs);
  }
  return next;
}

// --- the client's side --------------------------------------------------------------------------

void HandshakeClient_DefaultSettings(HandshakeClientSettings* settings) {
  *settings = HandshakeClientSettings{};
  // With a retry every 100 ms and 5 s to connect, a request or response is sent up to about 50
  // times before the client gives up.
  settings->retryUs = 100'000;
  settings->connectTimeoutUs = 5'000'000;
  settings->idleTimeoutUs = 10'000'000;
  settings->disconnectCopies = 3;
  settings->disconnectSpacingUs = 10'000;
  settings->pinServer = false;
  Seal_DefaultSettings(&settings->seal);
}

bool HandshakeClient_Start(HandshakeClient* client, const HandshakeClientSettings* settings,
                           uint64_t nonce, int64_t nowUs) {
  std::memset(static_cast<void*>(client), 0, sizeof *client);
  const HandshakeClientSettings& s = *settings;
  // A nonce of 0 would make each later Handshake_Write fail, so it is refused at the start.
  if (nonce == 0 || s.retryUs < 1 || s.connectTimeoutUs < 1 || s.idleTimeoutUs < 1 ||
      s.disconnectCopies < 1 || s.disconnectCopies > 16 || s.disconnectSpacingUs < 0 ||
      !Seal_SettingsValid(&s.seal) || !Gate_StartCrypto()) {
    return false;
  }
  client->settings = s;
  client->state = HANDSHAKE_REQUESTING;
  client->nonce = nonce;
  client->clientId = HANDSHAKE_NO_CLIENT;
  client->startUs = nowUs;
  client->nextSendUs = nowUs;
  client->lastHeardUs = nowUs;
  // One pair for the whole handshake. The request and the response must carry the same public key,
  // because the cookie was computed over it.
  crypto_kx_keypair(client->kxPublic, client->kxSecret);
  return true;
}

namespace {

// Changes the state and leaves the keys in place, since sealed disconnects may still have to go
// out after closing.
void CloseClient(HandshakeClient* client, uint8_t reason) {
  client->state = HANDSHAKE_CLOSED;
  client->reason = reason;
}

// The welcome, checked: its signature, its identity when one is pinned, then the session's keys.
int32_t TakeWelcome(HandshakeClient* client, int64_t nowUs, const HandshakeDatagram& in) {
  uint8_t message[WELCOME_MESSAGE_BYTES];
  // Built with the client's own public key, not with one from the datagram, so a welcome signed
  // for another client's key fails to verify. Any failure below leaves the state as it was, and
  // the client keeps repeating its response until its connect timeout.
  Handshake_WelcomeMessage(in.nonce, in.clientId, client->kxPublic, in.publicKey, message);
  if (crypto_sign_verify_detached(in.signature, message, sizeof message, in.identity) != 0) {
    ++client->stats.badSignatures;
    return HANDSHAKE_DROP_SIGNATURE;
  }
  // Checked after the signature, so wrongServer counts servers that really hold the identity they
  // show. HandshakeClient_NextDatagram uses that counter to choose the reason when the connection
  // times out.
  if (client->settings.pinServer &&
      sodium_memcmp(in.identity, client->settings.serverIdentity, HANDSHAKE_KEY_BYTES) != 0) {
    ++client->stats.wrongServer;
    return HANDSHAKE_DROP_WRONG_SERVER;
  }
  uint8_t toClient[crypto_kx_SESSIONKEYBYTES], toServer[crypto_kx_SESSIONKEYBYTES];
  // The receive key comes first in libsodium's call, so toClient is first here and toServer is
  // first on the gate's side. Swapping them at one end would leave each side unable to open the
  // other's datagrams.
  if (crypto_kx_client_session_keys(toClient, toServer, client->kxPublic, client->kxSecret,
                                    in.publicKey) != 0) {
    ++client->stats.badSignatures;  // a signed key that is no key: the server's fault
    return HANDSHAKE_DROP_SIGNATURE;
  }
  SealKey keys[SEAL_DIRECTION_COUNT];
  Seal_DirectionKeys(toClient, toServer, keys);
  SealSender_Init(&client->toServer, &keys[SEAL_TO_SERVER], &client->settings.seal);
  SealReceiver_Init(&client->fromServer, &keys[SEAL_TO_CLIENT], &client->settings.seal);
  sodium_memzero(keys, sizeof keys);
  sodium_memzero(toClient, sizeof toClient);
  sodium_memzero(toServer, sizeof toServer);
  // No longer needed once the session keys exist. Later copies of the welcome are ignored by state
  // and do not reach this function.
  sodium_memzero(client->kxSecret, sizeof client->kxSecret);
  client->keyed = true;
  ++client->stats.welcomes;
  client->clientId = in.clientId;
  client->state = HANDSHAKE_CONNECTED;
  client->lastHeardUs = nowUs;
  return HANDSHAKE_TAKEN;
}

// A keepalive or disconnect of the session, opened with its keys.
int32_t TakeSealed(HandshakeClient* client, int64_t nowUs, const HandshakeDatagram& in) {
  if (in.nonce != client->nonce) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_NONCE;
  }
  if (in.kind == DATAGRAM_KEEPALIVE) {
    // Counted before the state is looked at, so the statistics include datagrams that arrive after
    // the client has closed.
    ++client->stats.keepalives;
  } else {
    ++client->stats.disconnects;
  }
  if (client->state != HANDSHAKE_CONNECTED || in.clientId != client->clientId) {
    return HANDSHAKE_IGNORED;
  }
  if (in.kind == DATAGRAM_KEEPALIVE) {
    client->lastHeardUs = nowUs;
  } else {
    CloseClient(client, in.reason);
  }
  return HANDSHAKE_TAKEN;
}

}  // namespace

// Handles the clear datagrams; sealed ones go to HandshakeClient_Open. A datagram must parse, be
// of a kind a server sends and carry this attempt's nonce before the state has any say, so
// leftovers of an earlier attempt are dropped.
int32_t HandshakeClient_Receive(HandshakeClient* client, int64_t nowUs, const uint8_t* bytes,
                                int32_t size) {
  HandshakeDatagram in{};
  if (Handshake_Read(bytes, size, &in) != DELIVERY_ACCEPTED) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_MALFORMED;
  }
  if (in.kind == DATAGRAM_CONNECT_REQUEST || in.kind == DATAGRAM_CHALLENGE_RESPONSE) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_WRONG_KIND;
  }
  if (in.nonce != client->nonce) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_NONCE;
  }
  // Once the session has keys, only sealed keepalives and disconnects speak for it.
  if (client->keyed && (in.kind == DATAGRAM_KEEPALIVE || in.kind == DATAGRAM_DISCONNECT)) {
    ++client->stats.notSealed;
    return HANDSHAKE_DROP_NOT_SEALED;
  }
  switch (in.kind) {
    case DATAGRAM_CHALLENGE:
      ++client->stats.challenges;
      break;
    case DATAGRAM_KEEPALIVE:
      ++client->stats.keepalives;
      break;
    case DATAGRAM_WELCOME:
      break;
    default:
      ++client->stats.disconnects;
      break;
  }
  const int32_t state = client->state;
  if (state == HANDSHAKE_IDLE || state == HANDSHAKE_CLOSED) {
    return HANDSHAKE_IGNORED;
  }
  switch (in.kind) {
    case DATAGRAM_CHALLENGE:
      if (state != HANDSHAKE_REQUESTING) {
        return HANDSHAKE_IGNORED;  // a late copy: the first challenge is answered already
      }
      client->window = in.window;
      std::memcpy(client->cookie, in.cookie, HANDSHAKE_COOKIE_BYTES);
      client->state = HANDSHAKE_RESPONDING;
      // The response is due at once and does not wait out the rest of the request's retry
      // interval.
      client->nextSendUs = nowUs;
      return HANDSHAKE_TAKEN;
    case DATAGRAM_WELCOME:
      if (state != HANDSHAKE_RESPONDING) {
        return HANDSHAKE_IGNORED;  // a copy of the welcome already taken
      }
      return TakeWelcome(client, nowUs, in);
    case DATAGRAM_KEEPALIVE:
      return HANDSHAKE_IGNORED;  // a clear keepalive has nothing to say before the welcome
    default:                     // a clear disconnect: the server's refusal
      if (state != HANDSHAKE_RESPONDING) {
        return HANDSHAKE_IGNORED;  // nothing the server can refuse yet
      }
      CloseClient(client, in.reason);
      return HANDSHAKE_TAKEN;
  }
}

int32_t HandshakeClient_Open(HandshakeClient* client, int64_t nowUs, const uint8_t* bytes,
                             int32_t size, uint8_t* out, int32_t capacity, int32_t* plainSize) {
  *plainSize = 0;
  // Without a welcome there are no keys to open anything with. Sealed datagrams that overtake the
  // welcome are ignored here.
  if (!client->keyed) {
    return HANDSHAKE_IGNORED;
  }
  int32_t opened = 0;
  if (Seal_Open(&client->fromServer, bytes, size, out, capacity, &opened) != SEAL_OPENED) {
    // HandshakeClient_Disconnect queues the sealed notices and sets the reason to client left, so
    // the real reason must be written after it. The server is still told client left.
    if (SealReceiver_Spent(&client->fromServer) && client->state == HANDSHAKE_CONNECTED) {
      HandshakeClient_Disconnect(client, nowUs);
      client->reason = HANDSHAKE_REASON_FORGED;
    }
    return HANDSHAKE_DROP_UNOPENED;
  }
  // A delivery datagram is handed back in `out` with its size. It does not refresh lastHeardUs
  // here; that takes a call of HandshakeClient_Heard.
  if (!Handshake_IsKind(out[DATAGRAM_AT_KIND])) {
    *plainSize = opened;
    return HANDSHAKE_OPENED;
  }
  HandshakeDatagram in{};
  if (Handshake_Read(out, opened, &in) != DELIVERY_ACCEPTED) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_MALFORMED;
  }
  if (in.kind != DATAGRAM_KEEPALIVE && in.kind != DATAGRAM_DISCONNECT) {
    ++client->stats.dropped;
    return HANDSHAKE_DROP_WRONG_KIND;
  }
  return TakeSealed(client, nowUs, in);
}

int32_t HandshakeClient_Seal(HandshakeClient* client, const uint8_t* plain, int32_t size,
                             uint8_t* out, int32_t capacity) {
  // The keys outlive the connection for the sake of the disconnects, so the state is checked as
  // well: no delivery datagram is sealed after closing.
  if (!client->keyed || client->state != HANDSHAKE_CONNECTED) {
    return 0;
  }
  return Seal_Datagram(&client->toServer, plain, size, out, capacity);
}

void HandshakeClient_Heard(HandshakeClient* client, int64_t nowUs) {
  if (client->state == HANDSHAKE_CONNECTED) {
    // Takes the later of the two times, so a report that arrives out of order cannot bring the
    // idle timeout closer.
    client->lastHeardUs = std::max(client->lastHeardUs, nowUs);
  }
}

// Also where the client's timeouts take effect, so it must be polled even when nothing is expected
// to go out. Returns the size of the one datagram due, or 0.
int32_t HandshakeClient_NextDatagram(HandshakeClient* client, int64_t nowUs, uint8_t* out,
                                     int32_t capacity) {
  const HandshakeClientSettings& s = client->settings;
  const bool connecting =
      client->state == HANDSHAKE_REQUESTING || client->state == HANDSHAKE_RESPONDING;
  if (connecting && nowUs - client->startUs >= s.connectTimeoutUs) {
    CloseClient(client, client->stats.wrongServer > 0 ? HANDSHAKE_REASON_WRONG_SERVER
                                                      : HANDSHAKE_REASON_NO_ANSWER);
  }
  // A timeout closes without setting disconnectsLeft, so nothing is sent to a server that has gone
  // quiet.
  if (client->state == HANDSHAKE_CONNECTED && nowUs - client->lastHeardUs >= s.idleTimeoutUs) {
    CloseClient(client, HANDSHAKE_REASON_TIMED_OUT);
  }
  if (nowUs < client->nextSendUs) {
    return 0;
  }
  HandshakeDatagram datagram{};
  datagram.nonce = client->nonce;
  int64_t gapUs = s.retryUs;
  switch (client->state) {
    case HANDSHAKE_REQUESTING:
      datagram.kind = DATAGRAM_CONNECT_REQUEST;
      std::memcpy(datagram.publicKey, client->kxPublic, HANDSHAKE_KEY_BYTES);
      ++client->stats.requestsSent;
      break;
    case HANDSHAKE_RESPONDING:
      datagram.kind = DATAGRAM_CHALLENGE_RESPONSE;
      datagram.window = client->window;
      std::memcpy(datagram.cookie, client->cookie, HANDSHAKE_COOKIE_BYTES);
      std::memcpy(datagram.publicKey, client->kxPublic, HANDSHAKE_KEY_BYTES);
      ++client->stats.responsesSent;
      break;
    case HANDSHAKE_CLOSED:
      if (client->disconnectsLeft == 0) {
        return 0;
      }
      datagram.kind = DATAGRAM_DISCONNECT;
      datagram.clientId = client->clientId;
      datagram.reason = HANDSHAKE_REASON_CLIENT_LEFT;
      // Counts down at each call that produces a copy. With 3 copies 10 ms apart the last leaves
      // 20 ms after the first, and then the closed client stays silent.
      --client->disconnectsLeft;
      ++client->stats.disconnectsSent;
      gapUs = s.disconnectSpacingUs;
      break;
    default:  // connected, or idle: the delivery client's reports keep the session alive
      return 0;
  }
  client->nextSendUs = nowUs + gapUs;
  if (datagram.kind == DATAGRAM_DISCONNECT && client->keyed) {
    uint8_t plain[DISCONNECT_BYTES];
    return Seal_Datagram(&client->toServer, plain, Handshake_Write(plain, sizeof plain, &datagram),
                         out, capacity);
  }
  return Handshake_Write(out, capacity, &datagram);
}

// While only requesting, the client just closes, as a request makes the server keep no session. On
// a client already closed this changes nothing, so a repeated call sends no further copies and
// keeps the first reason.
void HandshakeClient_Disconnect(HandshakeClient* client, int64_t nowUs) {
  // Once the response went out the server may hold a session (its welcome lost): tell it too.
  if (client->state == HANDSHAKE_CONNECTED || client->state == HANDSHAKE_RESPONDING) {
    client->disconnectsLeft = client->settings.disconnectCopies;
    client->nextSendUs = nowUs;
  }
  if (client->state != HANDSHAKE_CLOSED) {
    CloseClient(client, HANDSHAKE_REASON_CLIENT_LEFT);
  }
}

// Clears the keys and also any disconnect copies still to be sent, so poll those out before
// calling it.
void HandshakeClient_Wipe(HandshakeClient* client) {
  sodium_memzero(static_cast<void*>(client), sizeof *client);
}

int64_t HandshakeClient_NextWakeUs(const HandshakeClient* client) {
  const HandshakeClientSettings& s = client->settings;
  switch (client->state) {
    case HANDSHAKE_REQUESTING:
    case HANDSHAKE_RESPONDING:
      // The connect timeout can come before the next retry: after a send at 4.95 s with the
      // default settings the next is due at 5.05 s, but the client must wake at 5 s to give up.
      return std::min(client->nextSendUs, client->startUs + s.connectTimeoutUs);
    case HANDSHAKE_CONNECTED:
      return client->lastHeardUs + s.idleTimeoutUs;
    case HANDSHAKE_CLOSED:
      return client->disconnectsLeft > 0 ? client->nextSendUs : INT64_MAX;
    default:
      return INT64_MAX;
  }
}
