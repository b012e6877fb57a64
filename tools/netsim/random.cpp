#include "tools/netsim/random.h"

#include <bit>
#include <cmath>

namespace {

uint64_t SplitMix64(uint64_t* x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void Random_Seed(Random* random, uint64_t seed, uint64_t stream) {
  // The stream number is hashed before it is mixed in, so that neighbouring streams of one seed
  // (and neighbouring seeds of one stream) start far apart.
  uint64_t tStream = stream;
  const uint64_t tStreamKey = SplitMix64(&tStream);
  uint64_t tMix = seed ^ tStreamKey;
  for (uint64_t& word : random->state) {
    word = SplitMix64(&tMix);
  }
  if ((random->state[0] | random->state[1] | random->state[2] | random->state[3]) == 0) {
    random->state[0] = 1;  // the one state xoshiro cannot leave
  }
}

uint64_t Random_Next(Random* random) {
  uint64_t* s = random->state;
  const uint64_t tResult = std::rotl(s[1] * 5, 7) * 9;
  const uint64_t tShifted = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= tShifted;
  s[3] = std::rotl(s[3], 45);
  return tResult;
}

uint32_t Random_Below(Random* random, uint32_t bound) {
  if (bound <= 1) {
    return 0;
  }
  // Multiply and keep the high half; reject the few low halves that would favour some results.
  uint64_t tProduct = (Random_Next(random) >> 32) * bound;
  if (static_cast<uint32_t>(tProduct) < bound) {
    const uint32_t tReject = (0u - bound) % bound;
    while (static_cast<uint32_t>(tProduct) < tReject) {
      tProduct = (Random_Next(random) >> 32) * bound;
    }
  }
  return static_cast<uint32_t>(tProduct >> 32);
}

uint32_t Random_Threshold(double probability) {
  if (!(probability > 0.0)) {
    return 0;
  }
  if (probability >= 1.0) {
    return RANDOM_ALWAYS;
  }
  const double tScaled = std::floor(std::ldexp(probability, 32));
  // Just below 1 the product may round up to 2^32; keep "always" for exactly 1.
  return tScaled >= 4294967295.0 ? RANDOM_ALWAYS - 1 : static_cast<uint32_t>(tScaled);
}

bool Random_Chance(Random* random, uint32_t threshold) {
  const auto tDraw = static_cast<uint32_t>(Random_Next(random) >> 32);
  return threshold == RANDOM_ALWAYS || tDraw < threshold;
}

int64_t Random_Between(Random* random, int64_t low, int64_t high) {
  if (high <= low) {
    return low;
  }
  // Draw within the smallest power-of-two span that holds the range and retry outside it.
  const uint64_t tRange = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const uint64_t tMask = ~uint64_t{0} >> std::countl_zero(tRange);
  uint64_t tDraw = Random_Next(random) & tMask;
  while (tDraw > tRange) {
    tDraw = Random_Next(random) & tMask;
  }
  return static_cast<int64_t>(static_cast<uint64_t>(low) + tDraw);
}
