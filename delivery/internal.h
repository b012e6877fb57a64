#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Helpers that the delivery library's sources share; not installed, not part of its interface.
namespace delivery_internal {

// Little-endian fields of the datagrams.
inline void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}
inline void Put32(uint8_t* at, uint32_t value) {
  Put16(at, static_cast<uint16_t>(value));
  Put16(at + 2, static_cast<uint16_t>(value >> 16));
}
inline void Put64(uint8_t* at, uint64_t value) {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}
inline uint16_t Get16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t Get32(const uint8_t* at) {
  return uint32_t{Get16(at)} | (uint32_t{Get16(at + 2)} << 16);
}
inline uint64_t Get64(const uint8_t* at) {
  return uint64_t{Get32(at)} | (uint64_t{Get32(at + 4)} << 32);
}

// `count` zeroed records (at least one, so that a table of none is not mistaken for a failure);
// nullptr when memory runs out. Freed with std::free.
template <typename T>
T* Allocate(int64_t count) {
  return static_cast<T*>(std::calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(T)));
}

// 64-bit words of a bit set of `bits` bits.
inline int32_t BitWords(int32_t bits) {
  return (bits + 63) / 64;
}

}  // namespace delivery_internal
