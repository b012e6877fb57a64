#pragma once

// The buffer's bit rules, inline, for the libraries' own hot paths. Not installed: the public
// interface is net_buffer.h, whose NetBuffer_WriteBits and NetBuffer_ReadBits are these same
// rules out of line. This is the one file that moves a NetBuffer's cursor and sets its cursize
// and readcount.
//
//   NetBits_WriteBits, NetBits_ReadBits   one value, with the whole contract of the buffer: a
//                                         word path inline, and the bounded rule for every
//                                         other state out of line (NetBits_*BitsBounded)
//   NetBitRun                             a record's values gathered in a word and handed to the
//                                         buffer 32 bits at a time
//   NetBitWindow                          a record's values taken from a word read ahead
//
// The runs and windows give exactly the bytes, cursor, sizes and reports of one call per value:
// they batch only where no report can fall inside the record, and otherwise pass every value on
// at once.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_error.h>

// ---- the word rules --------------------------------------------------------------------------

inline uint64_t NetBits_LoadWord(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  return word;
}

inline void NetBits_StoreWord(uint8_t* bytes, uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) {
    word = __builtin_bswap64(word);
  }
  std::memcpy(bytes, &word, sizeof word);
}

// Masks by bit count and by bit position in a pair of 8-byte words.
struct NetBitMasks {
  uint32_t low[NET_MAXBITS_PER_CALL + 1];  // the low `count` bits, 0 to 32
  // A write that starts at bit `start` of the low word and ends before bit `end` (1 to 95) of
  // the pair clears every byte whose bit 0 it writes: the low word keeps its bits below the
  // first byte entered at bit 0 and those from the end of the last byte on; the high word keeps
  // those from the end of the last byte on.
  uint64_t lowKeptBelow[64];  // by start
  uint64_t lowKeptFrom[96];   // by end
  uint64_t highKeptFrom[96];  // by end
};

constexpr NetBitMasks NetBits_MakeMasks() {
  NetBitMasks masks{};
  for (int count = 0; count <= NET_MAXBITS_PER_CALL; ++count) {
    masks.low[count] = count == 32 ? ~0u : (1u << count) - 1u;
  }
  for (int start = 0; start < 64; ++start) {
    const int firstCleared = (start + 7) & ~7;
    masks.lowKeptBelow[start] =
        firstCleared >= 64 ? ~uint64_t{0} : (uint64_t{1} << firstCleared) - 1u;
  }
  for (int end = 0; end < 96; ++end) {
    const int lastByteEnd = (end + 7) & ~7;
    masks.lowKeptFrom[end] = lastByteEnd >= 64 ? 0 : ~uint64_t{0} << lastByteEnd;
    masks.highKeptFrom[end] = lastByteEnd <= 64 ? ~uint64_t{0} : ~uint64_t{0} << (lastByteEnd - 64);
  }
  return masks;
}

inline constexpr NetBitMasks netBitMasks = NetBits_MakeMasks();

// Cursor arithmetic wraps instead of overflowing; a cursor that wraps lands before the buffer,
// where nothing is stored or read.
inline int32_t NetBits_Advance(int32_t cursor, int32_t count) {
  return static_cast<int32_t>(static_cast<uint32_t>(cursor) + static_cast<uint32_t>(count));
}

// A write goes through the two 8-byte words (counted from `data`) that hold the cursor's word
// and the next, when both lie inside the buffer. A negative cursor fails the test too: its word
// number, taken unsigned, lies far beyond any int32 size.
inline bool NetBits_WordsFit(int32_t cursor, int32_t size) {
  return int64_t{static_cast<uint32_t>(cursor >> 6)} * 8 + 16 <= size;
}

