/*
 * Encrypts outgoing datagrams and opens incoming ones with ChaCha20-Poly1305, behind a clear but
 * authenticated header. The sender numbers its datagrams with a 64-bit counter that makes the
 * nonce and, divided by rotateEvery, picks the key generation; the low 32 bits travel in the
 * header. Seal_Open goes the other way: Check restores the full counter and consults the replay
 * window, the generation's key is found or derived, and the window and kept keys change after the
 * tag has verified. Both ends need the same direction key and rotateEvery, as neither is sent.
 */
#include <skelvin/delivery/seal.h>

#include <sodium.h>

#include <cstring>

#include <skelvin/delivery/internal.h>

static_assert(SEAL_KEY_BYTES == crypto_aead_chacha20poly1305_ietf_KEYBYTES);
static_assert(SEAL_KEY_BYTES == crypto_kdf_KEYBYTES);
static_assert(SEAL_KEY_BYTES == crypto_kx_SESSIONKEYBYTES);
static_assert(SEAL_TAG_BYTES == crypto_aead_chacha20poly1305_ietf_ABYTES);
// MakeNonce fills exactly this many bytes: four zeros, then the 8-byte counter.
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == 12);
// The counter takes the checksum's place in the clear header, which stays as long as it was.
static_assert(SEAL_AT_COUNTER == 4 && SEAL_HEADER_BYTES == 18);
static_assert(SEAL_OVERHEAD_BYTES <= 20);
static_assert(SEAL_WINDOW_MAX % 64 == 0);
// Every kind of the format leaves the flag bit clear.
static_assert(DATAGRAM_KEEPALIVE < SEAL_KIND_FLAG);

using namespace delivery_internal;

namespace {

// The extra byte holds the terminator. Two contexts keep session and generation subkeys apart even
// where key and subkey number are equal.
constexpr char kSessionContext[crypto_kdf_CONTEXTBYTES + 1] = "skvsess1";
constexpr char kGenerationContext[crypto_kdf_CONTEXTBYTES + 1] = "skvgen01";
constexpr uint64_t kLowSpan = uint64_t{1} << 32;

bool IsPowerOfTwo(uint64_t n) {
  return n != 0 && (n & (n - 1)) == 0;
}

// Each generation comes straight from the base key, not from the one before it, so a receiver can
// skip generations or go back for a late datagram.
void DeriveGeneration(const SealKey& base, uint64_t generation, SealKey* key) {
  crypto_kdf_derive_from_key(key->bytes, sizeof key->bytes, generation, kGenerationContext,
                             base.bytes);
}

void MakeNonce(uint64_t counter, uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES]) {
  std::memset(nonce, 0, 4);
  Put64(nonce + 4, counter);
}

// A counter's bit sits at counter mod window, so the answer means something only for counters less
// than a window behind the newest; an older one shares its bit with a later counter.
bool WindowHas(const SealReceiver& r, uint64_t counter) {
  const uint64_t bit = counter & static_cast<uint64_t>(r.settings.window - 1);
  return (r.bits[bit >> 6] >> (bit & 63)) & 1u;
}

// Call it only for a counter whose datagram has authenticated: a forged high one would push
// genuine datagrams out of the window.
void WindowRecord(SealReceiver* r, uint64_t counter) {
  const uint64_t mask = static_cast<uint64_t>(r->settings.window - 1);
  if (!r->any || counter > r->newest) {
    const uint64_t from = r->any ? r->newest + 1 : counter;
    if (counter - from >= static_cast<uint64_t>(r->settings.window)) {
      std::memset(r->bits, 0, sizeof r->bits);
    } else {
      // Positions passed over still hold bits from one window earlier. With window 4096, going
      // from 5000 to 5003 clears 905 to 907; otherwise 5001, arriving late, could pass for a
      // replay of 905.
      for (uint64_t c = from; c <= counter; ++c) {
        r->bits[(c & mask) >> 6] &= ~(uint64_t{1} << (c & 63));
      }
    }
    r->newest = counter;
    r->any = true;
  }
  const uint64_t bit = counter & mask;
  r->bits[bit >> 6] |= uint64_t{1} << (bit & 63);
}

}  // namespace

void Seal_DefaultSettings(SealSettings* settings) {
  *settings = SealSettings{};
  settings->window = 4096;
  settings->rotateEvery = uint64_t{1} << 32;
  settings->failureLimit = int64_t{1} << 36;
}

// The window must be a power of two because window - 1 serves as the bit mask.
bool Seal_SettingsValid(const SealSettings* s) {
  return s->window >= 64 && s->window <= SEAL_WINDOW_MAX &&
         IsPowerOfTwo(static_cast<uint64_t>(s->window)) && IsPowerOfTwo(s->rotateEvery) &&
         s->failureLimit >= 1;
}

