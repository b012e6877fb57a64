#include "probe/probe_float.h"

#include <cstdio>

#include "probe/float_probe_values.h"

void ProbeFloat(int32_t value) {
  // The parameter's bits are reinterpreted as a float by value, without aliasing it through a
  // float pointer. The local is volatile so the view is really stored, although nothing reads it.
  [[maybe_unused]] volatile float tView = Probe_IntBitsAsFloat(value);
  std::printf("Please don't optimize this function out...\n");
}