// Stores `count` (1 to 32) bits of `value` (no bits above them) at `cursor`. Both words are
// loaded and stored on every call, so nothing depends on whether the value reaches the second,
// and each load takes exactly what an earlier store left. The empty asm statements keep the two
// words separate 8-byte accesses: one 16-byte access would not take a previous call's two
// stores from the store buffer.
inline void NetBits_StoreInWords(uint8_t* data, int32_t cursor, uint32_t value, int32_t count) {
  __extension__ using Wide = unsigned __int128;
  uint8_t* low = data + 8 * int64_t{cursor >> 6};
  const uint32_t start = static_cast<uint32_t>(cursor) & 63;
  const uint32_t end = start + static_cast<uint32_t>(count);
  uint64_t lowWord = NetBits_LoadWord(low);
  __asm__("" : "+r"(lowWord));
  uint64_t highWord = NetBits_LoadWord(low + 8);
  __asm__("" : "+r"(highWord));
  // The value moved to its start: the low half of the product goes to the low word, the high
  // half (what passes bit 63) to the next.
  const Wide placed = Wide{value} * (uint64_t{1} << start);
  lowWord &= netBitMasks.lowKeptBelow[start] | netBitMasks.lowKeptFrom[end];
  lowWord |= static_cast<uint64_t>(placed);
  highWord &= netBitMasks.highKeptFrom[end];
  highWord |= static_cast<uint64_t>(placed >> 64);
  NetBits_StoreWord(low, lowWord);
  NetBits_StoreWord(low + 8, highWord);
}

// A read goes through one 8-byte window from the cursor's byte (at most 7 + 32 bits are needed),
// when it lies inside the buffer.
inline bool NetBits_WindowFits(int32_t cursor, int32_t size) {
  return int64_t{static_cast<uint32_t>(cursor >> 3)} + 8 <= size;
}

inline uint32_t NetBits_LoadFromWindow(const uint8_t* data, int32_t cursor, int32_t count) {
  const uint64_t window = NetBits_LoadWord(data + (cursor >> 3)) >> (cursor & 7);
  return static_cast<uint32_t>(window) & netBitMasks.low[count];
}

// ---- one value -------------------------------------------------------------------------------

// The whole rule for a value, for any state of the buffer: the overrun report, the bit count
// report, and bits that fall outside the buffer dropped (read as zero). Never inlined: the
// inline calls below take it only when the fast word path does not apply, so that they stay
// small and keep their registers.
[[gnu::noinline]] inline void NetBits_WriteBitsBounded(NetBuffer* buffer, int32_t value,
                                                       int16_t bits) {
  if (buffer->cursize >= buffer->maxsize) {
    Net_Error("NetBuffer_WriteBits: Buffer overrun.");
  }
  // The value is masked with all ones shifted right by the low five bits of 32 - bits: for 1 to
  // 32 bits its own bits, for 33 only bit 0, for 0 all of them (none is stored).
  const uint32_t masked = static_cast<uint32_t>(value) & (~0u >> ((32 - bits) & 31));
  int32_t tCursor = buffer->bitOffset;
  PutBitsBounded(static_cast<int32_t>(masked), buffer->data, buffer->maxsize, &tCursor, bits);
  buffer->bitOffset = tCursor;
  buffer->cursize = (tCursor >> 3) + 1;
}

[[gnu::noinline]] inline int32_t NetBits_ReadBitsBounded(NetBuffer* buffer, int32_t bits) {
  int32_t tCursor = buffer->bitOffset;
  const int32_t value =
      GetBitsBounded(buffer->data, buffer->maxsize, &tCursor, static_cast<int16_t>(bits));
  buffer->bitOffset = tCursor;
  buffer->readcount = (tCursor >> 3) + 1;
  return value;
}