const char* Seal_ResultName(int32_t result) {
  static constexpr const char* kNames[SEAL_RESULT_COUNT] = {
      "opened", "size", "header", "not sealed", "stale", "replayed", "forged"};
  return result >= 0 && result < SEAL_RESULT_COUNT ? kNames[result] : "unknown";
}

// Both directions count from 0, so they must not share a key, or nonces would repeat under it. The
// differing subkey numbers keep the results apart even for equal inputs.
void Seal_DirectionKeys(const uint8_t toClient[SEAL_KEY_BYTES],
                        const uint8_t toServer[SEAL_KEY_BYTES],
                        SealKey keys[SEAL_DIRECTION_COUNT]) {
  crypto_kdf_derive_from_key(keys[SEAL_TO_CLIENT].bytes, SEAL_KEY_BYTES, 1 + SEAL_TO_CLIENT,
                             kSessionContext, toClient);
  crypto_kdf_derive_from_key(keys[SEAL_TO_SERVER].bytes, SEAL_KEY_BYTES, 1 + SEAL_TO_SERVER,
                             kSessionContext, toServer);
}

// Deriving generation 0 here matches the zeroed generation field, so Seal_Datagram derives again
// only when the counter enters another generation. On failure the sender is left zeroed.
bool SealSender_Init(SealSender* sender, const SealKey* key, const SealSettings* settings) {
  std::memset(static_cast<void*>(sender), 0, sizeof *sender);
  if (!Seal_SettingsValid(settings) || sodium_init() < 0) {
    return false;
  }
  sender->base = *key;
  sender->rotateEvery = settings->rotateEvery;
  DeriveGeneration(sender->base, 0, &sender->key);
  return true;
}

bool SealReceiver_Init(SealReceiver* receiver, const SealKey* key, const SealSettings* settings) {
  std::memset(static_cast<void*>(receiver), 0, sizeof *receiver);
  if (!Seal_SettingsValid(settings) || sodium_init() < 0) {
    return false;
  }
  receiver->base = *key;
  receiver->settings = *settings;
  DeriveGeneration(receiver->base, 0, &receiver->keys[0]);
  receiver->kept[0] = true;
  return true;
}

void SealSender_Wipe(SealSender* sender) {
  sodium_memzero(static_cast<void*>(sender), sizeof *sender);
}

// Picks the counter with these low 32 bits that lies nearest to newest, without wrapping below 0
// or past 64 bits. Newest 0xFFFFFFFE and low 3 give 0x100000003, five ahead; newest 0x100000005
// and low 0xFFFFFFFE give 0xFFFFFFFE, seven behind.
uint64_t Seal_ExpandCounter(uint64_t newest, uint32_t low) {
  uint64_t candidate = (newest & ~(kLowSpan - 1)) | low;
  if (candidate > newest && candidate - newest > kLowSpan / 2 && candidate >= kLowSpan) {
    candidate -= kLowSpan;
  } else if (candidate < newest && newest - candidate > kLowSpan / 2 &&
             candidate <= UINT64_MAX - kLowSpan) {
    candidate += kLowSpan;
  }
  return candidate;
}

// Returns the sealed size, or 0 with no counter used when the input is refused. The capacity test
// subtracts the overhead rather than adding it to size, which could overflow.
int32_t Seal_Datagram(SealSender* sender, const uint8_t* plain, int32_t size, uint8_t* out,
                      int32_t capacity) {
  if (size < SEAL_HEADER_BYTES || capacity - SEAL_OVERHEAD_BYTES < size ||
      Get32(plain + DATAGRAM_AT_PROTOCOL) != DATAGRAM_PROTOCOL_ID ||
      plain[DATAGRAM_AT_VERSION] != DATAGRAM_VERSION ||
      Seal_IsSealedKind(plain[DATAGRAM_AT_KIND]) || sender->next == UINT64_MAX) {
    return 0;
  }
  // The counter advances before encryption, so no two datagrams share a nonce under one key.
  const uint64_t counter = sender->next++;
  const uint64_t generation = counter / sender->rotateEvery;
  if (generation != sender->generation) {
    sender->generation = generation;
    DeriveGeneration(sender->base, generation, &sender->key);
  }
  std::memcpy(out, plain, SEAL_HEADER_BYTES);
  // The counter and the flagged kind must be in place before encryption, since the finished header
  // in out is the associated data and the receiver authenticates it as it arrived.
  Put32(out + SEAL_AT_COUNTER, static_cast<uint32_t>(counter));
  out[DATAGRAM_AT_KIND] = static_cast<uint8_t>(plain[DATAGRAM_AT_KIND] | SEAL_KIND_FLAG);
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  MakeNonce(counter, nonce);
  const int32_t body = size - SEAL_HEADER_BYTES;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      out + SEAL_HEADER_BYTES, out + size, nullptr, plain + SEAL_HEADER_BYTES,
      static_cast<unsigned long long>(body), out, SEAL_HEADER_BYTES, nullptr, nonce,
      sender->key.bytes);
  ++sender->sealed;
  return size + SEAL_OVERHEAD_BYTES;
}

