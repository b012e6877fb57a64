#pragma once

// Field-level pieces shared by the record codecs.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include <skelvin/net/internal/net_bits.h>
#include <skelvin/net/net_buffer.h>
#include <skelvin/world/net_records.h>

namespace codec {

// The 32-bit word at byte `offset` of a net record.
inline int32_t WordAt(const void* record, int32_t offset) {
  int32_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(record) + offset, sizeof word);
  return word;
}

inline void SetWordAt(void* record, int32_t offset, int32_t word) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &word, sizeof word);
}

// One more than the table position of the last field whose word differs; 0 when none does. The
// rows are consecutive words, so an unchanged record is found with one block comparison, and a
// changed one by scanning back from its last field.
template <size_t Rows>
int32_t ChangedFieldCount(const void* from, const void* to, const NetField (&table)[Rows]) {
  const int32_t first = table[0].offset;
  const size_t span = static_cast<size_t>(table[Rows - 1].offset + 4 - first);
  const auto* fromBytes = static_cast<const unsigned char*>(from);
  const auto* toBytes = static_cast<const unsigned char*>(to);
  if (std::memcmp(fromBytes + first, toBytes + first, span) == 0) {
    return 0;
  }
  for (int32_t row = static_cast<int32_t>(Rows) - 1; row >= 0; --row) {
    if (WordAt(from, table[row].offset) != WordAt(to, table[row].offset)) {
      return row + 1;
    }
  }
  return 0;
}

// The longest entry of a field: its changed bit, the zero bit and the value; a float field sends
// at most its two form bits and 32 bits.
constexpr int32_t MaxEntryBits(const NetField& field) {
  return field.bits > 0 ? 2 + field.bits : 1 + 2 + 32;
}

template <size_t Rows>
constexpr int32_t MaxFieldBits(const NetField (&table)[Rows]) {
  int32_t bits = 0;
  for (const NetField& field : table) {
    bits += MaxEntryBits(field);
  }
  return bits;
}

constexpr uint32_t LowBits(uint32_t value, int bits) {
  return bits >= 32 ? value : value & ((1u << bits) - 1u);
}

// Bit writers for one record. The direct one writes every piece of the format with a call of its
// own, so that near a full buffer the overrun reports fall where the pieces start. The batched
// one hands the same bits to the buffer 32 at a time; it is only used where no overrun report can
// fall inside the record, where any split leaves the same bytes, sizes and reports.
class DirectWriter {
 public:
  explicit DirectWriter(NetBuffer* buffer) : buffer_(buffer) {}
  void Put(uint32_t value, int bits) {
    NetBuffer_WriteBits(buffer_, static_cast<int32_t>(value), static_cast<int16_t>(bits));
  }
  void Finish() {}

 private:
  NetBuffer* buffer_;
};

class BatchedWriter {
 public:
  explicit BatchedWriter(NetBuffer* buffer) : buffer_(buffer) {}
  void Put(uint32_t value, int bits) {
    pending_ |= uint64_t{LowBits(value, bits)} << count_;
    count_ += bits;
    if (count_ >= 32) {
      NetBuffer_WriteBits(buffer_, static_cast<int32_t>(static_cast<uint32_t>(pending_)), 32);
      pending_ >>= 32;
      count_ -= 32;
    }
  }
  void Finish() {
    if (count_ > 0) {
      NetBuffer_WriteBits(buffer_, static_cast<int32_t>(static_cast<uint32_t>(pending_)),
                          static_cast<int16_t>(count_));
    }
  }

 private:
  NetBuffer* buffer_;
  uint64_t pending_ = 0;
  int count_ = 0;
};

// True when `bits` more bits can be written without any write reaching the overrun report, and
// without the cursor leaving the int32 range.
inline bool RoomToWrite(const NetBuffer* buffer, int32_t bits) {
  const int64_t end = int64_t{buffer->bitOffset} + bits;
  return buffer->cursize < buffer->maxsize && buffer->bitOffset >= 0 &&
         end <= std::numeric_limits<int32_t>::max() && (end >> 3) + 1 < buffer->maxsize;
}

// Encodes one record with `encode(writer)`, whose longest form is `maxBits`.
template <typename Encode>
void WriteRecord(NetBuffer* buffer, int32_t maxBits, Encode&& encode) {
  if (RoomToWrite(buffer, maxBits)) {
    BatchedWriter out(buffer);
    encode(out);
    out.Finish();
  } else {
    DirectWriter out(buffer);
    encode(out);
  }
}

// Bit readers for one record. The window reader takes the bits from a local window and leaves
// the cursor and readcount where reading them one by one would have left them.
class DirectReader {
 public:
  explicit DirectReader(NetBuffer* buffer) : buffer_(buffer) {}
  uint32_t Take(int bits) { return static_cast<uint32_t>(NetBuffer_ReadBits(buffer_, bits)); }
  void Finish() {}

 private:
  NetBuffer* buffer_;
};

class WindowReader {
 public:
  explicit WindowReader(NetBuffer* buffer) : buffer_(buffer), next_(buffer->bitOffset) {}
  uint32_t Take(int bits) {
    if (count_ < bits) {
      Refill();
    }
    const auto value = LowBits(static_cast<uint32_t>(window_), bits);
    window_ >>= bits;
    count_ -= bits;
    taken_ += bits;
    return value;
  }
  void Finish() {
    if (taken_ > 0) {
      buffer_->bitOffset += taken_;
      buffer_->readcount = (buffer_->bitOffset >> 3) + 1;
    }
  }

 private:
  void Refill() {
    int32_t at = next_;
    const uint32_t more =
        NetBits_WindowFits(at, buffer_->maxsize)
            ? NetBits_LoadFromWindow(buffer_->data, at, 32)
            : static_cast<uint32_t>(GetBitsBounded(buffer_->data, buffer_->maxsize, &at, 32));
    window_ |= uint64_t{more} << count_;
    count_ += 32;
    next_ += 32;
  }

  NetBuffer* buffer_;
  int32_t next_;  // the stream bit after the window
  uint64_t window_ = 0;
  int count_ = 0;
  int32_t taken_ = 0;
};

// True when the cursor can move `bits` (plus a window) further without leaving the int32 range.
inline bool RoomToRead(const NetBuffer* buffer, int32_t bits) {
  return buffer->bitOffset >= 0 &&
         buffer->bitOffset <= std::numeric_limits<int32_t>::max() - bits - 64;
}

// Decodes one record with `decode(reader)`, whose longest form is `maxBits`.
template <typename Decode>
void ReadRecord(NetBuffer* buffer, int32_t maxBits, Decode&& decode) {
  if (RoomToRead(buffer, maxBits)) {
    WindowReader in(buffer);
    decode(in);
    in.Finish();
  } else {
    DirectReader in(buffer);
    decode(in);
  }
}

// A field entry: bit 0 when unchanged; bits 1, 0 when changed to zero; bits 1, 1 and the value in
// the row's width otherwise.
template <typename Writer>
void PutFieldEntry(Writer& out, int32_t fromWord, int32_t toWord, int32_t bits) {
  if (fromWord == toWord) {
    out.Put(0, 1);
    return;
  }
  out.Put(1, 1);
  if (toWord == 0) {
    out.Put(0, 1);
  } else {
    out.Put(1, 1);
    out.Put(static_cast<uint32_t>(toWord), bits);
  }
}

// The rest of a changed field entry (after its 1 bit): the value, zero-extended.
template <typename Reader>
int32_t TakeChangedValue(Reader& in, int32_t bits) {
  return in.Take(1) == 0 ? 0 : static_cast<int32_t>(in.Take(bits));
}

}  // namespace codec