// The fast path: 1 to 32 bits, no overrun to report, and both words at the cursor inside the
// buffer. Otherwise the bounded rule, which gives the same bytes wherever both apply.
inline void NetBits_WriteBits(NetBuffer* buffer, int32_t value, int16_t bits) {
  const int32_t cursor = buffer->bitOffset;
  const int32_t maxsize = buffer->maxsize;
  if (static_cast<uint16_t>(bits - 1) < NET_MAXBITS_PER_CALL && buffer->cursize < maxsize &&
      NetBits_WordsFit(cursor, maxsize)) [[likely]] {
    NetBits_StoreInWords(buffer->data, cursor, static_cast<uint32_t>(value) & netBitMasks.low[bits],
                         bits);
    const int32_t next = NetBits_Advance(cursor, bits);
    buffer->bitOffset = next;
    buffer->cursize = (next >> 3) + 1;
    return;
  }
  NetBits_WriteBitsBounded(buffer, value, bits);
}

// The fast path: 0 to 32 bits from a window inside the buffer; otherwise the bounded rule.
inline int32_t NetBits_ReadBits(NetBuffer* buffer, int32_t bits) {
  const auto count = static_cast<int16_t>(bits);
  const int32_t cursor = buffer->bitOffset;
  if (static_cast<uint16_t>(count) <= NET_MAXBITS_PER_CALL &&
      NetBits_WindowFits(cursor, buffer->maxsize)) [[likely]] {
    const auto value = static_cast<int32_t>(NetBits_LoadFromWindow(buffer->data, cursor, count));
    const int32_t next = NetBits_Advance(cursor, count);
    buffer->bitOffset = next;
    buffer->readcount = (next >> 3) + 1;
    return value;
  }
  return NetBits_ReadBitsBounded(buffer, bits);
}

// ---- a record's values -----------------------------------------------------------------------

// Values on their way into a buffer. Where `maxBits` more bits can go out without any write
// reaching the overrun report (and without the cursor leaving the int32 range), they are
// gathered and handed over 32 bits at a time, which gives the same bytes, cursor and cursize as
// one call per value. Otherwise every value goes to the buffer at once, so that the reports fall
// where the values start.
struct NetBitRun {
  NetBuffer* buffer;
  uint64_t pending;  // bits not yet handed over, the first in bit 0
  int32_t count;     // how many
  bool direct;       // every value goes to the buffer at once
};

inline void NetBitRun_Begin(NetBitRun* qRun, NetBuffer* buffer, int32_t maxBits) {
  const int64_t end = int64_t{buffer->bitOffset} + maxBits;
  const bool room = buffer->cursize < buffer->maxsize && buffer->bitOffset >= 0 &&
                    end <= std::numeric_limits<int32_t>::max() && (end >> 3) + 1 < buffer->maxsize;
  *qRun = NetBitRun{buffer, 0, 0, !room};
}

// Appends the low `bits` (0 to 32) bits of `value`.
inline void NetBitRun_Put(NetBitRun* qRun, uint32_t value, int16_t bits) {
  if (qRun->direct) {
    NetBits_WriteBits(qRun->buffer, static_cast<int32_t>(value), bits);
    return;
  }
  qRun->pending |= uint64_t{value & netBitMasks.low[bits]} << qRun->count;
  qRun->count += bits;
  if (qRun->count >= 32) {
    NetBits_WriteBits(qRun->buffer, static_cast<int32_t>(static_cast<uint32_t>(qRun->pending)), 32);
    qRun->pending >>= 32;
    qRun->count -= 32;
  }
}

// Appends `cPieces` pieces of one zero bit each, the same as as many calls of
// NetBitRun_Put(qRun, 0, 1). Gathered, they only move the count: the bits of `pending` above it
// are zero.
inline void NetBitRun_PutZeroBits(NetBitRun* qRun, int32_t cPieces) {
  if (qRun->direct) {
    for (int32_t tPiece = 0; tPiece < cPieces; ++tPiece) {
      NetBits_WriteBits(qRun->buffer, 0, 1);
    }
    return;
  }
  qRun->count += cPieces;
  while (qRun->count >= 32) {
    NetBits_WriteBits(qRun->buffer, static_cast<int32_t>(static_cast<uint32_t>(qRun->pending)), 32);
    qRun->pending >>= 32;
    qRun->count -= 32;
  }
}

