#pragma once

// The error sink of the net code and its assertions.
//
// With assertions in force (the normal build) a failed assertion and every call of Net_Error
// end the process with the standard assertion report, naming the expression and the source
// unit. With assertions compiled out (NDEBUG, the lenient build) both return, and the caller
// goes on with its own fallback.
//
// The libraries' targets give every unit that uses them SKELVIN_ASSERTIONS (1 or 0), the regime
// the libraries were built in; where it is defined it chooses the declarations below, whatever
// NDEBUG the unit has. Without it NDEBUG chooses, as for assert.
#if defined(SKELVIN_ASSERTIONS)
#define NET_ASSERTIONS_IN_FORCE SKELVIN_ASSERTIONS
#elif defined(NDEBUG)
#define NET_ASSERTIONS_IN_FORCE 0
#else
#define NET_ASSERTIONS_IN_FORCE 1
#endif

// Source units named by assertion reports.
inline constexpr const char* NET_UNIT_NETSTUB = "netstub";
inline constexpr const char* NET_UNIT_MAIN = "main";

// Reports a fault. Never returns where assertions are in force.
void Net_Error(const char* message);

// The kinds of report that reach an observer.
enum class NetReportKind {
  Message,    // Net_Error with its message text
  Assertion,  // a failed assertion with its expression text
};

// Called for every report that returns (assertions compiled out only). No observer is installed
// unless a caller installs one, so the programs print and do exactly the same with or without it.
using NetReportObserver = void (*)(NetReportKind kind, const char* text);

// Installs `observer` (or none, for nullptr) and returns the one installed before.
NetReportObserver Net_SetReportObserver(NetReportObserver observer);

// NET_ASSERT_AS(unit, condition, text) asserts `condition` in source unit `unit` and reports it
// with `text`, for shared code whose expression reads differently at each use.
#if !NET_ASSERTIONS_IN_FORCE
// Passes a failed assertion to the observer and returns.
void Net_AssertionReturned(const char* expression);

#define NET_ASSERT_AS(unit, condition, text) \
  (static_cast<bool>(condition) ? void(0) : Net_AssertionReturned(text))
#else
// Ends the process with the standard assertion report.
[[noreturn]] void Net_AssertionFailed(const char* expression, const char* unit, unsigned line,
                                      const char* function);

#define NET_ASSERT_AS(unit, condition, text) \
  (static_cast<bool>(condition) ? void(0)    \
                                : Net_AssertionFailed(text, unit, __LINE__, __PRETTY_FUNCTION__))
#endif

// An assertion of `condition` in `unit`, reported with its own expression text.
#define NET_ASSERT_IN(unit, condition) NET_ASSERT_AS(unit, condition, #condition)

// An assertion reported in source unit netstub, where almost every net assertion belongs.
#define NET_ASSERT(condition) NET_ASSERT_IN(NET_UNIT_NETSTUB, condition)
