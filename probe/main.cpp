#include <cstdint>

#include "probe/float_probe_values.h"
#include "probe/probe_float.h"

// quarnet: probes value conversion, bit reinterpretation and comparison between int32 and float.
// The values are kept in locals and never printed; the only output is ProbeFloat's line, once per
// call. Command-line arguments are ignored.
int main() {
  const int32_t tFirstInt = 32;
  const float b = 1234.0f;                           // bit pattern 0x449A4000
  const int32_t tViewOfB = Probe_FloatBitsAsInt(b);  // the bits of b, read without a pointer view

  ProbeFloat(tFirstInt);               // views as the subnormal 32 * 2^-149
  ProbeFloat(Probe_TruncateToInt(b));  // 1234, which views as the subnormal 1234 * 2^-149
  ProbeFloat(tViewOfB);                // 0x449A4000, which views as 1234.0 again

  const int32_t tSecondInt = 1234;
  const float tSecondFloat = 1234.0f;
  [[maybe_unused]] const int32_t tFirstFlag = Probe_IntEqualsFloat(tSecondInt, tSecondFloat);

  const int32_t tThirdInt = 1234;
  const float tThirdFloat = 1234.01f;  // stored as 1234.010009765625, bit pattern 0x449A4052
  [[maybe_unused]] const int32_t tSecondFlag = Probe_IntEqualsFloat(tThirdInt, tThirdFloat);

  return 0;
}
