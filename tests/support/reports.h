#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <skelvin/net/net_error.h>

// Helpers for checking reports in both regimes.
//
// With assertions in force a report ends the process, which a death test observes through the
// standard assertion report. With assertions compiled out the report returns; a ReportLog then
// records what was reported, so the test can check the text and the fallback that follows.

#ifdef NDEBUG
inline constexpr bool kAssertionsInForce = false;
#else
inline constexpr bool kAssertionsInForce = true;
#endif

struct Report {
  NetReportKind kind;
  std::string text;
  bool operator==(const Report&) const = default;
};

inline void PrintTo(const Report& report, std::ostream* os) {
  *os << (report.kind == NetReportKind::Message ? "message \"" : "assertion \"") << report.text
      << '"';
}

inline Report Message(std::string text) {
  return {NetReportKind::Message, std::move(text)};
}
inline Report Assertion(std::string text) {
  return {NetReportKind::Assertion, std::move(text)};
}

// Records every report made while it lives. Logs may nest: each one sees the reports made since
// it was created (or cleared), an inner one's included, and leaves the outer ones' records alone.
class ReportLog {
 public:
  ReportLog() : previous_(Net_SetReportObserver(&Record)), start_(Reports().size()) { ++Depth(); }
  ~ReportLog() {
    Net_SetReportObserver(previous_);
    if (--Depth() == 0) {
      Reports().clear();
    }
  }
  ReportLog(const ReportLog&) = delete;
  ReportLog& operator=(const ReportLog&) = delete;

  std::vector<Report> reports() const {
    return std::vector<Report>(Reports().begin() + static_cast<std::ptrdiff_t>(start_),
                               Reports().end());
  }
  void clear() { start_ = Reports().size(); }

 private:
  static std::vector<Report>& Reports() {
    static std::vector<Report> reports;
    return reports;
  }
  static int& Depth() {
    static int depth = 0;
    return depth;
  }
  static void Record(NetReportKind kind, const char* text) { Reports().push_back({kind, text}); }

  NetReportObserver previous_;
  size_t start_;
};

// The text of the standard assertion report, as an extended regular expression.
inline std::string AssertionReportPattern(const std::string& unit, const std::string& expression) {
  std::string escaped;
  for (const char c : expression) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) {
      escaped += '\\';
    }
    escaped += c;
  }
  return unit + ":[0-9]+: .*Assertion `" + escaped + "' failed";
}

// The report that `statement` is expected to give: its death report where assertions are in
// force, and its recorded reports where they are compiled out.
struct ExpectedReport {
  std::string unit;              // source unit of the fatal report
  std::string expression;        // expression of the fatal report ("0" for Net_Error)
  std::vector<Report> returned;  // what is recorded, in order, when the reports return
};

inline ExpectedReport NetErrorReport(std::string message) {
  return {NET_UNIT_NETSTUB, "0", {Message(std::move(message))}};
}

inline ExpectedReport AssertionReport(std::string expression, std::string unit = NET_UNIT_NETSTUB) {
  return {std::move(unit), expression, {Assertion(expression)}};
}

// Runs `statement` and checks its report in the current regime. Where assertions are compiled
// out the statement runs in this process, so the test can go on to check the fallback.
#define EXPECT_NET_REPORT(statement, expected)                                                \
  do {                                                                                        \
    const ExpectedReport expectedReport_ = (expected);                                        \
    if constexpr (kAssertionsInForce) {                                                       \
      EXPECT_DEATH(statement,                                                                 \
                   AssertionReportPattern(expectedReport_.unit, expectedReport_.expression)); \
    } else {                                                                                  \
      ReportLog reportLog_;                                                                   \
      statement;                                                                              \
      EXPECT_EQ(reportLog_.reports(), expectedReport_.returned);                              \
    }                                                                                         \
  } while (false)

// Runs `statement` and checks that it reports nothing. Where assertions are compiled out the
// recorded reports must be none. Where they are in force a report ends the test program, which
// then fails; so there the statement only has to run to its end, and nothing is recorded.
#define EXPECT_NO_NET_REPORT(statement)          \
  do {                                           \
    ReportLog reportLog_;                        \
    statement;                                   \
    if constexpr (!kAssertionsInForce) {         \
      EXPECT_TRUE(reportLog_.reports().empty()); \
    }                                            \
  } while (false)
