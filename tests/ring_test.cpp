#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <skelvin/delivery/ring.h>

namespace {

using namespace delivery_internal;

// A script of operations on a ring over a table of values: P pushes the next value (refused when
// full), O pushes it giving up the oldest when full, p pops, c clears. After every step the
// table read through the ring, oldest first, must be what a double-ended queue holds.
struct Case {
  const char* what;
  int32_t capacity;
  const char* script;
  std::vector<int32_t> left;  // what the ring holds at the end, oldest first
  int32_t refused;            // pushes refused (full), and pops refused (empty)
};

TEST(RingTest, KeepsFirstInFirstOutOrderThroughWrapAroundFullAndEmpty) {
  const Case cases[] = {
      {"empty: pops refused", 3, "pp", {}, 2},
      {"fill, then refused when full", 3, "PPPP", {1, 2, 3}, 1},
      {"wraps around the end of the table", 3, "PPpPpPpP", {4, 5}, 0},
      {"full after wrapping, still refused", 4, "PPppPPPPP", {3, 4, 5, 6}, 1},
      {"overwrite gives up the oldest", 3, "OOOOO", {3, 4, 5}, 0},
      {"overwrite below capacity just pushes", 4, "OOpO", {2, 3}, 0},
      {"a ring of one", 1, "PPpPOO", {5}, 1},
      {"a ring of none refuses everything", 0, "PpO", {}, 3},
      {"clear empties and starts again", 3, "PPpcPPPP", {3, 4, 5}, 1},
      {"drained to empty after wrapping", 2, "PPpPppp", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ring ring;
    Ring_Init(&ring, c.capacity);
    std::vector<int32_t> table(static_cast<size_t>(c.capacity > 0 ? c.capacity : 1), -1);
    std::deque<int32_t> model;
    int32_t next = 1;
    int32_t refused = 0;
    for (const char* op = c.script; *op != '\0'; ++op) {
      SCOPED_TRACE(std::string("step ") + std::to_string(op - c.script) + " '" + *op + "'");
      const bool wasFull = Ring_Full(ring);
      if (*op == 'P' || *op == 'O') {
        const int32_t at = *op == 'P' ? Ring_Push(&ring) : Ring_PushOverwrite(&ring);
        if (at < 0) {
          ++refused;
          EXPECT_TRUE(wasFull);
        } else {
          ASSERT_LT(at, c.capacity);
          if (wasFull) {
            model.pop_front();
          }
          table[static_cast<size_t>(at)] = next;
          model.push_back(next);
        }
        ++next;
      } else if (*op == 'p') {
        const int32_t at = Ring_Pop(&ring);
        if (at < 0) {
          ++refused;
          EXPECT_TRUE(model.empty());
        } else {
          ASSERT_FALSE(model.empty());
          EXPECT_EQ(table[static_cast<size_t>(at)], model.front());
          model.pop_front();
        }
      } else {
        Ring_Clear(&ring);
        model.clear();
      }
      ASSERT_EQ(ring.count, static_cast<int32_t>(model.size()));
      EXPECT_EQ(Ring_Empty(ring), model.empty());
      EXPECT_EQ(Ring_Full(ring), ring.count == c.capacity);
      for (int32_t k = 0; k < ring.count; ++k) {
        EXPECT_EQ(table[static_cast<size_t>(Ring_At(ring, k))], model[static_cast<size_t>(k)])
            << "entry " << k;
      }
      EXPECT_EQ(Ring_At(ring, ring.count), -1);
      EXPECT_EQ(Ring_At(ring, -1), -1);
      EXPECT_EQ(Ring_Oldest(ring), model.empty() ? -1 : Ring_At(ring, 0));
      EXPECT_EQ(Ring_Newest(ring), model.empty() ? -1 : Ring_At(ring, ring.count - 1));
    }
    EXPECT_EQ(std::vector<int32_t>(model.begin(), model.end()), c.left);
    EXPECT_EQ(refused, c.refused);
  }
}

// Positions near the largest capacity: head plus k does not overflow on the way to the slot.
TEST(RingTest, PositionsOfAHugeRingWrapWithoutOverflow) {
  Ring ring{INT32_MAX, INT32_MAX - 2, 4};
  EXPECT_EQ(Ring_At(ring, 0), INT32_MAX - 2);
  EXPECT_EQ(Ring_At(ring, 1), INT32_MAX - 1);
  EXPECT_EQ(Ring_At(ring, 2), 0);
  EXPECT_EQ(Ring_Newest(ring), 1);
  EXPECT_EQ(Ring_Push(&ring), 2);
  EXPECT_EQ(Ring_Pop(&ring), INT32_MAX - 2);
  EXPECT_EQ(Ring_Pop(&ring), INT32_MAX - 1);
  EXPECT_EQ(Ring_Oldest(ring), 0);
}

}  // namespace