// Hands over what is still gathered.
inline void NetBitRun_End(NetBitRun* qRun) {
  if (qRun->count > 0) {
    NetBits_WriteBits(qRun->buffer, static_cast<int32_t>(static_cast<uint32_t>(qRun->pending)),
                      static_cast<int16_t>(qRun->count));
    qRun->count = 0;
  }
}

// Values taken from a buffer. Where the cursor can move `maxBits` (and a word more) without
// leaving the int32 range, they come from a word read ahead, and the cursor and readcount are
// set once at the end to what one call per value would have left. Otherwise every value is read
// at once.
struct NetBitWindow {
  NetBuffer* buffer;
  uint64_t bits;  // bits read ahead, the next in bit 0
  int32_t count;  // how many
  int32_t next;   // the stream bit after them
  int32_t taken;  // bits handed out so far
  bool direct;    // every value is read at once
};

inline void NetBitWindow_Begin(NetBitWindow* qWindow, NetBuffer* buffer, int32_t maxBits) {
  const int32_t cursor = buffer->bitOffset;
  const bool room = cursor >= 0 && cursor <= std::numeric_limits<int32_t>::max() - maxBits - 2 * 32;
  *qWindow = NetBitWindow{buffer, 0, 0, cursor, 0, !room};
}

// Reads 32 more bits ahead, as NetBuffer_ReadBits would find them.
inline void NetBitWindow_Refill(NetBitWindow* qWindow) {
  const NetBuffer* buffer = qWindow->buffer;
  int32_t tCursor = qWindow->next;
  const uint32_t more =
      NetBits_WindowFits(tCursor, buffer->maxsize)
          ? NetBits_LoadFromWindow(buffer->data, tCursor, 32)
          : static_cast<uint32_t>(GetBitsBounded(buffer->data, buffer->maxsize, &tCursor, 32));
  qWindow->bits |= uint64_t{more} << qWindow->count;
  qWindow->count += 32;
  qWindow->next += 32;
}

// Takes `bits` (1 to 32) bits, zero-extended.
inline uint32_t NetBitWindow_Take(NetBitWindow* qWindow, int16_t bits) {
  if (qWindow->direct) {
    return static_cast<uint32_t>(NetBits_ReadBits(qWindow->buffer, bits));
  }
  if (qWindow->count < bits) {
    NetBitWindow_Refill(qWindow);
  }
  const uint32_t value = static_cast<uint32_t>(qWindow->bits) & netBitMasks.low[bits];
  qWindow->bits >>= bits;
  qWindow->count -= bits;
  qWindow->taken += bits;
  return value;
}

// Takes the zero bits that come next, at most `most` of them, and returns how many it took: the
// same as taking them one at a time up to the first one-bit. Reading every value at once, it
// takes none.
inline int32_t NetBitWindow_TakeZeros(NetBitWindow* qWindow, int32_t most) {
  if (qWindow->direct) {
    return 0;
  }
  if (qWindow->count < 32) {
    NetBitWindow_Refill(qWindow);
  }
  int32_t cZeros = std::countr_zero(qWindow->bits);
  cZeros = cZeros < most ? cZeros : most;
  cZeros = cZeros < qWindow->count ? cZeros : qWindow->count;
  qWindow->bits >>= cZeros;
  qWindow->count -= cZeros;
  qWindow->taken += cZeros;
  return cZeros;
}

// Moves the cursor past the bits taken and sets readcount, as the last read would have.
inline void NetBitWindow_End(NetBitWindow* qWindow) {
  if (qWindow->taken > 0) {
    NetBuffer* buffer = qWindow->buffer;
    buffer->bitOffset += qWindow->taken;
    buffer->readcount = (buffer->bitOffset >> 3) + 1;
    qWindow->taken = 0;
  }
}