namespace {

// Runs the cheap tests before any key work and changes nothing in the receiver. The counter it
// gives is still only a claim until the tag verifies.
int32_t Check(const SealReceiver& r, const uint8_t* bytes, int32_t size, int32_t capacity,
              uint64_t* counter) {
  if (size < SEAL_HEADER_BYTES + SEAL_TAG_BYTES || size - SEAL_OVERHEAD_BYTES > capacity) {
    return SEAL_DROP_SIZE;
  }
  if (Get32(bytes + DATAGRAM_AT_PROTOCOL) != DATAGRAM_PROTOCOL_ID ||
      bytes[DATAGRAM_AT_VERSION] != DATAGRAM_VERSION) {
    return SEAL_DROP_HEADER;
  }
  if (!Seal_IsSealedKind(bytes[DATAGRAM_AT_KIND])) {
    return SEAL_DROP_NOT_SEALED;
  }
  *counter = Seal_ExpandCounter(r.newest, Get32(bytes + SEAL_AT_COUNTER));
  if (r.any && *counter <= r.newest) {
    // With newest 5000 and window 4096, counter 904 is stale while 905 is still looked up.
    if (r.newest - *counter >= static_cast<uint64_t>(r.settings.window)) {
      return SEAL_DROP_STALE;
    }
    if (WindowHas(r, *counter)) {
      return SEAL_DROP_REPLAYED;
    }
  }
  return SEAL_OPENED;
}

}  // namespace

int32_t Seal_Open(SealReceiver* receiver, const uint8_t* bytes, int32_t size, uint8_t* out,
                  int32_t capacity, int32_t* plainSize) {
  uint64_t counter = 0;
  const int32_t checked = Check(*receiver, bytes, size, capacity, &counter);
  if (checked != SEAL_OPENED) {
    ++receiver->dropped[checked];
    return checked;
  }
  const uint64_t generation = counter / receiver->settings.rotateEvery;
  // Neighbouring generations differ in their lowest bit and so take different slots, which lets
  // late datagrams from before a rotation open without a new derivation.
  const int32_t slot = static_cast<int32_t>(generation & 1);
  const bool cached = receiver->kept[slot] && receiver->generation[slot] == generation;
  SealKey derived;
  if (!cached) {
    DeriveGeneration(receiver->base, generation, &derived);
  }
  const SealKey& key = cached ? receiver->keys[slot] : derived;
  uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES];
  MakeNonce(counter, nonce);
  const int32_t plain = size - SEAL_OVERHEAD_BYTES;
  const int32_t body = plain - SEAL_HEADER_BYTES;
  const bool opened = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
                          out + SEAL_HEADER_BYTES, nullptr, bytes + SEAL_HEADER_BYTES,
                          static_cast<unsigned long long>(body), bytes + plain, bytes,
                          SEAL_HEADER_BYTES, nonce, key.bytes) == 0;
  if (!opened) {
    if (!cached) {
      sodium_memzero(&derived, sizeof derived);
    }
    ++receiver->dropped[SEAL_DROP_FORGED];
    ++receiver->failures;
    return SEAL_DROP_FORGED;
  }
  // Keep the keys of the two newest generations that opened.
  if (!cached && (!receiver->kept[slot] || receiver->generation[slot] < generation)) {
    // Reached only after the tag verified, so a forged counter cannot displace a kept key. A late
    // datagram of an older generation leaves the newer key in its slot.
    receiver->keys[slot] = derived;
    receiver->generation[slot] = generation;
    receiver->kept[slot] = true;
  }
  if (!cached) {
    // sodium_memzero is used because a plain memset of a local about to go out of scope may be
    // optimised away.
    sodium_memzero(&derived, sizeof derived);
  }
  WindowRecord(receiver, counter);
  // The copied header still carries the sealed kind and the counter; the next two steps restore
  // the plain form.
  std::memcpy(out, bytes, SEAL_HEADER_BYTES);
  out[DATAGRAM_AT_KIND] = static_cast<uint8_t>(bytes[DATAGRAM_AT_KIND] & ~SEAL_KIND_FLAG);
  Datagram_Seal(out, plain);  // the checksum the endpoint wrote, written again
  ++receiver->opened;
  *plainSize = plain;
  return SEAL_OPENED;
}
