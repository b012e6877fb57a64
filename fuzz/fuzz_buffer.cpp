// Runs a sequence of buffer operations chosen by the input (fuzz_input.h) over a buffer of
// arbitrary size and content, and after every operation compares the buffer with a model that
// follows the packing rule one bit at a time: the bytes, the cursor, readcount and cursize,
// every value read and every report. The bytes around the buffer are poisoned for the
// sanitizer (a read or write there is reported at once) and hold a pattern that is checked
// after every operation.
//
// Built only on the lenient build: every report returns, and the model predicts each one.
//
// The model, the checks and the copying of byte runs are harness bookkeeping: they are kept out
// of libFuzzer's tracing (FUZZ_UNTRACED) and off the heap, so that a run costs about what the
// buffer operations themselves cost.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <skelvin/net/net_buffer.h>
#include <skelvin/net/net_error.h>
#include <skelvin/net/net_typed.h>
#include "fuzz/fuzz_input.h"
// The bit-at-a-time model is bookkeeping as well.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#include "support/reference_bits.h"
#pragma clang attribute pop

namespace {

using fuzzing::BufferOp;
using fuzzing::FuzzInput;
using fuzzing::TypedKind;

constexpr size_t GUARD_BYTES = 64;
constexpr uint8_t GUARD_PATTERN = 0x5a;
constexpr int32_t MAX_RUN_BYTES = 2048;

constexpr const char* kOverrun = "NetBuffer_WriteBits: Buffer overrun.";
constexpr const char* kPutTooMany = "PutBits: Attempted to write more than 32 bits to the buffer.";
constexpr const char* kGetTooMany = "GetBits: Attempted to read more than 32 bits from the buffer.";
constexpr const char* kStringTooLong = "NetBuffer_WriteString: String too long.";

// The reports of one operation, in order. The texts are the reporters' own constants and are
// compared by content.
struct Report {
  NetReportKind kind;
  const char* text;
};

class Reports {
 public:
  // A run or string written past the end reports once per byte: at most a few thousand.
  static constexpr int32_t CAPACITY = 4096;

  void Add(NetReportKind kind, const char* text) {
    if (count_ < CAPACITY) {
      items_[count_] = {kind, text};
    }
    ++count_;
  }
  void Clear() { count_ = 0; }

