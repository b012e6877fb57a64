#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// A bit cursor over caller-owned bytes.
//
// Bit k of the stream is bit (k mod 8) of byte (k div 8), bit 0 being the least significant.
// A value of n bits written at cursor p occupies stream bits p to p + n - 1, its bit 0 first.
// Writing bit 0 of a byte clears that byte first; a byte entered at a later bit keeps what it
// holds and receives the new one-bits by OR; bytes after the last written bit are not touched.
//
// No byte at or beyond `maxsize` (nor before `data`) is ever read or written: bits that fall
// outside the buffer are dropped on writing and read as zero, while the cursor and the sizes move
// exactly as if they had been stored.
struct NetBuffer {
  uint8_t* data;      // the storage, owned by the caller
  int32_t bitOffset;  // number of the next bit to write or read; rewinding stores 0 here
  int32_t readcount;  // after every read: (bitOffset >> 3) + 1
  int32_t cursize;    // after every write: (bitOffset >> 3) + 1
  int32_t maxsize;    // capacity of data in bytes
};

// The most bits one call moves.
inline constexpr int32_t NET_MAXBITS_PER_CALL = 32;

void NetBuffer_Init(NetBuffer* buffer, uint8_t* data, int32_t maxsize);

// Appends the low `bits` bits of `value`. Reports an overrun once the previous write reached the
// last byte of the buffer, and goes on writing what still fits.
inline void NetBuffer_WriteBits(NetBuffer* buffer, int32_t value, int16_t bits);

// Takes `bits` bits (zero-extended; a 32-bit read fills the sign bit). Makes no end-of-data test:
// the caller compares readcount with cursize.
inline int32_t NetBuffer_ReadBits(NetBuffer* buffer, int32_t bits);

// Raw bit access on a bare byte pointer and cursor; no buffer sizes are kept. The caller owns the
// bounds: every byte from cursor >> 3 to (cursor + count - 1) >> 3 must exist.
void PutBits(int32_t value, uint8_t* data, int32_t* cursor, int16_t count);
int32_t GetBits(const uint8_t* data, int32_t* cursor, int16_t count);
void PutBit(int32_t bit, uint8_t* data, int32_t* cursor);
int32_t GetBit(const uint8_t* data, int32_t* cursor);

// Copies at most destsize - 1 characters and always terminates; every byte of dest is written.
void SafeStrncpyz(char* dest, const char* src, int32_t destsize);

// Bounded forms, one byte at a time: bytes [0, size) of data exist.
void Net_PutBitsBounded(int32_t value, uint8_t* data, int32_t size, int32_t* cursor, int16_t count);
int32_t Net_GetBitsBounded(const uint8_t* data, int32_t size, int32_t* cursor, int16_t count);

// The buffer's common case, inline: a count of 1 to 32 bits well inside the buffer moves through
// whole 64-bit words, assembled from the bytes little-endian so that the wire does not depend on
// the host. Every other case (other counts, cursors near or beyond the ends) takes the bounded
// byte path.
namespace net_bits {

void ReportOverrun();

inline uint64_t LoadLittleEndian64(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

inline void StoreLittleEndian64(uint8_t* bytes, uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  std::memcpy(bytes, &word, sizeof word);
}

// Bits [from, to) of a word, for 0 <= from, to <= 64.
constexpr uint64_t BitRange(int from, int to) {
  if (from >= to) {
    return 0;
  }
  const uint64_t width = to - from == 64 ? ~uint64_t{0} : (uint64_t{1} << (to - from)) - 1u;
  return width << from;
}

// Cursor arithmetic wraps instead of overflowing; a cursor that wraps lands before the buffer,
// where nothing is stored or read.
inline int32_t Advance(int32_t cursor, int count) {
  return static_cast<int32_t>(static_cast<uint32_t>(cursor) + static_cast<uint32_t>(count));
}

inline bool IsWordCount(int count) {
  return count >= 1 && count <= NET_MAXBITS_PER_CALL;
}

// Writes go through the two 8-byte words (counted from `data`) that hold the cursor's word and
// the next; loading exactly what the previous write stored keeps the store in the load path.
inline bool WordsFit(int32_t cursor, int32_t size) {
  return cursor >= 0 && (int64_t{cursor >> 6} + 2) * 8 <= size;
}

// Stores `count` (1 to 32) bits at `cursor`. Every touched byte is cleared before its bits are
// ORed in, except a first byte entered above its bit 0; the bytes after the last one keep their
// values.
inline void StoreInWords(uint8_t* data, int32_t cursor, uint32_t value, int count) {
  uint8_t* low = data + int64_t{cursor >> 6} * 8;
  const int shift = cursor & 63;
  const int end = shift + count;
  const int clearFrom = (cursor & 7) == 0 ? shift : (shift & ~7) + 8;
  const int clearTo = (end + 7) & ~7;
  const uint64_t bits = value;
  const uint64_t lowWord = LoadLittleEndian64(low) & ~BitRange(clearFrom, std::min(clearTo, 64));
  StoreLittleEndian64(low, lowWord | (bits << shift));
  if (end > 64) {
    uint8_t* high = low + 8;
    const uint64_t highWord = LoadLittleEndian64(high) & ~BitRange(0, clearTo - 64);
    StoreLittleEndian64(high, highWord | (bits >> (64 - shift)));
  }
}

// Reads go through one 8-byte window from the cursor's byte: at most 7 + 32 bits are needed.
inline bool WindowFits(int32_t cursor, int32_t size) {
  return cursor >= 0 && int64_t{cursor >> 3} + 8 <= size;
}

inline uint32_t LoadFromWindow(const uint8_t* data, int32_t cursor, int count) {
  const uint64_t window = LoadLittleEndian64(data + (cursor >> 3));
  const uint64_t mask = (uint64_t{1} << count) - 1u;
  return static_cast<uint32_t>((window >> (cursor & 7)) & mask);
}

}  // namespace net_bits

inline void NetBuffer_WriteBits(NetBuffer* buffer, int32_t value, int16_t bits) {
  if (buffer->cursize >= buffer->maxsize) {
    net_bits::ReportOverrun();
  }
  const uint32_t masked = static_cast<uint32_t>(value) & (~0u >> ((32 - bits) & 31));
  if (net_bits::IsWordCount(bits) && net_bits::WordsFit(buffer->bitOffset, buffer->maxsize)) {
    net_bits::StoreInWords(buffer->data, buffer->bitOffset, masked, bits);
    buffer->bitOffset = net_bits::Advance(buffer->bitOffset, bits);
  } else {
    Net_PutBitsBounded(static_cast<int32_t>(masked), buffer->data, buffer->maxsize,
                       &buffer->bitOffset, bits);
  }
  buffer->cursize = (buffer->bitOffset >> 3) + 1;
}

inline int32_t NetBuffer_ReadBits(NetBuffer* buffer, int32_t bits) {
  const auto count = static_cast<int16_t>(bits);
  int32_t value;
  if (net_bits::IsWordCount(count) && net_bits::WindowFits(buffer->bitOffset, buffer->maxsize)) {
    value = static_cast<int32_t>(net_bits::LoadFromWindow(buffer->data, buffer->bitOffset, count));
    buffer->bitOffset = net_bits::Advance(buffer->bitOffset, count);
  } else {
    value = Net_GetBitsBounded(buffer->data, buffer->maxsize, &buffer->bitOffset, count);
  }
  buffer->readcount = (buffer->bitOffset >> 3) + 1;
  return value;
}
