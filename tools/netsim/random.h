#pragma once

#include <cstdint>

// A small deterministic random generator for the network simulator: xoshiro256** seeded through
// splitmix64. The same seed and stream give the same numbers on every build and platform. Every
// decision compares integers: probabilities are turned into 32-bit thresholds once, at set-up.

struct Random {
  uint64_t state[4];
};

// Independent streams from one seed: each link, client or generator takes its own stream number.
void Random_Seed(Random* random, uint64_t seed, uint64_t stream);

uint64_t Random_Next(Random* random);

// Uniform in 0 .. bound - 1, without bias. A bound of 0 is taken as 1 and gives 0.
uint32_t Random_Below(Random* random, uint32_t bound);

// A probability as a threshold for Random_Chance: 0 (and anything below it, or NaN) never
// happens, 1 (and anything above it) always does (RANDOM_ALWAYS); in between, p × 2^32 rounded
// down, so the chance is p to within 2^-32.
inline constexpr uint32_t RANDOM_ALWAYS = UINT32_MAX;
uint32_t Random_Threshold(double probability);

// True with the probability the threshold stands for. Draws one number in every case, so that
// the draws that follow do not depend on the threshold.
bool Random_Chance(Random* random, uint32_t threshold);

// Uniform in low .. high inclusive, without bias; low <= high (otherwise low is returned).
int64_t Random_Between(Random* random, int64_t low, int64_t high);
