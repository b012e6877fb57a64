#pragma once

#include <cstdint>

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
void NetBuffer_WriteBits(NetBuffer* buffer, int32_t value, int16_t bits);

// Takes `bits` bits (zero-extended; a 32-bit read fills the sign bit). Makes no end-of-data test:
// the caller compares readcount with cursize.
int32_t NetBuffer_ReadBits(NetBuffer* buffer, int32_t bits);

// Raw bit access on a bare byte pointer and cursor; no buffer sizes are kept. The caller owns the
// bounds: every byte from cursor >> 3 to (cursor + count - 1) >> 3 must exist.
void PutBits(int32_t value, uint8_t* data, int32_t* cursor, int16_t count);
int32_t GetBits(const uint8_t* data, int32_t* cursor, int16_t count);
void PutBit(int32_t bit, uint8_t* data, int32_t* cursor);
int32_t GetBit(const uint8_t* data, int32_t* cursor);

// The same within bytes [0, size) of data: bits outside them are dropped on writing and read as
// zero, and the cursor moves as if they had been stored.
void PutBitsBounded(int32_t value, uint8_t* data, int32_t size, int32_t* cursor, int16_t count);
int32_t GetBitsBounded(const uint8_t* data, int32_t size, int32_t* cursor, int16_t count);

// Copies at most destsize - 1 characters and always terminates; every byte of dest is written.
void SafeStrncpyz(char* dest, const char* src, int32_t destsize);
