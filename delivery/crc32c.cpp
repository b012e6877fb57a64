/*
 * Computes CRC-32C, either through eight tables built at compile time or, on x86-64, with the
 * processor's CRC32 instruction where a run-time test finds it. The fold functions work on the
 * inverted register, while the exported functions take and return finished checksums. They invert
 * on the way in and again on the way out, which is what lets one checksum be continued over more
 * bytes.
 */
#include <skelvin/delivery/crc32c.h>

#include <array>
#include <cstring>

namespace {

constexpr uint32_t kReflectedPolynomial = 0x82F63B78u;

// Eight tables: table[k][b] is the remainder of byte b followed by k zero bytes, so that eight
// bytes are folded per step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1u) ? kReflectedPolynomial : 0u);
    }
    tables[0][b] = crc;
  }
  // One more zero byte after a message shifts the register by eight and folds in the entry of the
  // byte shifted out, so each table follows from the one before.
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xffu];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

// Little-endian loads keep the table path independent of the host's byte order.
uint32_t Load32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
         (uint32_t{bytes[3]} << 24);
}

// The running register (already inverted) over `size` bytes.
uint32_t FoldPortable(uint32_t crc, const uint8_t* bytes, int32_t size) {
  int32_t at = 0;
  for (; at + 8 <= size; at += 8) {
    // The register folds into the first four bytes. Byte 0 has seven bytes after it, hence table
    // 7; byte 7 has none, hence table 0.
    const uint32_t low = Load32(bytes + at) ^ crc;
    const uint32_t high = Load32(bytes + at + 4);
    crc = kTables[7][low & 0xffu] ^ kTables[6][(low >> 8) & 0xffu] ^
          kTables[5][(low >> 16) & 0xffu] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xffu] ^
          kTables[2][(high >> 8) & 0xffu] ^ kTables[1][(high >> 16) & 0xffu] ^
          kTables[0][high >> 24];
  }
  for (; at < size; ++at) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ bytes[at]) & 0xffu];
  }
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t FoldHardware(uint32_t crc, const uint8_t* bytes,
                                                        int32_t size) {
  uint64_t wide = crc;
  int32_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);  // x86-64 is little-endian
    wide = __builtin_ia32_crc32di(wide, word);
  }
  // Nothing is lost here: the 64-bit instruction leaves the upper half zero.
  uint32_t narrow = static_cast<uint32_t>(wide);
  for (; at < size; ++at) {
    narrow = __builtin_ia32_crc32qi(narrow, bytes[at]);
  }
  return narrow;
}

bool HasHardware() {
  // Asked once, at the first call; later calls read the stored answer.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

uint32_t Fold(uint32_t crc, const uint8_t* bytes, int32_t size) {
#if defined(__x86_64__)
  if (HasHardware()) {
    return FoldHardware(crc, bytes, size);
  }
#endif
  return FoldPortable(crc, bytes, size);
}

}  // namespace

uint32_t Crc32c_Extend(uint32_t crc, const uint8_t* bytes, int32_t size) {
  // Negative sizes count as empty.
  if (size <= 0) {
    return crc;
  }
  return ~Fold(~crc, bytes, size);
}

uint32_t Crc32c_Compute(const uint8_t* bytes, int32_t size) {
  return Crc32c_Extend(0, bytes, size);
}

uint32_t Crc32c_ExtendPortable(uint32_t crc, const uint8_t* bytes, int32_t size) {
  if (size <= 0) {
    return crc;
  }
  return ~FoldPortable(~crc, bytes, size);
}
