/*
 * Clears the global world arrays before and after a test, and offers helpers to fill them with
 * repeatable noise, count live sprites, capture printed text and compare raw memory.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <skelvin/world/net_records.h>
#include <skelvin/world/world.h>

// Resets the world around every test.
class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearWorld(); }
  void TearDown() override { ClearWorld(); }

  static void ClearWorld() { Game_ClearWorld(); }

  // Fills every byte of the world arrays from `seed`; a quarter of the slots are made free.
  static void ScrambleWorld(uint32_t seed) {
    std::mt19937 random(seed);
    const auto scramble = [&random](void* bytes, size_t size) {
      auto* p = static_cast<unsigned char*>(bytes);
      for (size_t i = 0; i < size; ++i) {
        p[i] = static_cast<unsigned char>(random());
      }
    };
    // One generator feeds these calls in turn, so their order and the array sizes decide what
    // world a given seed yields.
    scramble(gameWalls, sizeof gameWalls);
    scramble(gameSectors, sizeof gameSectors);
    scramble(gameSprites, sizeof gameSprites);
    scramble(gameActors, sizeof gameActors);
    scramble(gameSpriteExts, sizeof gameSpriteExts);
    scramble(gameSpriteSmooths, sizeof gameSpriteSmooths);
    for (GameSprite& sprite : gameSprites) {
      if (random() % 4 == 0) {
        sprite.statnum = STATNUM_FREE;
      } else if (sprite.statnum == STATNUM_FREE) {
        // Noise may hit STATNUM_FREE by chance; moving it to 0 leaves the one-in-four draw as the
        // only way a slot becomes free.
        sprite.statnum = 0;
      }
    }
  }

  static int32_t LiveSlots() {
    int32_t live = 0;
    for (const GameSprite& sprite : gameSprites) {
      live += sprite.statnum != STATNUM_FREE;
    }
    return live;
  }
};

// Runs `action` and returns what it printed on standard output.
template <typename Action>
std::string CapturedStdout(Action&& action) {
  // Text still buffered from earlier would otherwise land in the capture.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  action();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Padding counts too, and 0.0f differs from -0.0f.
inline bool SameBytes(const void* a, const void* b, size_t size) {
  return std::memcmp(a, b, size) == 0;
}
