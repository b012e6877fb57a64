// Feeds arbitrary datagrams to the opener of one direction of a session, mixed with datagrams its
// peer sealed (delivered in order, held back and delivered late, or again), and checks what a
// datagram may do:
//
//   - one that does not open changes nothing but the receiver's drop counts;
//   - one that opens is a datagram the sender sealed, opened once only, and gives back exactly
//     what the sender was given (its checksum written fresh), 16 bytes shorter.
//
// An input is a run of records: u8 flags, u16 length, then that many bytes (fewer when the
// input ends). Flags: bit 0 writes the datagram's checksum again; bit 2 has the sender seal the
// bytes first, and bit 1 with it holds the sealed datagram back instead of delivering it (lost,
// or late); bit 3 delivers, instead of the record's bytes, the sealed datagram `flags >> 4`
// places back in the sender's list (late, reordered, or a replay). The keys rotate every 64
// datagrams and the replay window holds 64, so inputs reach both. fuzz/corpus/fuzz_open/ holds
// the seeds (written by skelvin_fuzz_seeds).
//
// Built only on the lenient build (the fuzz preset).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <skelvin/delivery/datagram.h>
#include <skelvin/delivery/handshake.h>
#include <skelvin/delivery/seal.h>
#include "fuzz/datagram_records.h"

namespace {

struct Sealed {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> bytes;
  bool opened;
};

SealSettings Settings() {
  SealSettings settings;
  Seal_DefaultSettings(&settings);
  settings.window = 64;
  settings.rotateEvery = 64;
  return settings;
}

// A fresh random key for every input, as every session has: with a fixed one the fuzzer could
// learn a sealed datagram from the checks below (libFuzzer watches memcmp) and bring it back in
// a later input, where it would open, just as a datagram of one session would under another
// session that used the same key.
SealKey Key() {
  GateKey random{};
  if (!GateKey_Generate(&random)) {
    std::abort();
  }
  SealKey key{};
  std::memcpy(key.bytes, random.bytes, SEAL_KEY_BYTES);
  return key;
}

// Everything a datagram that does not open may not change.
bool SameBesidesDrops(const SealReceiver& a, const SealReceiver& b) {
  return a.any == b.any && a.newest == b.newest && a.opened == b.opened &&
         std::memcmp(a.bits, b.bits, sizeof a.bits) == 0 &&
         std::memcmp(a.generation, b.generation, sizeof a.generation) == 0 &&
         std::memcmp(a.kept, b.kept, sizeof a.kept) == 0 &&
         std::memcmp(a.keys, b.keys, sizeof a.keys) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SealSettings settings = Settings();
  const SealKey key = Key();
  static SealSender sender;
  static SealReceiver receiver;
  if (!SealSender_Init(&sender, &key, &settings) ||
      !SealReceiver_Init(&receiver, &key, &settings)) {
    std::abort();
  }
  std::vector<Sealed> sealed;
  size_t at = 0;
  DatagramRecord record{};
  std::vector<uint8_t> out(DATAGRAM_MAX_BYTES);
  while (DatagramRecord_Next(data, size, 0, &at, &record)) {
    std::vector<uint8_t> datagram = record.bytes;
    if ((record.flags & 4) != 0) {
      std::vector<uint8_t> bytes(datagram.size() + SEAL_OVERHEAD_BYTES);
      const int32_t n =
          Seal_Datagram(&sender, datagram.data(), static_cast<int32_t>(datagram.size()),
                        bytes.data(), static_cast<int32_t>(bytes.size()));
      if (n == 0) {
        continue;
      }
      sealed.push_back(Sealed{datagram, bytes, false});
      if ((record.flags & 2) != 0) {
        continue;  // held back
      }
      datagram = bytes;
    } else if ((record.flags & 8) != 0) {
      const size_t back = record.flags >> 4;
      if (back >= sealed.size()) {
        continue;
      }
      datagram = sealed[sealed.size() - 1 - back].bytes;
    }
    const SealReceiver before = receiver;
    int32_t plainSize = -1;
    const int32_t result =
        Seal_Open(&receiver, datagram.data(), static_cast<int32_t>(datagram.size()), out.data(),
                  static_cast<int32_t>(out.size()), &plainSize);
    if (result != SEAL_OPENED) {
      if (!SameBesidesDrops(before, receiver) ||
          receiver.dropped[result] != before.dropped[result] + 1) {
        std::abort();
      }
      continue;
    }
    // It opened: one the sender sealed, not opened before, exactly what the sender was given.
    Sealed* match = nullptr;
    for (Sealed& s : sealed) {
      if (s.bytes == datagram) {
        match = &s;
        break;
      }
    }
    if (match == nullptr || match->opened ||
        plainSize != static_cast<int32_t>(datagram.size()) - SEAL_OVERHEAD_BYTES ||
        std::memcmp(out.data(), match->plain.data(), 4) != 0 ||
        std::memcmp(out.data() + 8, match->plain.data() + 8, match->plain.size() - 8) != 0) {
      std::abort();
    }
    match->opened = true;
    uint8_t check[8];
    std::memcpy(check, out.data() + 4, 4);
    Datagram_Seal(out.data(), plainSize);
    if (std::memcmp(check, out.data() + 4, 4) != 0) {
      std::abort();  // the checksum written is the datagram's own
    }
  }
  return 0;
}
