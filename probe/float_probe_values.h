#pragma once

#include <bit>
#include <cstdint>

// The three ways a 32-bit integer and a single-precision float meet. Every conversion stays in
// single precision; nothing goes through double.

// The 32 bits of `value` taken as a float, with no conversion of the value.
constexpr float Probe_IntBitsAsFloat(int32_t value) {
  return std::bit_cast<float>(value);
}

// The 32 bits of `value` taken as an int32, with no conversion of the value.
constexpr int32_t Probe_FloatBitsAsInt(float value) {
  return std::bit_cast<int32_t>(value);
}

// Value conversion to int32, truncating toward zero. `value` must lie within the int32 range.
constexpr int32_t Probe_TruncateToInt(float value) {
  return static_cast<int32_t>(value);
}

// 1 when `integer`, converted to single precision, equals `value` by IEEE equality (never for a
// NaN); else 0.
constexpr int32_t Probe_IntEqualsFloat(int32_t integer, float value) {
  return static_cast<float>(integer) == value ? 1 : 0;
}
