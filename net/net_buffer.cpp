/*
 * Moves values of up to 32 bits in and out of byte arrays at a bit cursor. Raw and bounded calls
 * share one path: the count is clamped, the usable extent settled, the bits moved byte by byte,
 * and the caller's cursor advanced. The NetBuffer calls go through the inline rules of net_bits.h,
 * which come back to the bounded calls here when their word path does not apply.
 */
#include <skelvin/net/net_buffer.h>

#include <algorithm>
#include <cstring>

#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_error.h>

namespace {

constexpr uint32_t LowBitsMask(int count) {
  return count >= 32 ? ~0u : (1u << count) - 1u;
}

constexpr uint64_t LowBytesMask(int bytes) {
  return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1u;
}

// Only the upper limit is applied here: zero and negative counts pass through, and both callers
// then move nothing and leave the cursor alone. A count of 33 is reported and, if the report
// returns, becomes 32.
int ClampBitCount(int16_t count, const char* message) {
  if (count > NET_MAXBITS_PER_CALL) {
    Net_Error(message);
    return NET_MAXBITS_PER_CALL;
  }
  return count;
}

// Bytes [0, size) of data exist. A raw access knows no size: it touches exactly the bytes that
// hold its bits.
using ByteCount = int64_t;
constexpr ByteCount kRawAccess = -1;

// A raw access gets an extent that ends with its last touched byte, so the loops' index test never
// cuts off its tail: 10 bits at cursor 13 end at bit 22, giving 3 bytes.
ByteCount Extent(ByteCount size, int32_t cursor, int count) {
  return size == kRawAccess ? ((int64_t{cursor} + count - 1) >> 3) + 1 : size;
}

// Stores `count` (1 to 32) bits of `value` at `cursor`, a byte at a time; bytes outside
// [0, size) are skipped.
void StoreBits(uint32_t value, uint8_t* data, ByteCount size, int32_t cursor, int count) {
  const int32_t first = cursor >> 3;
  const int shift = cursor & 7;
  const int touched = (shift + count + 7) >> 3;
  const uint64_t bits = uint64_t{value & LowBitsMask(count)} << shift;
  // Every touched byte is cleared before its bits are ORed in, except a first byte entered
  // above its bit 0.
  const uint64_t cleared = LowBytesMask(touched) & (shift == 0 ? ~uint64_t{0} : ~uint64_t{0xff});
  // Ten bits at cursor 13 touch bytes 1 and 2 with shift 5: the mask 0xffff loses its low byte, so
  // byte 1 keeps its old bits and byte 2 is cleared.
  for (int i = 0; i < touched; ++i) {
    const int64_t index = int64_t{first} + i;
    if (index < 0 || index >= size) {
      continue;
    }
    const auto byteBits = static_cast<uint8_t>(bits >> (8 * i));
    const auto byteCleared = static_cast<uint8_t>(cleared >> (8 * i));
    data[index] = static_cast<uint8_t>((data[index] & ~byteCleared) | byteBits);
  }
}

// Loads `count` (1 to 32) bits at `cursor`, a byte at a time; bytes outside [0, size) read as
// zero.
uint32_t LoadBits(const uint8_t* data, ByteCount size, int32_t cursor, int count) {
  const int32_t first = cursor >> 3;
  const int shift = cursor & 7;
  const int touched = (shift + count + 7) >> 3;
  uint64_t word = 0;
  for (int i = 0; i < touched; ++i) {
    const int64_t index = int64_t{first} + i;
    if (index >= 0 && index < size) {
      word |= uint64_t{data[index]} << (8 * i);
    }
  }
  // With shift 7, 32 bits span five bytes, hence the 64-bit word; narrowing before the shift would
  // lose the top bits.
  return static_cast<uint32_t>(word >> shift) & LowBitsMask(count);
}

constexpr const char* kPutTooMany = "PutBits: Attempted to write more than 32 bits to the buffer.";
constexpr const char* kGetTooMany = "GetBits: Attempted to read more than 32 bits from the buffer.";

void PutBitsIn(int32_t value, uint8_t* data, ByteCount size, int32_t* cursor, int16_t count) {
  const int bits = ClampBitCount(count, kPutTooMany);
  if (bits > 0) {
    StoreBits(static_cast<uint32_t>(value), data, Extent(size, *cursor, bits), *cursor, bits);
    *cursor = NetBits_Advance(*cursor, bits);
  }
}

int32_t GetBitsIn(const uint8_t* data, ByteCount size, int32_t* cursor, int16_t count) {
  const int bits = ClampBitCount(count, kGetTooMany);
  if (bits <= 0) {
    return 0;
  }
  const uint32_t value = LoadBits(data, Extent(size, *cursor, bits), *cursor, bits);
  *cursor = NetBits_Advance(*cursor, bits);
  return static_cast<int32_t>(value);
}

}  // namespace

void PutBitsBounded(int32_t value, uint8_t* data, int32_t size, int32_t* cursor, int16_t count) {
  // A negative size becomes an empty extent. Passed on unchanged, -1 would equal kRawAccess and
  // lift the bounds.
  PutBitsIn(value, data, std::max(size, 0), cursor, count);
}

int32_t GetBitsBounded(const uint8_t* data, int32_t size, int32_t* cursor, int16_t count) {
  return GetBitsIn(data, std::max(size, 0), cursor, count);
}

void NetBuffer_Init(NetBuffer* buffer, uint8_t* data, int32_t maxsize) {
  *buffer = NetBuffer{};
  buffer->data = data;
  buffer->maxsize = maxsize;
}

void NetBuffer_WriteBits(NetBuffer* buffer, int32_t value, int16_t bits) {
  NetBits_WriteBits(buffer, value, bits);
}

int32_t NetBuffer_ReadBits(NetBuffer* buffer, int32_t bits) {
  return NetBits_ReadBits(buffer, bits);
}

void PutBits(int32_t value, uint8_t* data, int32_t* cursor, int16_t count) {
  PutBitsIn(value, data, kRawAccess, cursor, count);
}

int32_t GetBits(const uint8_t* data, int32_t* cursor, int16_t count) {
  return GetBitsIn(data, kRawAccess, cursor, count);
}

void PutBit(int32_t bit, uint8_t* data, int32_t* cursor) {
  PutBits(bit & 1, data, cursor, 1);
}

int32_t GetBit(const uint8_t* data, int32_t* cursor) {
  return GetBits(data, cursor, 1);
}

void SafeStrncpyz(char* dest, const char* src, int32_t destsize) {
  if (dest != nullptr && src != nullptr && destsize > 0) {
    std::strncpy(dest, src, static_cast<size_t>(destsize) - 1);
    dest[destsize - 1] = '\0';
    return;
  }
  // Reached only with a bad argument, and dest stays untouched. With assertions in force the first
  // failing check ends the process; otherwise each failure is reported and the call returns.
  NET_ASSERT(dest);
  NET_ASSERT(src);
  NET_ASSERT(destsize > 0);
  Net_Error("SafeStrncpyz: Invalid src, dest, or datasize.");
}