  FUZZ_UNTRACED bool operator==(const Reports& other) const {
    if (count_ != other.count_) {
      return false;
    }
    for (int32_t i = 0; i < std::min(count_, CAPACITY); ++i) {
      if (items_[i].kind != other.items_[i].kind ||
          std::strcmp(items_[i].text, other.items_[i].text) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  Report items_[CAPACITY];
  int32_t count_ = 0;
};

Reports observed;

void Observe(NetReportKind kind, const char* text) {
  observed.Add(kind, text);
}

struct TypedFormat {
  int16_t bits;
  int64_t min;
  int64_t max;
  bool isSigned;
  const char* rangeMessage;  // nullptr: every int32 is valid
};

constexpr TypedFormat kFormats[] = {
    {8, 0, 255, false, "NetBuffer_WriteUnsignedByte: Value not valid."},
    {8, -128, 127, true, "NetBuffer_WriteSignedByte: Value not valid."},
    {16, -32768, 32767, true, "NetBuffer_WriteInt16: Value not valid."},
    {16, 0, 65535, false, "NetBuffer_WriteUInt16: Value not valid."},
    {32, INT32_MIN, INT32_MAX, true, nullptr},
};

// The buffer as the packing rule defines it, one bit at a time, with the reports each step
// makes.
class Model {
 public:
  Model(const uint8_t* initial, int32_t maxsize)
      : bytes_(initial, initial + maxsize), maxsize_(maxsize) {
    cursor_.bytes = &bytes_;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  reference::Cursor& cursor() { return cursor_; }
  Reports& reports() { return reports_; }

  void Message(const char* text) { reports_.Add(NetReportKind::Message, text); }
  void PastTheEnd() { reports_.Add(NetReportKind::Assertion, "0"); }

  FUZZ_UNTRACED void WriteBits(int32_t value, int16_t bits) {
    if (cursor_.cursize >= maxsize_) {
      Message(kOverrun);
    }
    const uint32_t masked = static_cast<uint32_t>(value) & (~0u >> ((32 - bits) & 31));
    reference::WriteBits(cursor_, masked, ClampCount(bits, kPutTooMany));
  }

  FUZZ_UNTRACED int32_t ReadBits(int32_t bits) {
    const int count = ClampCount(static_cast<int16_t>(bits), kGetTooMany);
    return static_cast<int32_t>(reference::ReadBits(cursor_, count));
  }

  // The count a bit-level call moves: above 32 it is reported and cut, below 1 nothing moves.
  int ClampCount(int16_t count, const char* message) {
    if (count > 32) {
      Message(message);
      return 32;
    }
    return std::max<int>(count, 0);
  }

  FUZZ_UNTRACED void WriteTyped(const TypedFormat& format, int32_t value) {
    if (format.rangeMessage != nullptr && (value < format.min || value > format.max)) {
      Message(format.rangeMessage);
    }
    WriteBits(value, format.bits);
  }

  FUZZ_UNTRACED int32_t ReadTyped(const TypedFormat& format) {
    const int32_t raw = ReadBits(format.bits);
    if (cursor_.readcount > cursor_.cursize) {
      PastTheEnd();
      return -1;
    }
    if (format.isSigned && format.bits == 8) {
      return static_cast<int8_t>(raw);
    }
    if (format.isSigned && format.bits == 16) {
      return static_cast<int16_t>(raw);
    }
    return raw;
  }

  FUZZ_UNTRACED void WriteString(const char* text) {
    if (text == nullptr) {
      WriteBits(0, 8);
      return;
    }
    size_t length = strnlen(text, NET_STRING_BUFFER_SIZE);
    if (length >= NET_STRING_BUFFER_SIZE) {
      Message(kStringTooLong);
      length = NET_MAXSTRING_CHARS;
    }
    for (size_t i = 0; i < length; ++i) {
      WriteBits(static_cast<unsigned char>(text[i]), 8);
    }
    WriteBits(0, 8);  // the terminator
  }

  // The string the reader returns, into `text` (NET_STRING_BUFFER_SIZE bytes), terminated.
  FUZZ_UNTRACED void ReadString(char* text) {
    int32_t length = 0;
    while (length < NET_MAXSTRING_CHARS) {
      int32_t c = ReadTyped(kFormats[static_cast<int>(TypedKind::UnsignedByte)]);
      if (c == -1 || c == 0) {
        break;
      }
      text[length++] = static_cast<char>(c > 127 ? '.' : c);
    }
    text[length] = '\0';
  }

  FUZZ_UNTRACED void WriteRun(const char* bytes, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
      WriteBits(static_cast<unsigned char>(bytes[k]), 8);
    }
  }

  FUZZ_UNTRACED void ReadRun(char* bytes, int32_t count) {
    for (int32_t k = 0; k < count; ++k) {
      bytes[k] = static_cast<char>(ReadTyped(kFormats[static_cast<int>(TypedKind::SignedByte)]));
    }
  }

  // A look-ahead of `bits` at `offset`: the value, with the cursor and sizes left alone.
  FUZZ_UNTRACED int32_t Peek(int32_t offset, int16_t bits) {
    reference::Cursor peek = cursor_;
    peek.bitOffset = offset;
    const int count = ClampCount(bits, kGetTooMany);
    return static_cast<int32_t>(reference::ReadBits(peek, count));
  }

  // The raw bit access at `position`, which moves only its own cursor: returns where that cursor
  // ends, and the bits read into `value`.
  FUZZ_UNTRACED int32_t RawPut(int32_t position, uint32_t value, int count) {
    reference::Cursor raw = cursor_;
    raw.bitOffset = position;
    for (int k = 0; k < count; ++k) {
      reference::PutBit(raw, (value >> k) & 1u);
    }
    return raw.bitOffset;
  }
  FUZZ_UNTRACED int32_t RawGet(int32_t position, int count, uint32_t* value) {
    reference::Cursor raw = cursor_;
    raw.bitOffset = position;
    *value = 0;
    for (int k = 0; k < count; ++k) {
      *value |= reference::GetBit(raw) << k;
    }
    return raw.bitOffset;
  }

 private:
  std::vector<uint8_t> bytes_;
  int32_t maxsize_;
  reference::Cursor cursor_{};
  Reports reports_;
};

// The buffer under test, between two poisoned guard regions.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(int32_t maxsize) : maxsize_(maxsize) {
    storage_ = static_cast<uint8_t*>(std::malloc(2 * GUARD_BYTES + static_cast<size_t>(maxsize)));
    FUZZ_CHECK(storage_ != nullptr);
    std::memset(storage_, GUARD_PATTERN, GUARD_BYTES);
    std::memset(data() + maxsize, GUARD_PATTERN, GUARD_BYTES);
    ASAN_POISON_MEMORY_REGION(storage_, GUARD_BYTES);
    ASAN_POISON_MEMORY_REGION(data() + maxsize, GUARD_BYTES);
  }
  ~GuardedBuffer() {
    ASAN_UNPOISON_MEMORY_REGION(storage_, GUARD_BYTES);
    ASAN_UNPOISON_MEMORY_REGION(data() + maxsize_, GUARD_BYTES);
    std::free(storage_);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return storage_ + GUARD_BYTES; }

  FUZZ_UNTRACED bool GuardsIntact() const {
    ASAN_UNPOISON_MEMORY_REGION(storage_, GUARD_BYTES);
    ASAN_UNPOISON_MEMORY_REGION(data() + maxsize_, GUARD_BYTES);
    bool intact = true;
    for (size_t i = 0; i < GUARD_BYTES; ++i) {
      intact = intact && storage_[i] == GUARD_PATTERN && data()[maxsize_ + i] == GUARD_PATTERN;
    }
    ASAN_POISON_MEMORY_REGION(storage_, GUARD_BYTES);
    ASAN_POISON_MEMORY_REGION(data() + maxsize_, GUARD_BYTES);
    return intact;
  }

 private:
  uint8_t* storage_ = nullptr;
  int32_t maxsize_;
};

// A byte-run count: negative, zero or up to MAX_RUN_BYTES.
int32_t PickRunCount(FuzzInput& input) {
  const auto raw = static_cast<int16_t>(input.U16());
  return raw > MAX_RUN_BYTES ? raw % MAX_RUN_BYTES : raw;
}

// The next `count` bytes of the input (zero past its end) into `bytes`; nothing for a count below
// 1.
FUZZ_UNTRACED void TakeBytes(FuzzInput& input, char* bytes, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    bytes[k] = static_cast<char>(input.Byte());
  }
}

// A cursor inside the buffer for a raw access of `count` bits, or -1 when none fits.
int32_t PickRawPosition(FuzzInput& input, int32_t maxsize, int count) {
  const int64_t positions = int64_t{maxsize} * 8 - count + 1;
  const uint16_t chosen = input.U16();
  return positions > 0 ? static_cast<int32_t>(chosen % positions) : -1;
}

FUZZ_UNTRACED void CheckState(const NetBuffer& buffer, Model& model, const GuardedBuffer& guarded,
                              int32_t maxsize) {
  FUZZ_CHECK(guarded.GuardsIntact());
  FUZZ_CHECK(buffer.data == guarded.data());
  FUZZ_CHECK(buffer.maxsize == maxsize);
  FUZZ_CHECK(buffer.bitOffset == model.cursor().bitOffset);
  FUZZ_CHECK(buffer.readcount == model.cursor().readcount);
  FUZZ_CHECK(buffer.cursize == model.cursor().cursize);
  FUZZ_CHECK(maxsize == 0 ||
             std::memcmp(buffer.data, model.bytes().data(), static_cast<size_t>(maxsize)) == 0);
  FUZZ_CHECK(observed == model.reports());
  observed.Clear();
  model.reports().Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Net_SetReportObserver(&Observe);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const int32_t maxsize = fuzzing::PickMaxsize(input.Byte());
  GuardedBuffer guarded(maxsize);
  for (int32_t i = 0; i < maxsize; ++i) {
    guarded.data()[i] = input.Byte();
  }
  Model model(guarded.data(), maxsize);
  NetBuffer buffer;
  NetBuffer_Init(&buffer, guarded.data(), maxsize);
  observed.Clear();

  static char run[MAX_RUN_BYTES];
  static char modelRun[MAX_RUN_BYTES];
  static char text[NET_STRING_BUFFER_SIZE + 1400];
  static char modelText[NET_STRING_BUFFER_SIZE];
  for (int32_t op = 0; op < fuzzing::BUFFER_MAX_OPS && !input.empty(); ++op) {
    const auto code = static_cast<BufferOp>(input.Byte() % static_cast<int>(BufferOp::Count));
    switch (code) {
      case BufferOp::WriteBits: {
        const int32_t value = input.I32();
        const int16_t bits = fuzzing::PickBitCount(input);
        NetBuffer_WriteBits(&buffer, value, bits);
        model.WriteBits(value, bits);
        break;
      }
      case BufferOp::ReadBits: {
        // The count is an int32 that the buffer narrows to 16 bits.
        const int32_t low = fuzzing::PickBitCount(input);
        const int32_t bits = static_cast<int32_t>(static_cast<uint32_t>(low & 0xffff) |
                                                  (uint32_t{input.Byte()} << 16));
        FUZZ_CHECK(NetBuffer_ReadBits(&buffer, bits) == model.ReadBits(bits));
        break;
      }
      case BufferOp::WriteTyped: {
        const auto kind = static_cast<TypedKind>(input.Byte() % static_cast<int>(TypedKind::Count));
        const int32_t value = fuzzing::PickValue(input);
        switch (kind) {
          case TypedKind::UnsignedByte:
            NetBuffer_WriteUnsignedByte(&buffer, value);
            break;
          case TypedKind::SignedByte:
            NetBuffer_WriteSignedByte(&buffer, value);
            break;
          case TypedKind::Int16:
            NetBuffer_WriteInt16(&buffer, value);
            break;
          case TypedKind::UInt16:
            NetBuffer_WriteUInt16(&buffer, value);
            break;
          default:
            NetBuffer_WriteInt32(&buffer, value);
            break;
        }
        model.WriteTyped(kFormats[static_cast<int>(kind)], value);
        break;
      }
      case BufferOp::ReadTyped: {
        const auto kind = static_cast<TypedKind>(input.Byte() % static_cast<int>(TypedKind::Count));
        int32_t value = 0;
        switch (kind) {
          case TypedKind::UnsignedByte:
            value = NetBuffer_ReadUnsignedByte(&buffer);
            break;
          case TypedKind::SignedByte:
            value = NetBuffer_ReadSignedByte(&buffer);
            break;
          case TypedKind::Int16:
            value = NetBuffer_ReadInt16(&buffer);
            break;
          case TypedKind::UInt16:
            value = NetBuffer_ReadUInt16(&buffer);
            break;
          default:
            value = NetBuffer_ReadInt32(&buffer);
            break;
        }
        FUZZ_CHECK(value == model.ReadTyped(kFormats[static_cast<int>(kind)]));
        break;
      }
      case BufferOp::WriteData: {
        const int32_t count = PickRunCount(input);
        TakeBytes(input, run, count);
        NetBuffer_WriteData(&buffer, run, static_cast<int16_t>(count));
        model.WriteRun(run, count);
        break;
      }
      case BufferOp::ReadData: {
        const int32_t count = PickRunCount(input);
        std::memset(run, 0x11, sizeof run);
        std::memset(modelRun, 0x11, sizeof modelRun);
        NetBuffer_ReadData(&buffer, run, count);
        model.ReadRun(modelRun, count);
        FUZZ_CHECK(std::memcmp(run, modelRun, sizeof run) == 0);
        break;
      }
      case BufferOp::WriteString: {
        const uint16_t chosen = input.U16();
        if (chosen == 0xffff) {
          NetBuffer_WriteString(&buffer, nullptr);
          model.WriteString(nullptr);
          break;
        }
        const int32_t length = chosen % 1400;
        TakeBytes(input, text, length);
        text[length] = '\0';
        NetBuffer_WriteString(&buffer, text);
        model.WriteString(text);
        break;
      }
      case BufferOp::ReadString: {
        const char* got = NetBuffer_ReadString(&buffer);
        model.ReadString(modelText);
        FUZZ_CHECK(std::strcmp(got, modelText) == 0);
        break;
      }
      case BufferOp::PeekBits: {
        const int32_t offset = fuzzing::PickCursor(input, maxsize, buffer.bitOffset);
        const int16_t bits = fuzzing::PickBitCount(input);
        const int32_t expected = model.Peek(offset, bits);
        FUZZ_CHECK(NetBuffer_PeekBits(&buffer, offset, bits) == expected);
        break;
      }
      case BufferOp::Rewind: {
        const int32_t cursor = fuzzing::PickCursor(input, maxsize, buffer.bitOffset);
        buffer.bitOffset = cursor;
        model.cursor().bitOffset = cursor;
        break;
      }
      case BufferOp::SetCursize: {
        const int32_t cursize = fuzzing::PickCursor(input, maxsize, buffer.bitOffset) >> 3;
        buffer.cursize = cursize;
        model.cursor().cursize = cursize;
        break;
      }
      case BufferOp::RawPutBits:
      case BufferOp::RawGetBits: {
        const int32_t value = code == BufferOp::RawPutBits ? input.I32() : 0;
        const int32_t position = static_cast<int32_t>(input.U16());
        const auto count = static_cast<int16_t>(input.Byte() % 41);
        const int moved =
            model.ClampCount(count, code == BufferOp::RawPutBits ? kPutTooMany : kGetTooMany);
        const int64_t positions = int64_t{maxsize} * 8 - moved + 1;
        if (positions <= 0) {
          model.reports().Clear();  // nothing is called
          break;
        }
        int32_t cursor = static_cast<int32_t>(position % positions);
        int32_t expectedCursor = 0;
        if (code == BufferOp::RawPutBits) {
          expectedCursor = model.RawPut(cursor, static_cast<uint32_t>(value), moved);
          PutBits(value, buffer.data, &cursor, count);
        } else {
          uint32_t expected = 0;
          expectedCursor = model.RawGet(cursor, moved, &expected);
          FUZZ_CHECK(GetBits(buffer.data, &cursor, count) == static_cast<int32_t>(expected));
        }
        FUZZ_CHECK(cursor == expectedCursor);
        break;
      }
      case BufferOp::RawBit: {
        const uint8_t choice = input.Byte();
        const int32_t position = PickRawPosition(input, maxsize, 1);
        if (position < 0) {
          break;
        }
        int32_t cursor = position;
        int32_t expectedCursor = 0;
        if ((choice & 1) == 0) {
          const int32_t bit = (choice >> 1) & 1;
          expectedCursor = model.RawPut(position, static_cast<uint32_t>(bit), 1);
          PutBit(bit, buffer.data, &cursor);
        } else {
          uint32_t expected = 0;
          expectedCursor = model.RawGet(position, 1, &expected);
          FUZZ_CHECK(GetBit(buffer.data, &cursor) == static_cast<int32_t>(expected));
        }
        FUZZ_CHECK(cursor == expectedCursor);
        break;
      }
      case BufferOp::Init:
      case BufferOp::Count:
        NetBuffer_Init(&buffer, guarded.data(), maxsize);
        model.cursor().bitOffset = 0;
        model.cursor().readcount = 0;
        model.cursor().cursize = 0;
        break;
    }
    CheckState(buffer, model, guarded, maxsize);
  }
  return 0;
}
