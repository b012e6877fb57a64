/*
 * Routes fault reports according to NDEBUG: with it, the text goes to the one installed observer,
 * if there is one, and control returns; without it, the process ends and the stored observer is
 * never called.
 */
#include <skelvin/net/net_error.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace {

NetReportObserver reportObserver = nullptr;

}  // namespace

// Handing back the old observer lets a caller reinstall it later.
NetReportObserver Net_SetReportObserver(NetReportObserver observer) {
  NetReportObserver previous = reportObserver;
  reportObserver = observer;
  return previous;
}

#ifdef NDEBUG

namespace {

void NotifyObserver(NetReportKind kind, const char* text) {
  if (reportObserver != nullptr) {
    reportObserver(kind, text);
  }
}

}  // namespace

void Net_AssertionReturned(const char* expression) {
  NotifyObserver(NetReportKind::Assertion, expression);
}

void Net_Error(const char* message) {
  NotifyObserver(NetReportKind::Message, message);
}

#else

void Net_AssertionFailed(const char* expression, const char* unit, unsigned line,
                         const char* function) {
#if defined(__GLIBC__)
  __assert_fail(expression, unit, line, function);
#else
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", unit, line, function, expression);
  std::abort();
#endif
}

// The report names the assertion, not the message.
void Net_Error(const char* /*message*/) {
  // The constant makes the check fail on every call, so the report shows expression 0.
  NET_ASSERT(0);
}

#endif
