#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "probe/float_probe_values.h"
#include "probe/probe_float.h"

namespace {

constexpr const char* kLine = "Please don't optimize this function out...\n";

std::string Repeat(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) {
    result += text;
  }
  return result;
}

uint32_t Bits(float value) {
  return std::bit_cast<uint32_t>(value);
}

// Parameterised cases are named by their `name` field in the test list.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct RunResult {
  std::string output;
  int exitCode;
};

// Runs quarnet with `arguments` appended to its command line; collects its whole stdout.
RunResult RunQuarnet(const std::string& arguments) {
  const std::string command = std::string("'") + QUARNET_PATH + "' " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) {
    return {"", -1};
  }
  std::string output;
  char chunk[256];
  size_t count;
  while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    output.append(chunk, count);
  }
  const int status = pclose(pipe);
  const int exitCode = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return {output, exitCode};
}

TEST(QuarnetProgramTest, PrintsTheLineThreeTimesAndExitsZeroWhateverTheArguments) {
  const std::string expected = Repeat(kLine, 3);
  ASSERT_EQ(expected.size(), 129u);
  for (const char* arguments : {"", "one", "-x --help 42", "'' 'two words' 1234.01"}) {
    SCOPED_TRACE(std::string("arguments: ") + arguments);
    const RunResult result = RunQuarnet(arguments);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(ProbeFloatTest, PrintsTheLineOncePerCall) {
  ASSERT_EQ(std::string(kLine).size(), 43u);
  testing::internal::CaptureStdout();
  ProbeFloat(32);
  const std::string afterOne = testing::internal::GetCapturedStdout();
  EXPECT_EQ(afterOne, kLine);

  testing::internal::CaptureStdout();
  ProbeFloat(0x449A4000);
  ProbeFloat(-1);  // views as a NaN; the line does not depend on the value
  const std::string afterTwo = testing::internal::GetCapturedStdout();
  EXPECT_EQ(afterTwo, Repeat(kLine, 2));
}

// The float view keeps the 32 bits: small integers are subnormal multiples of 2^-149.
struct IntViewCase {
  const char* name;
  int32_t value;
  float expected;     // written as a decimal literal, rounded to the nearest float
  int multipleOfMin;  // value of the view in units of 2^-149, 0 when not subnormal
  int category;       // std::fpclassify of the view
};

class IntBitsAsFloatTest : public testing::TestWithParam<IntViewCase> {};

TEST_P(IntBitsAsFloatTest, KeepsTheBits) {
  const IntViewCase& c = GetParam();
  const float view = Probe_IntBitsAsFloat(c.value);
  EXPECT_EQ(Bits(view), static_cast<uint32_t>(c.value));
  EXPECT_EQ(Bits(view), Bits(c.expected));
  EXPECT_EQ(std::fpclassify(view), c.category);
  if (c.multipleOfMin != 0) {
    EXPECT_EQ(Bits(view), Bits(std::ldexp(static_cast<float>(c.multipleOfMin), -149)));
    EXPECT_EQ(view, static_cast<float>(c.multipleOfMin) * std::numeric_limits<float>::denorm_min());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, IntBitsAsFloatTest,
    testing::Values(IntViewCase{"i32", 32, 4.4841551e-44f, 32, FP_SUBNORMAL},
                    IntViewCase{"i1234", 1234, 1.7292023e-42f, 1234, FP_SUBNORMAL},
                    IntViewCase{"f1234", 0x449A4000, 1234.0f, 0, FP_NORMAL},
                    IntViewCase{"f1234_01", 0x449A4052, 1234.01f, 0, FP_NORMAL},
                    IntViewCase{"zero", 0, 0.0f, 0, FP_ZERO}),
    CaseName<IntViewCase>);

TEST(IntBitsAsFloatTest, ViewsOfSmallIntegersAreNotTheirValues) {
  EXPECT_NE(Probe_IntBitsAsFloat(32), 32.0f);
  EXPECT_NE(Probe_IntBitsAsFloat(1234), 1234.0f);
  EXPECT_LT(Probe_IntBitsAsFloat(1234), std::numeric_limits<float>::min());
}

// The pattern of a float and the view back are constant expressions, checked where they compile
// (the third float's pattern, 0x449A4052, is a row of the views above).
static_assert(Probe_FloatBitsAsInt(1234.0f) == 0x449A4000);
static_assert(Probe_FloatBitsAsInt(-2.0f) == static_cast<int32_t>(0xC0000000u));
static_assert(Probe_IntBitsAsFloat(Probe_FloatBitsAsInt(1234.01f)) == 1234.01f);

struct TruncateCase {
  const char* name;
  float value;
  int32_t expected;
};

class TruncateToIntTest : public testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateToIntTest, TruncatesTowardZero) {
  EXPECT_EQ(Probe_TruncateToInt(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, TruncateToIntTest,
                         testing::Values(TruncateCase{"f1234", 1234.0f, 1234},
                                         TruncateCase{"f1234_01", 1234.01f, 1234},
                                         TruncateCase{"f1234_99", 1234.99f, 1234},
                                         TruncateCase{"minus1234_99", -1234.99f, -1234},
                                         TruncateCase{"f0_75", 0.75f, 0},
                                         TruncateCase{"minus0_75", -0.75f, 0}),
                         CaseName<TruncateCase>);

struct CompareCase {
  const char* name;
  int32_t integer;
  float value;
  int32_t expected;
};

class IntEqualsFloatTest : public testing::TestWithParam<CompareCase> {};

TEST_P(IntEqualsFloatTest, ComparesInSinglePrecision) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(Probe_IntEqualsFloat(c.integer, c.value), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IntEqualsFloatTest,
    testing::Values(CompareCase{"firstFlag", 1234, 1234.0f, 1},
                    CompareCase{"secondFlag", 1234, 1234.01f, 0},
                    CompareCase{"negative", -1234, -1234.0f, 1},
                    CompareCase{"otherSign", 1234, -1234.0f, 0},
                    // 2^24 + 1 rounds to 2^24 in single precision; through double it would not
                    CompareCase{"roundsInSingle", 16777217, 16777216.0f, 1},
                    CompareCase{"nan", 0, std::numeric_limits<float>::quiet_NaN(), 0}),
    CaseName<CompareCase>);

}  // namespace
