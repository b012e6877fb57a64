#pragma once

#include <cstdint>
#include <span>

namespace dissect {

// Reads a world update's bits in stream order: bit k is bit (k mod 8) of byte (k div 8), and a
// value's bit 0 comes first. The stream ends with the last byte; the caller asks CanRead before
// every Read, so nothing past the end is ever touched.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes)
      : bytes_(bytes), end_(static_cast<int64_t>(bytes.size()) * 8) {}

  int64_t position() const { return position_; }
  int64_t end() const { return end_; }
  int64_t remaining() const { return end_ - position_; }
  bool CanRead(int bits) const { return remaining() >= bits; }

  // Takes `bits` (1 to 32) bits; CanRead(bits) must hold.
  uint32_t Read(int bits) {
    const int64_t first = position_ >> 3;
    const int shift = static_cast<int>(position_ & 7);
    const int touched = (shift + bits + 7) >> 3;
    uint64_t window = 0;
    for (int i = 0; i < touched; ++i) {
      window |= uint64_t{bytes_[static_cast<size_t>(first + i)]} << (8 * i);
    }
    position_ += bits;
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    return static_cast<uint32_t>((window >> shift) & mask);
  }

 private:
  std::span<const uint8_t> bytes_;
  int64_t end_;
  int64_t position_ = 0;
};

}  // namespace dissect
